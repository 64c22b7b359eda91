#pragma once
#include "base/CVelSpinLock.h"

#include <chrono>
#include <cstdint>

// Holds back the console lines of one source that outsiders can cause (refused clients,
// loops through the server's own listeners, descriptor shortages): at most one line a
// period gets through. The rest are counted, and the count is written as one line of its
// own ("WHAT: N more not written in the last 10 s") when the period is over: by the next
// line that gets through, or by the console's writer when none comes.
//
// A limit must live as long as the process (a static): the console's writer keeps a list
// of them.
class LineRateLimit
{
public:
    static constexpr std::chrono::seconds kDefaultPeriod{10};

    // pszWhat names the source in the count line; it must outlive the limit.
    explicit LineRateLimit(const char* pszWhat,
                           std::chrono::steady_clock::duration period = kDefaultPeriod) noexcept;
    LineRateLimit(const LineRateLimit&) = delete;
    LineRateLimit& operator=(const LineRateLimit&) = delete;

    // Whether the caller may write its line now; when not, the line is counted.
    bool Admit() noexcept;

    // Writes the count of a period that is over; the console's writer calls it.
    void Sweep() noexcept;
    // Whether lines are being held back (a count is waiting).
    bool HoldsBack() noexcept;

    // The console's writer: writes the counts of every limit whose period is over.
    static void SweepAll() noexcept;
    // Whether any limit holds lines back.
    static bool AnyHoldsBack() noexcept;

private:
    // Takes the count when the period that began at m_Start is over at now (the lock is held).
    std::uint64_t TakeCountLocked(std::chrono::steady_clock::time_point now) noexcept;
    void WriteCount(std::uint64_t nSuppressed) const noexcept;

    const char* const m_pszWhat;
    const std::chrono::steady_clock::duration m_Period;
    CVelSpinLock m_Lock;
    // The start of the current period; a period is open while a line got through in it.
    std::chrono::steady_clock::time_point m_Start;
    bool m_bOpen = false;
    std::uint64_t m_nSuppressed = 0;
    LineRateLimit* m_pNext = nullptr;
};
