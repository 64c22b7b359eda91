#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cclink
{
// An owned file descriptor, closed when it goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_Fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_Fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return m_Fd; }
    bool Valid() const { return m_Fd >= 0; }
    int Release();

private:
    int m_Fd = -1;
};

// The name of the TUN device in each namespace.
inline constexpr const char* kTunName = "cclink0";

// Creates the TUN device kTunName (IP packets, no extra header) inside the network namespace
// that "ip netns add ns" made; an invalid descriptor with the reason in error when it cannot.
UniqueFd OpenTunInNamespace(const std::string& ns, std::string& error);

// Gives the device in ns its address (a /30 towards peer) and MTU and sets it up, through
// iproute2; false with the reason in error.
bool ConfigureTun(const std::string& ns, const std::string& addr, const std::string& peer,
                  std::uint32_t mtu, std::string& error);
} // namespace cclink
