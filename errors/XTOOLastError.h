#pragma once
#include "errors/XTOOError.h"

#include <cstdint>

class XTOOGetLastErrorImp;

// Error of a file call: "context Error code=%d (description)". With no context and
// code 0 the text is empty; with a context and code 0 it is the context and a blank.
class XTOOLastError : public XTOOError
{
public:
    // nCode -1 takes the calling thread's last file error.
    explicit XTOOLastError(const char* pszContext, std::int32_t nCode = -1);

    std::int32_t GetCode() const noexcept;

protected:
    // Holds the shared empty file error (for objects that keep their last error).
    XTOOLastError() noexcept;
    // Builds the error an XTOOLastError(pszContext, nCode) would hold; null when the
    // pool has no record left.
    static XTOOGetLastErrorImp* MakeImp(const char* pszContext, std::int32_t nCode);
};
