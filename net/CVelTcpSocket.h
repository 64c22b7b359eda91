#pragma once
#include <cstdint>

#include "net/CVelSocket.h"
#include "net/CVelSocketTimer.h"

// A non-blocking IPv4 stream socket with traffic counters and the delayed close
// that keeps delivering unread data after the peer has closed.
class CVelTcpSocket : public CVelSocket
{
public:
    // Polls a socket whose peer has closed: it calls Notify_Read while data or
    // the end of the stream waits, and Notify_Error when the socket failed.
    class CCloseTimer : public CVelSocketTimer
    {
    public:
        // Microseconds: the first look comes at once after the peer's close, later
        // ones at this pace.
        static constexpr std::int64_t FirstLook = 2;
        static constexpr std::int64_t PollPeriod = 2000;
        // Once the end of the stream has been read and the owner reads no more (a
        // half-closed relay), only an error can still come: looked for at this pace.
        static constexpr std::int64_t EndedPollPeriod = 100000;

        CCloseTimer() : CVelSocketTimer(PollPeriod) {}
        void OnTimer() override;

        CVelTcpSocket* m_pOwner = nullptr;
    };

    // Makes the socket (keep-alive on); does not register it.
    explicit CVelTcpSocket(CVelFdSockets* pSockets);
    ~CVelTcpSocket() override;

    // Bytes taken, 0 when none could be sent.
    std::int32_t Send(const void* pBytes, std::int32_t nLength);
    // Bytes read, 0 when nothing waits, -1 at the end of the stream.
    std::int32_t Recv(void* pBuffer, std::int32_t nSize);
    // Results of Connect.
    static constexpr std::int32_t ConnectedAtOnce = 0;
    static constexpr std::int32_t ConnectInProgress = 2; // Notify_Connected follows

    std::int32_t Connect(std::uint32_t uIp, std::uint16_t uPort);
    // Binds to the port on the local IPv4 address uAddress (host order; 0, the default,
    // is every local address); port 0 lets the system choose.
    void Bind(std::uint16_t uPort, std::uint32_t uAddress = 0);

    // The local address after Bind, the remote one given to Connect.
    const sockaddr_in& Address() const noexcept { return m_Address; }

    std::int64_t BytesSent() const noexcept { return m_nBytesSent; }
    std::int64_t BytesReceived() const noexcept { return m_nBytesReceived; }
    CCloseTimer& CloseTimer() noexcept { return m_CloseTimer; }

protected:
    std::int64_t m_nBytesSent = 0;
    std::int64_t m_nBytesReceived = 0;
    CCloseTimer m_CloseTimer;
    // Set by the destructor while a call made through this socket runs (from
    // the close timer, or a listener setting up accepted connections), so the
    // caller knows not to touch it afterwards (see DeletionWatch).
    bool* m_pbDeleted = nullptr;
    sockaddr_in m_Address{};

private:
    // The delayed close: the peer's close starts the close timer, and data read
    // meanwhile brings it back to its normal pace.
    void OnPeerClosed() override;
    void OnReadDispatched() override;
};
