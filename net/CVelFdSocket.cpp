/*
 * Keeps the state a registry needs for each socket. ChangeMask gathers interest changes in one
 * pending word and queues the socket; SetMask hands that word and a new change to the registry at
 * once.
 */
#include "net/CVelFdSocket.h"

#include "base/CVelPtr.h"
#include "base/CVelStampClock.h"
#include "net/CVelFdSockets.h"
#include "platform/Time.h"

// Sockets and their owners exchange these words; their values are fixed.
static_assert(CVelFdSocket::StartReading == 0x1 && CVelFdSocket::StartWriting == 0x2 &&
              CVelFdSocket::WantAll == 0x7 && CVelFdSocket::StartConnecting == 0xC &&
              CVelFdSocket::StopReading == 0x100 && CVelFdSocket::StopWriting == 0x200 &&
              CVelFdSocket::StopConnecting == 0x800 && CVelFdSocket::StopAll == 0x1F00);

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
    // Dividing 100-ns units by 10 gives microseconds: 10000000 units past 1970 become 1000000.
    m_nCreated =
        static_cast<std::int64_t>((platform::GetSystemTimeAsFileTime() - kUnixEpochFileTime) / 10);
    Stamp(StampCreated);
}

CVelFdSocket::~CVelFdSocket()
{
    m_PendingLink.Unlink();
    platform::WSACloseEvent(m_hEvent);
}

// Pending 0x100 (stop reading) followed by 0x1 leaves 0x1, so reading stays on. In the other order
// both bits remain as 0x101, and ApplyChange lets the clearing win.
void CVelFdSocket::ChangeMask(std::int32_t nChange)
{
    // A later set request cancels an earlier clear request of the same bit.
    m_nPendingChange = (m_nPendingChange & ~((nChange & SettableBits) << ClearShift)) | nChange;
    if (m_nPendingChange != 0 && m_pSockets != nullptr && !m_PendingLink.IsLinked())
        m_pSockets->AddPending(this);
}

void CVelFdSocket::SetMask(std::int32_t nChange, bool bForce)
{
    const std::int32_t nPending = m_nPendingChange;
    // Emptied before the call, so a change recorded while UpdateMask runs is not wiped afterwards.
    m_nPendingChange = 0;
    if (m_pSockets != nullptr)
        m_pSockets->UpdateMask(this, nPending, nChange, bForce);
}

std::int64_t CVelFdSocket::Stamp(std::int32_t nSlot)
{
    if (nSlot < 0 || nSlot >= StampSlots)
        return -1;
    return m_anStamps[nSlot] = CVelStampClock::Now();
}
