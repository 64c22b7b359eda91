#pragma once
#include "errors/XTOOErrMsgImp.h"

#include <cstdint>

// Socket-library error: the code's Winsock name and the system's description.
class XTOOWsaErrImp : public XTOOErrMsgImp
{
public:
    XTOOWsaErrImp() noexcept = default;
    explicit XTOOWsaErrImp(std::int32_t nCode);
    // Pooled; null when the pool has no record left.
    static XTOOWsaErrImp* Create(std::int32_t nCode);
    static XTOOWsaErrImp& Empty() noexcept;

    XTOOBaseErrorImp* Clear() noexcept override;
    std::int32_t GetCode() const noexcept { return m_nCode; }

    static void operator delete(void* p) noexcept;

protected:
    std::int32_t m_nCode = 0;
};
