#pragma once
#include "errors/XTOOError.h"

#include <cstdint>

// Error of a C library call: the calling thread's errno and its standard message
// ("" for 0, "errno = %d" when the library has none).
class XTOOErrno : public XTOOError
{
public:
    XTOOErrno();
    // Code 0 when the handle holds no errno error (e.g. after Clear on a shared one).
    std::int32_t GetCode() const noexcept;
};
