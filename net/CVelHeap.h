#pragma once
#include <cstdint>
#include <vector>

class CVelSocketTimer;

// Array-based min-heap of timers on their due time; each timer carries its own
// record (position and key), so scheduling allocates only when the array grows.
// Equal keys keep their order of insertion as far as sifting allows: a record
// never passes an equal one upwards. Not locked: the registry's timer lock
// guards it.
class CVelHeap
{
public:
    CVelHeap() = default;
    CVelHeap(const CVelHeap&) = delete;
    CVelHeap& operator=(const CVelHeap&) = delete;

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(m_Records.size()); }
    bool IsEmpty() const noexcept { return m_Records.empty(); }
    CVelSocketTimer* Top() const noexcept { return m_Records.empty() ? nullptr : m_Records[0]; }
    std::int64_t TopKey() const noexcept;

    // False when the array cannot grow; the timer is then not scheduled.
    bool Insert(std::int64_t nKey, CVelSocketTimer* pTimer) noexcept;
    // Changes the key of a scheduled timer and restores the order.
    void Update(CVelSocketTimer* pTimer, std::int64_t nKey) noexcept;
    // Takes a scheduled timer out; its record becomes empty.
    void Remove(CVelSocketTimer* pTimer) noexcept;
    // Empties the heap, clearing every record.
    void Clear() noexcept;

private:
    void Place(std::int32_t i, CVelSocketTimer* pTimer) noexcept;
    void SiftUp(std::int32_t i) noexcept;
    void SiftDown(std::int32_t i) noexcept;

    std::vector<CVelSocketTimer*> m_Records;
};
