// The ConnectRedirect start of a relayed stream: a RedirectHeader arriving in
// pieces, the decision whether its destination may be used, and the reply the
// client gets when the connection fails.
#include "access/ParseIPv4.h"
#include "base/Format.h"
#include "relay/forward/ConnectReply.h"
#include "relay/forward/LiveListeners.h"
#include "relay/forward/RedirectHeader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{
void Require(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

std::uint32_t Get32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < RedirectHeader::kSize)
        return 0;

    // The header collected in pieces, as a slow client sends it: each input
    // byte after the header says how many header bytes the next read brings.
    std::uint8_t collected[RedirectHeader::kSize] = {};
    int nHave = 0;
    std::size_t nStep = RedirectHeader::kSize;
    while (nHave < RedirectHeader::kSize)
    {
        const int room = RedirectHeader::kSize - nHave;
        const int n = nStep < size ? std::min<int>(room, data[nStep++] % (room + 1)) : room;
        std::memcpy(collected + nHave, data + nHave, static_cast<std::size_t>(n));
        nHave += n;
    }
    Require(std::memcmp(collected, data, RedirectHeader::kSize) == 0, "pieces lost bytes");

    const RedirectHeader header = RedirectHeader::Decode(collected);
    std::uint8_t encoded[RedirectHeader::kSize];
    header.Encode(encoded);
    Require(std::memcmp(encoded, collected, RedirectHeader::kSize) == 0,
            "decode and encode must round-trip");

    // Address and port 0 together name no destination; anything else is used
    // as given unless it leads back into one of our own listeners.
    const bool bNone = header.nTargetAddress == 0 && header.nTargetPort == 0;
    Require(bNone == (Get32(collected + 6) == 0 && collected[10] == 0 && collected[11] == 0),
            "the empty destination is all target bytes 0");
    Require(!IsOwnListener(header.nTargetAddress, header.nTargetPort),
            "no listener is live, so nothing is our own");
    AddLiveListenerPort(header.nTargetPort);
    const bool bOwn = IsOwnListener(header.nTargetAddress, header.nTargetPort);
    Require(!bOwn || header.nTargetAddress != 0x08080808u, "a foreign address is never our own");
    if ((header.nTargetAddress >> 24) == 127)
        Require(bOwn, "a loopback address on a live listener port is our own");
    RemoveLiveListenerPort(header.nTargetPort);
    Require(!IsOwnListener(header.nTargetAddress, header.nTargetPort),
            "a removed listener port is free again");

    // The trace line names the destination in dotted decimal, which reads back.
    const CVelString text = Format("%I", header.nTargetAddress);
    std::uint32_t back = 0;
    const std::string zText(text.View());
    Require(ParseIPv4(zText.c_str(), &back) == static_cast<int>(zText.size()) &&
                back == header.nTargetAddress,
            "%I text must read back as the same address");

    // The failure reply carries the status and at most 512 bytes of the text.
    const std::string_view rest(reinterpret_cast<const char*>(data) + RedirectHeader::kSize,
                                size - RedirectHeader::kSize);
    std::uint8_t reply[8 + ConnectReply::kMaxText];
    const int n = ConnectReply::EncodeFailure(reply, header.nPeerAddress, rest);
    const std::size_t kept = std::min<std::size_t>(rest.size(), ConnectReply::kMaxText);
    Require(n == static_cast<int>(8 + kept) && Get32(reply) == header.nPeerAddress &&
                Get32(reply + 4) == kept && std::memcmp(reply + 8, rest.data(), kept) == 0,
            "failure reply layout");
    return 0;
}
