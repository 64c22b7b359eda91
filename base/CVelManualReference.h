#pragma once
#include <atomic>
#include <cstdint>

// Base of objects shared by counted holders. The count holds the number of
// holders minus one, so a new object (one holder) starts at 0; the holder whose
// release finds 0 deletes the object.
class CVelManualReference
{
public:
    CVelManualReference() = default;
    CVelManualReference(const CVelManualReference&) = delete;
    CVelManualReference& operator=(const CVelManualReference&) = delete;
    virtual ~CVelManualReference() = default;

    void AddRef() noexcept { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    // Deletes the object when the caller was its last holder; true if it did.
    bool Release() noexcept
    {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) != 0)
            return false;
        delete this;
        return true;
    }
    std::int32_t RefCount() const noexcept { return m_nRefs.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int32_t> m_nRefs{0};
};
