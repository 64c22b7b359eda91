#pragma once
#include <cstdint>
#include <optional>
#include <string>

// "-maxpairs N" after the port: at most N relayed pairs at once, counted from a relay
// listener's accept to the end of the client's side. Beyond it an AcceptRedirect client is
// closed at once and a ConnectRedirect client gets a failure reply. Without the switch there
// is no limit. This bounds the storm of two servers whose listeners lead to each other.

// The limit from the command line: 0 without the switch, nothing and a message for a value
// that is not a whole number from 1 to kMaxPairLimit.
inline constexpr std::int32_t kMaxPairLimit = 1000000;
std::optional<std::int32_t> ReadPairLimit(int argc, const char* const* argv, std::string& sError);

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
