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

        CCloseTimer() : CVelSocketTimer(PollPeriod) {}
        void OnTimer() override;

        CVelTcpSocket* m_pOwner = nullptr;
    };

    // Makes the socket (keep-alive on); does not register it.
    explicit CVelTcpSocket(CVelFdSockets* pSockets);
    ~CVelTcpSocket() override;

    virtual void ResetCounters(std::uint8_t n);
    virtual void SampleCounters();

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
    const sockaddr_in& Address() const noexcept
    {
        return *reinterpret_cast<const sockaddr_in*>(m_abAddress);
    }

    std::int64_t BytesSent() const noexcept { return m_nBytesSent; }
    std::int64_t BytesReceived() const noexcept { return m_nBytesReceived; }
    std::int32_t SentDelta() const noexcept { return m_nSentDelta; }
    std::int32_t ReceivedDelta() const noexcept { return m_nReceivedDelta; }
    CCloseTimer& CloseTimer() noexcept { return m_CloseTimer; }

protected:
    std::int64_t m_nBytesSent = 0;
    std::int64_t m_nBytesReceived = 0;
    std::int64_t m_nSentAtSample = 0;
    std::int64_t m_nReceivedAtSample = 0;
    std::int32_t m_nSentDelta = -1;
    std::int32_t m_nReceivedDelta = -1;
    CCloseTimer m_CloseTimer;
    // Set by the destructor while a call made through this socket runs (from
    // the close timer, or a listener setting up accepted connections), so the
    // caller knows not to touch it afterwards (see DeletionWatch).
    bool* m_pbDeleted = nullptr;
    alignas(8) unsigned char m_abAddress[28] = {};

private:
    // The delayed close: the peer's close starts the close timer, and data read
    // meanwhile brings it back to its normal pace.
    void OnPeerClosed() override;
    void OnReadDispatched() override;
};
