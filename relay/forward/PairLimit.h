#pragma once
#include <cstdint>
#include <string>

// "-maxpairs N" after the port: at most N relayed pairs at once, counted from a relay
// listener's accept to the end of the client's side. Beyond it an AcceptRedirect client is
// closed at once and a ConnectRedirect client gets a failure reply. Without the switch there
// is no limit. This bounds the storm of two servers whose listeners lead to each other.

inline constexpr std::int32_t kMaxPairLimit = 1000000;
// The limit the command line gives: 0 without the switch (the last one counts).
struct PairLimitOptions
{
    std::int32_t nLimit = 0;
    // The message for the first value that is not a whole number from 1 to kMaxPairLimit
    // (the rest is not read then); empty when all are.
    std::string error;
};
// Takes the value of one "-maxpairs", in its order; null when the switch is the last argument.
void ReadPairLimitSwitch(PairLimitOptions& options, const char* pszValue);

// Set once at start-up, before any socket thread runs; 0 is no limit.
void SetPairLimit(std::int32_t nLimit) noexcept;
std::int32_t PairLimit() noexcept;

// Takes a place for a new pair; false when the limit is reached. A place taken is given
// back with ReleasePairPlace.
bool TakePairPlace() noexcept;
void ReleasePairPlace() noexcept;

// Prints that a client was refused for the limit, rate-limited like every line that
// outsiders can cause: the refusals held back are counted in a line of their own.
void ReportPairLimitRefusal(bool bAcceptRedirect);
