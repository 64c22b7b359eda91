#pragma once
#include "errors/XTOOErrMsgImp.h"

#include <cstdint>

// C library error: the standard message of an errno value.
class XTOOErrnoImp : public XTOOErrMsgImp
{
public:
    XTOOErrnoImp() noexcept = default;
    explicit XTOOErrnoImp(std::int32_t nCode);
    // Pooled; null when the pool has no record left.
    static XTOOErrnoImp* Create(std::int32_t nCode);
    static XTOOErrnoImp& Empty() noexcept;

    XTOOBaseErrorImp* Clear() noexcept override;
    std::int32_t GetCode() const noexcept { return m_nCode; }

    static void operator delete(void* p) noexcept;

private:
    std::int32_t m_nCode = 0;
};
