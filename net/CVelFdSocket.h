#pragma once
#include <cstdint>

#include "base/CVelDLink.h"
#include "base/CVelEnum.h"
#include "platform/SocketEvents.h"

class CVelFdSockets;
class CVelFdSocket;

// A list link that knows the socket holding it.
class CVelSocketLink : public CVelDLink
{
public:
    explicit CVelSocketLink(CVelFdSocket* pOwner) noexcept : m_pOwner(pOwner) {}
    CVelFdSocket* const m_pOwner;
};

// What every socket of a registry has: registry membership, the interest mask
// and its pending changes, time stamps and the event object.
class CVelFdSocket : public CVelEnum
{
public:
    // Interest mask bits.
    static constexpr std::int32_t WantRead = 0x1;
    static constexpr std::int32_t WantWrite = 0x2;
    static constexpr std::int32_t WantError = 0x4;
    static constexpr std::int32_t Connecting = 0x8;
    static constexpr std::int32_t Disabled = 0x10;
    static constexpr std::int32_t ReadReady = 0x10000;
    static constexpr std::int32_t WriteReady = 0x20000;
    static constexpr std::int32_t ErrorReady = 0x40000;

    // A mask change word sets the bits of 0xF001F it holds and clears those
    // bits whose request sits eight places higher; clearing wins.
    static constexpr std::int32_t ApplyChange(std::int32_t nMask, std::int32_t nChange) noexcept
    {
        return static_cast<std::int32_t>(
            ((static_cast<std::uint32_t>(nMask) | static_cast<std::uint32_t>(nChange)) &
             ~((static_cast<std::uint32_t>(nChange >> 8)) & 0x1F001Fu)) &
            0xE0FFE0FFu);
    }

    ~CVelFdSocket() override;

    // Records a change to be applied before the next wait.
    virtual void ChangeMask(std::int32_t nChange);
    // Applies the pending change and then nChange now, selecting events; with
    // bForce the events are selected even when the mask stays the same.
    virtual void SetMask(std::int32_t nChange, bool bForce);

    // Stores the current time (microseconds since 1970) in slot 0 to 3 and
    // returns it; other slots return -1.
    std::int64_t Stamp(std::int32_t nSlot);

    CVelFdSockets* Sockets() const noexcept { return m_pSockets; }
    std::int32_t Mask() const noexcept { return m_nMask; }
    std::int32_t PendingChange() const noexcept { return m_nPendingChange; }
    std::int64_t Created() const noexcept { return m_nCreated; }
    std::int64_t TimeStamp(std::int32_t nSlot) const noexcept
    {
        return nSlot >= 0 && nSlot < 4 ? m_anStamps[nSlot] : -1;
    }
    bool IsStream() const noexcept { return m_bStream; }
    bool IsBound() const noexcept { return m_bBound; }
    bool IsRegistered() const noexcept { return m_bRegistered; }

protected:
    friend class CVelFdSockets;

    // Only sockets (CVelSocket and below) are made.
    explicit CVelFdSocket(CVelFdSockets* pSockets);

    CVelFdSockets* const m_pSockets;
    std::int32_t m_nMask = 0;
    std::int32_t m_nPendingChange = 0;
    CVelSocketLink m_PendingLink{this};
    std::int64_t m_nCreated = 0;
    std::int64_t m_anStamps[4] = {-1, -1, -1, -1};
    std::int32_t m_nSelectedMask = -1;
    std::int32_t m_nSelectedEvents = 0;
    platform::WSAEVENT m_hEvent;
    bool m_bBound = false;
    bool m_bStream = false;
    // Membership in the registry, and the slot in the current wait's snapshot
    // (-1 when none): a socket deleted during a pass clears its slot, so the
    // pass never touches it again.
    bool m_bRegistered = false;
    std::int32_t m_nSnapshotSlot = -1;
};
