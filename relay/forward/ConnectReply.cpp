#include "relay/forward/ConnectReply.h"

#include "relay/forward/BigEndian.h"

#include <algorithm>
#include <cstring>

int ConnectReply::EncodeSuccess(std::uint8_t* out) noexcept
{
    PutU32BE(out, 0);
    return kSuccessSize;
}

int ConnectReply::EncodeFailure(std::uint8_t* out, std::uint32_t status,
                                std::string_view text) noexcept
{
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), kMaxText));
    PutU32BE(out, status);
    PutU32BE(out + 4, len);
    if (len > 0)
        std::memcpy(out + 8, text.data(), len);
    return 8 + static_cast<int>(len);
}
