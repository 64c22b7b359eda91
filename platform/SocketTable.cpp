/*
 * Maps a descriptor number to its record through a fixed array of chunk pointers, filled without a
 * lock on first use. As chunks stay allocated, a record pointer remains usable after its
 * descriptor is closed.
 */
#include "platform/SocketTable.h"

#include <new>

namespace platform
{
namespace
{
constexpr int kChunkBits = 12;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunkCount = 1 << 14;

struct Chunk
{
    SocketRecord records[kChunkSize];
};

std::atomic<Chunk*> g_chunks[kChunkCount];
} // namespace

SocketRecord* SocketTable::Find(int fd, bool create)
{
    // The sign is tested before the shift; 2^14 chunks of 2^12 records cover descriptors 0 to
    // 67108863.
    if (fd < 0 || (fd >> kChunkBits) >= kChunkCount)
        return nullptr;
    std::atomic<Chunk*>& slot = g_chunks[fd >> kChunkBits];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr)
    {
        if (!create)
            return nullptr;
        Chunk* made = new (std::nothrow) Chunk;
        if (made == nullptr)
            return nullptr;
        if (slot.compare_exchange_strong(chunk, made, std::memory_order_acq_rel))
            chunk = made;
        else
            delete made; // another thread won; chunk now holds its chunk
    }
    // Descriptor 5000 is record 904 of chunk 1, as 5000 - 4096 = 904.
    return &chunk->records[fd & (kChunkSize - 1)];
}

void SocketTable::Renew(int fd, std::uint32_t flags)
{
    SocketRecord* record = Find(fd, true);
    if (record == nullptr)
        return;
    // The number may have served an earlier socket, so its leftovers are overwritten, not merged.
    record->event.store(nullptr, std::memory_order_relaxed);
    record->connectCode.store(0, std::memory_order_relaxed);
    record->closeCode.store(0, std::memory_order_relaxed);
    record->flags.store(flags, std::memory_order_relaxed);
}

EventObject* SocketTable::EventOf(int fd)
{
    SocketRecord* record = Find(fd, false);
    return record != nullptr ? record->event.load(std::memory_order_relaxed) : nullptr;
}
} // namespace platform
