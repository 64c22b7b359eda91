#include "net/CVelFdSocket.h"

#include "base/CVelPtr.h"
#include "base/CVelStampClock.h"
#include "net/CVelFdSockets.h"
#include "platform/Time.h"

namespace
{
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;
} // namespace

CVelFdSocket::CVelFdSocket(CVelFdSockets* pSockets) : m_pSockets(pSockets)
{
    m_hEvent = platform::WSACreateEvent();
    if (m_hEvent == platform::WSA_INVALID_EVENT)
        throw g_pszMemoryAllocationError;
    m_nCreated =
        static_cast<std::int64_t>((platform::GetSystemTimeAsFileTime() - kUnixEpochFileTime) / 10);
    Stamp(0);
}

CVelFdSocket::~CVelFdSocket()
{
    m_PendingLink.Unlink();
    platform::WSACloseEvent(m_hEvent);
}

void CVelFdSocket::ChangeMask(std::int32_t nChange)
{
    m_nPendingChange = (m_nPendingChange & ~((nChange & 0xF001F) << 8)) | nChange;
    if (m_nPendingChange != 0 && m_pSockets != nullptr && !m_PendingLink.IsLinked())
        m_pSockets->AddPending(this);
}

void CVelFdSocket::SetMask(std::int32_t nChange, bool bForce)
{
    const std::int32_t nPending = m_nPendingChange;
    m_nPendingChange = 0;
    if (m_pSockets != nullptr)
        m_pSockets->UpdateMask(this, nPending, nChange, bForce);
}

std::int64_t CVelFdSocket::Stamp(std::int32_t nSlot)
{
    if (nSlot < 0 || nSlot > 3)
        return -1;
    return m_anStamps[nSlot] = CVelStampClock::Now();
}
