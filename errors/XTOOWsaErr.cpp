/*
 * Takes the thread's last socket error at construction; the code reads back as 0 when the held
 * record is not a Winsock one.
 */
#include "errors/XTOOWsaErr.h"

#include "errors/XTOOWsaErrImp.h"
#include "platform/WinsockErrors.h"

XTOOWsaErr::XTOOWsaErr() : XTOOError(XTOOWsaErrImp::Create(platform::WSAGetLastError())) {}

std::int32_t XTOOWsaErr::GetCode() const noexcept
{
    const auto* pImp = dynamic_cast<const XTOOWsaErrImp*>(Imp());
    return pImp != nullptr ? pImp->GetCode() : 0;
}
