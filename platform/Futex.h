#pragma once
#include <cstdint>

namespace platform
{
// Sleeps while *address still holds expected (a process-private futex wait).
// Returns early on a wake, a signal or a spurious wake-up; callers re-check.
void WaitOnAddress(const volatile std::uint32_t* address, std::uint32_t expected);

// Like WaitOnAddress, giving up after timeoutMs milliseconds; false on time-out.
bool WaitOnAddressFor(const volatile std::uint32_t* address, std::uint32_t expected,
                      std::uint32_t timeoutMs);

// Wakes one thread waiting on address.
void WakeByAddressSingle(const volatile std::uint32_t* address);

// Wakes every thread waiting on address.
void WakeByAddressAll(const volatile std::uint32_t* address);
} // namespace platform
