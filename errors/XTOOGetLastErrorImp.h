#pragma once
#include "errors/XTOOErrMsgImp.h"

#include <cstdint>

// File-call error: "Error code=%d (%s)" with the system's description.
class XTOOGetLastErrorImp : public XTOOErrMsgImp
{
public:
    XTOOGetLastErrorImp() noexcept = default;
    // Code 0 builds no text.
    explicit XTOOGetLastErrorImp(std::int32_t nCode);
    // Pooled; null when the pool has no record left.
    static XTOOGetLastErrorImp* Create(std::int32_t nCode);
    static XTOOGetLastErrorImp& Empty() noexcept;

    XTOOBaseErrorImp* Clear() noexcept override;
    std::int32_t GetCode() const noexcept { return m_nCode; }

    static void operator delete(void* p) noexcept;

private:
    std::int32_t m_nCode = 0;
};
