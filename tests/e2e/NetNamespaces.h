// Two network namespaces joined by cclink, for tests of a real path (delay, rate, loss).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "RelayTestKit.h"

namespace nettest
{
inline constexpr const char* kAddrA = "10.77.9.1";
inline constexpr const char* kAddrB = "10.77.9.2";

// Output of a shell command that must end within limit.
std::string Shell(const std::string& command,
                  relaytest::Duration limit = relaytest::Duration(60000));
bool Have(const std::string& program);

// Two fresh network namespaces, removed with whatever still runs in them.
class Namespaces
{
public:
    Namespaces();
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;
    bool Made() const { return m_Made; }

    std::string a;
    std::string b;

private:
    bool m_Made = false;
};

// Why this machine cannot run the namespace tests, or nothing.
std::string MissingForNamespaces();

// cclink between the two namespaces with extra arguments, running until it goes.
class Link
{
public:
    Link(const Namespaces& ns, const std::vector<std::string>& extra, const std::string& stats);
    bool Ready();
    // SIGTERM, then the exit code.
    std::optional<int> Stop();
    const std::string& Output() const { return m_Process.Output(); }

private:
    ProcessRunner m_Process;
};

// A TCP socket that lives in the namespace ns (a socket keeps the namespace it was made in).
relaytest::Fd TcpSocketIn(const std::string& ns);
// Moves the calling thread, and the processes it starts from then on, into the namespace ns.
bool EnterNamespace(const std::string& ns);

// While it lives, the calling thread (and what it starts) is in the namespace ns.
class InNamespace
{
public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool Entered() const { return m_bEntered; }

private:
    relaytest::Fd m_Previous;
    bool m_bEntered = false;
};
} // namespace nettest
