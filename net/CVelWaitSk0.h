#pragma once
#include <cstdint>

#include "net/CVelSockTimerT.h"
#include "net/CVelUdpSocket.h"

// The main socket thread's placeholder socket: it keeps that registry from ever
// being empty, and its one-shot wake timer is how other threads kick the thread.
class CVelWaitSk0 : public CVelUdpSocket
{
public:
    // Registers itself and attaches its (disarmed) wake timer; publishes itself
    // as the process's placeholder.
    explicit CVelWaitSk0(CVelFdSockets* pSockets);
    ~CVelWaitSk0() override;

    static constexpr std::int32_t WakeTimerId = 1;
    void OnTimer(std::int32_t nId);

    // The published placeholder; read it under the framework lock.
    static CVelWaitSk0* Current() noexcept { return s_pCurrent; }
    CVelSockTimerT<CVelWaitSk0>& WakeTimer() noexcept { return m_WakeTimer; }

private:
    static CVelWaitSk0* s_pCurrent;
    CVelSockTimerT<CVelWaitSk0> m_WakeTimer{this, WakeTimerId};
};
