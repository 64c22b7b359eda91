/*
 * Builds file-call errors from a code and an optional context, or starts from a shared empty
 * instance.
 */
#include "errors/XTOOLastError.h"

#include "errors/XTOOGetLastErrorImp.h"
#include "platform/Files.h"

namespace
{
XTOOGetLastErrorImp* SharedEmpty() noexcept
{
    XTOOGetLastErrorImp& empty = XTOOGetLastErrorImp::Empty();
    // The handle releases one reference when it ends, so it needs one of its own here.
    empty.AddRef();
    return &empty;
}
} // namespace

XTOOLastError::XTOOLastError(const char* pszContext, std::int32_t nCode)
    : XTOOError(MakeImp(pszContext, nCode))
{
}

XTOOLastError::XTOOLastError() noexcept : XTOOError(SharedEmpty()) {}

XTOOGetLastErrorImp* XTOOLastError::MakeImp(const char* pszContext, std::int32_t nCode)
{
    // Fetched before Create, so building the error cannot change the value first.
    if (nCode == -1)
        nCode = platform::GetLastError();
    XTOOGetLastErrorImp* pImp = XTOOGetLastErrorImp::Create(nCode);
    // With context "open" and code 0 the text becomes "open ".
    if (pImp != nullptr && pszContext != nullptr)
        pImp->InsertInMsg(pszContext, true);
    return pImp;
}

std::int32_t XTOOLastError::GetCode() const noexcept
{
    const auto* pImp = dynamic_cast<const XTOOGetLastErrorImp*>(Imp());
    return pImp != nullptr ? pImp->GetCode() : 0;
}
