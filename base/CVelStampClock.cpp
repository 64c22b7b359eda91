#include "base/CVelStampClock.h"

#include "base/CVelClock.h"
#include "platform/Time.h"

namespace
{
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ULL;

struct StampClock
{
    CVelClock clock; // rate of the process clock, started now
    std::int64_t base =
        static_cast<std::int64_t>((platform::GetSystemTimeAsFileTime() - kFileTimeOf1970) / 10);
};
} // namespace

std::int64_t CVelStampClock::Now() noexcept
{
    static StampClock s_Stamp;
    return s_Stamp.base + s_Stamp.clock.Now();
}
