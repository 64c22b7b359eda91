#include "relay/forward/PairLimit.h"

#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

namespace
{
std::atomic<std::int32_t> g_nLimit{0};
std::atomic<std::int32_t> g_nPairs{0};
} // namespace

void ReadPairLimitSwitch(PairLimitOptions& options, const char* pszValue)
{
    if (!options.error.empty())
        return;
    const std::string_view value = pszValue != nullptr ? pszValue : "";
    std::int32_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || n < 1 ||
        n > kMaxPairLimit)
    {
        options.error = "-maxpairs wants a number of pairs from 1 to " +
                        std::to_string(kMaxPairLimit) + ", not '" + std::string(value) + "'";
        return;
    }
    options.nLimit = n;
}

void SetPairLimit(std::int32_t nLimit) noexcept
{
    g_nLimit.store(nLimit, std::memory_order_relaxed);
}

std::int32_t PairLimit() noexcept
{
    return g_nLimit.load(std::memory_order_relaxed);
}

bool TakePairPlace() noexcept
{
    const std::int32_t nLimit = PairLimit();
    std::int32_t nPairs = g_nPairs.load(std::memory_order_relaxed);
    do
    {
        if (nLimit > 0 && nPairs >= nLimit)
            return false;
    } while (!g_nPairs.compare_exchange_weak(nPairs, nPairs + 1, std::memory_order_relaxed));
    return true;
}

void ReleasePairPlace() noexcept
{
    g_nPairs.fetch_sub(1, std::memory_order_relaxed);
}

void ReportPairLimitRefusal(bool bAcceptRedirect)
{
    static LineRateLimit s_lines("Relayed clients refused at the -maxpairs limit");
    if (s_lines.Admit())
        ConsolePrint("%s: relayed client refused: the limit of relayed pairs at once "
                     "(-maxpairs %d) is reached\n",
                     bAcceptRedirect ? "ar" : "cr", PairLimit());
}
