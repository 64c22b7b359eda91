#pragma once
#include <cstdint>

// The 8-byte header in front of every control block: block number, then payload size.
struct BlockHeader
{
    static constexpr int kSize = 8;
    // Largest block (header and payload) either side may hold.
    static constexpr int kMaxBlock = 131072;

    std::uint32_t nBlockNum = 0;
    std::uint32_t nBlockSize = 0;

    void Encode(std::uint8_t* out) const noexcept;
    static BlockHeader Decode(const std::uint8_t* in) noexcept;
    // Header and payload together, in 64 bits so that no size can overflow it.
    std::int64_t Total() const noexcept { return kSize + std::int64_t{nBlockSize}; }
};

// Block numbers a control client sends.
enum : std::uint32_t
{
    BlockCatalogue = 0,
    BlockCommand = 1,
    BlockEcho = 7,
};
