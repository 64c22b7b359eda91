/*
 * Records each socket notification by name in a shared log and lets a test replace the answers to
 * reading, writing and connecting. Without a handler the defaults apply, and what a handler
 * returns is passed on as the notification's own result. Tests read the log to learn what happened
 * on the socket's thread.
 */
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/CVelTcpSocket.h"
#include "tests/net/NetTestSupport.h"

// A stream socket whose notifications are logged and answered by the test.
class CProbeSocket : public CVelTcpSocket
{
public:
    using Handler = std::function<std::int32_t(CProbeSocket&)>;

    CProbeSocket(CVelFdSockets* pSockets, nettest::EventLog* pLog)
        : CVelTcpSocket(pSockets), m_pLog(pLog)
    {
    }
    // Writes to the log, so the log must outlive the socket.
    ~CProbeSocket() override { m_pLog->Add("deleted"); }

    std::int32_t Notify_Read() override
    {
        if (m_OnRead)
            return m_OnRead(*this);
        char abBuffer[4096];
        const std::int32_t n = Recv(abBuffer, sizeof(abBuffer));
        if (n < 0)
        {
            m_pLog->Add("end");
            return CVelFdSocket::StopReading;
        }
        // A result of 0 means nothing to read for now and is not logged; only a negative one
        // counts as the end.
        if (n > 0)
            m_pLog->Add("read:" + std::string(abBuffer, static_cast<std::size_t>(n)));
        return 0;
    }
    std::int32_t Notify_Write() override
    {
        if (m_OnWrite)
            return m_OnWrite(*this);
        m_pLog->Add("write");
        // A connected socket is writable most of the time, so going on would flood the log.
        return CVelFdSocket::StopWriting;
    }
    std::int32_t Notify_Error() override
    {
        m_pLog->Add("error:" + std::to_string(platform::WSAGetLastError()));
        RaiseSocketError("probe error");
    }
    std::int32_t Notify_Connected(std::uint32_t uIp, std::uint16_t, const char* pszAddress) override
    {
        m_pLog->Add(std::string("connected:") + pszAddress);
        EXPECT_EQ(uIp, 0x7F000001u);
        return m_OnConnected ? m_OnConnected(*this) : CVelFdSocket::WantAll;
    }
    std::int32_t Notify_Accepted(std::uint32_t uIp, std::uint16_t) override
    {
        m_pLog->Add("accepted");
        EXPECT_EQ(uIp, 0x7F000001u);
        EXPECT_GT(TimeStamp(1), 0); // stamped before the notification
        return CVelFdSocket::WantAll;
    }

    nettest::EventLog* m_pLog;
    // Called without a lock by whichever thread serves the socket, so set the handlers before that
    // thread starts.
    Handler m_OnRead;
    Handler m_OnWrite;
    Handler m_OnConnected;
};
