#include "relay/forward/RedirectHeader.h"

#include "relay/forward/BigEndian.h"

#include <atomic>

namespace
{
std::atomic<bool> g_bAddressRecord{true};
} // namespace

void EnableAddressRecord(bool bOn) noexcept
{
    g_bAddressRecord.store(bOn, std::memory_order_relaxed);
}

bool AddressRecordEnabled() noexcept
{
    return g_bAddressRecord.load(std::memory_order_relaxed);
}

void RedirectHeader::Encode(std::uint8_t* out) const noexcept
{
    PutU32BE(out, nPeerAddress);
    PutU16BE(out + 4, nPeerPort);
    PutU32BE(out + 6, nTargetAddress);
    PutU16BE(out + 10, nTargetPort);
}

RedirectHeader RedirectHeader::Decode(const std::uint8_t* in) noexcept
{
    return RedirectHeader{GetU32BE(in), GetU16BE(in + 4), GetU32BE(in + 6), GetU16BE(in + 10)};
}
