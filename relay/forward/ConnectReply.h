#pragma once
#include <cstdint>
#include <string_view>

// The reply a ConnectRedirect client gets once its outgoing connection is up
// (status 0, four bytes) or has failed (status, text length, text).
struct ConnectReply
{
    static constexpr int kSuccessSize = 4;
    static constexpr int kMaxText = 512;
    // Status sent when the failure carried no error code.
    static constexpr std::uint32_t kUnknownStatus = 0x12345678;

    // Writes the success reply; returns its size.
    static int EncodeSuccess(std::uint8_t* out) noexcept;
    // Writes a failure reply with at most kMaxText bytes of text; returns its size.
    // out must have room for 8 + kMaxText bytes.
    static int EncodeFailure(std::uint8_t* out, std::uint32_t status,
                             std::string_view text) noexcept;
};
