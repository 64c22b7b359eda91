#pragma once
#include <cstdint>

// Time stamps in microseconds since 1970-01-01 UTC: the wall clock read once per
// process, advanced by the monotonic clock, so later changes of the system time
// never make stamps jump.
class CVelStampClock
{
public:
    static std::int64_t Now() noexcept;
};
