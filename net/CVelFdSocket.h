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

    // A mask change word, which every notification returns, sets the mask bits of
    // SettableBits it holds and clears the bits whose request sits ClearShift
    // places higher; clearing wins over setting in one word.
    static constexpr std::int32_t SettableBits = 0xF001F;
    static constexpr int ClearShift = 8;

    // The change words in use.
    static constexpr std::int32_t NoChange = 0;
    static constexpr std::int32_t StartReading = WantRead;
    static constexpr std::int32_t StartWriting = WantWrite;
    // Reading, writing and errors: the interest of a fresh or connected socket.
    static constexpr std::int32_t WantAll = WantRead | WantWrite | WantError;
    // Only the completion of a connect (and errors) until it arrives.
    static constexpr std::int32_t StartConnecting = WantError | Connecting;
    static constexpr std::int32_t StopReading = WantRead << ClearShift;
    static constexpr std::int32_t StopWriting = WantWrite << ClearShift;
    static constexpr std::int32_t StopConnecting = Connecting << ClearShift;
    // Clears all five interest bits: the socket wants nothing.
    static constexpr std::int32_t StopAll =
        (WantRead | WantWrite | WantError | Connecting | Disabled) << ClearShift;

    // The mask after a change word: set requests first, then clear requests; the
    // request bits themselves are never kept.
    static constexpr std::int32_t ApplyChange(std::int32_t nMask, std::int32_t nChange) noexcept
    {
        constexpr std::uint32_t uClearable = 0x1F001Fu;
        constexpr std::uint32_t uRequestBits = 0x1F001F00u;
        return static_cast<std::int32_t>(
            ((static_cast<std::uint32_t>(nMask) | static_cast<std::uint32_t>(nChange)) &
             ~((static_cast<std::uint32_t>(nChange >> ClearShift)) & uClearable)) &
            ~uRequestBits);
    }

    ~CVelFdSocket() override;

    // Records a change to be applied before the next wait.
    virtual void ChangeMask(std::int32_t nChange);
    // Applies the pending change and then nChange now, selecting events; with
    // bForce the events are selected even when the mask stays the same.
    virtual void SetMask(std::int32_t nChange, bool bForce);

    // Time stamp slots.
    static constexpr std::int32_t StampCreated = 0;
    static constexpr std::int32_t StampConnected = 1; // connected or accepted
    static constexpr std::int32_t StampReceived = 2;  // last data received
    static constexpr std::int32_t StampSent = 3;      // last data sent
    static constexpr std::int32_t StampSlots = 4;

    // Stores the current time (microseconds since 1970) in a slot and returns
    // it; other slots return -1.
    std::int64_t Stamp(std::int32_t nSlot);

    CVelFdSockets* Sockets() const noexcept { return m_pSockets; }
    std::int32_t Mask() const noexcept { return m_nMask; }
    std::int32_t PendingChange() const noexcept { return m_nPendingChange; }
    std::int64_t Created() const noexcept { return m_nCreated; }
    std::int64_t TimeStamp(std::int32_t nSlot) const noexcept
    {
        return nSlot >= 0 && nSlot < StampSlots ? m_anStamps[nSlot] : -1;
    }
    bool IsStream() const noexcept { return m_bStream; }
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
    std::int64_t m_anStamps[StampSlots] = {-1, -1, -1, -1};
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
