/*
 * Thin wrappers over the futex system call that let threads sleep on a 32-bit word and wake each
 * other. The kernel compares the word and queues the sleeper as one step, so a waker must change
 * the word before it wakes.
 */
#include "platform/Futex.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform
{
namespace
{
long Futex(const volatile std::uint32_t* address, int op, std::uint32_t value,
           const timespec* timeout)
{
    return syscall(SYS_futex, const_cast<std::uint32_t*>(address), op | FUTEX_PRIVATE_FLAG,
                   value, timeout, nullptr, 0);
}
} // namespace

void WaitOnAddress(const volatile std::uint32_t* address, std::uint32_t expected)
{
    Futex(address, FUTEX_WAIT, expected, nullptr);
}

bool WaitOnAddressFor(const volatile std::uint32_t* address, std::uint32_t expected,
                      std::uint32_t timeoutMs)
{
    // FUTEX_WAIT takes a relative time: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(timeoutMs / 1000),
                static_cast<long>(timeoutMs % 1000) * 1000000L};
    // A changed word (EAGAIN) or a signal (EINTR) also gives true.
    return !(Futex(address, FUTEX_WAIT, expected, &ts) == -1 && errno == ETIMEDOUT);
}

void WakeByAddressSingle(const volatile std::uint32_t* address)
{
    Futex(address, FUTEX_WAKE, 1, nullptr);
}

void WakeByAddressAll(const volatile std::uint32_t* address)
{
    Futex(address, FUTEX_WAKE, 0x7fffffff, nullptr);
}
} // namespace platform
