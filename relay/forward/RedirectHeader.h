#pragma once
#include <cstdint>

// The 12-byte address record in front of a relayed stream. Towards the
// destination of an AcceptRedirect pair it carries the client's address and the
// relay's own address; from a ConnectRedirect client it names the destination in
// the target fields. Addresses and ports are in host order here.
struct RedirectHeader
{
    static constexpr int kSize = 12;

    std::uint32_t nPeerAddress = 0;
    std::uint16_t nPeerPort = 0;
    std::uint32_t nTargetAddress = 0;
    std::uint16_t nTargetPort = 0;

    void Encode(std::uint8_t* out) const noexcept;
    static RedirectHeader Decode(const std::uint8_t* in) noexcept;
};

// Whether AcceptRedirect pairs send the address record ahead of the client's bytes. On
// unless the command line has "-norecord", which makes the pair a plain TCP forward that an
// unmodified server can take. Set once at start-up, before any socket thread runs.
void EnableAddressRecord(bool bOn) noexcept;
bool AddressRecordEnabled() noexcept;
