/*
 * Captures errno when the handle is built; GetCode reads it back through a checked cast.
 */
#include "errors/XTOOErrno.h"

#include "errors/XTOOErrnoImp.h"

#include <cerrno>

XTOOErrno::XTOOErrno() : XTOOError(XTOOErrnoImp::Create(errno)) {}

std::int32_t XTOOErrno::GetCode() const noexcept
{
    const auto* pImp = dynamic_cast<const XTOOErrnoImp*>(Imp());
    return pImp != nullptr ? pImp->GetCode() : 0;
}
