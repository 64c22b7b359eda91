/*
 * Publishes a registered socket and its wake timer through s_pCurrent, which is written under the
 * framework lock, so a thread holding that lock can use the pointer without it being withdrawn
 * meanwhile.
 */
#include "net/CVelWaitSk0.h"

#include <mutex>

#include "base/CVelFrameworkLock.h"
#include "net/CVelFdSockets.h"

CVelWaitSk0* CVelWaitSk0::s_pCurrent = nullptr;

CVelWaitSk0::CVelWaitSk0(CVelFdSockets* pSockets) : CVelUdpSocket(pSockets)
{
    pSockets->Register(this);
    m_WakeTimer.Attach(pSockets);
    std::lock_guard lock(CVelFrameworkLock::Instance());
    s_pCurrent = this;
}

CVelWaitSk0::~CVelWaitSk0()
{
    {
        std::lock_guard lock(CVelFrameworkLock::Instance());
        // A later instance may have published itself; its pointer must stay.
        if (s_pCurrent == this)
            s_pCurrent = nullptr;
    }
    m_WakeTimer.Stop();
}

void CVelWaitSk0::OnTimer(std::int32_t nId)
{
    // One turn per kick: the timer fires once per start.
    if (nId == WakeTimerId)
    {
        std::lock_guard lock(CVelFrameworkLock::Instance());
        m_WakeTimer.Disarm();
    }
}
