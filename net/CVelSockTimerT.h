#pragma once
#include <cstdint>

#include "net/CVelSocketTimer.h"

// A timer that calls its owner's OnTimer with the timer's id.
template <class T> class CVelSockTimerT : public CVelSocketTimer
{
public:
    CVelSockTimerT(T* pOwner, std::int32_t nId) : m_pOwner(pOwner), m_nId(nId) {}

    void OnTimer() override { m_pOwner->OnTimer(m_nId); }

private:
    T* m_pOwner;
    std::int32_t m_nId;
};
