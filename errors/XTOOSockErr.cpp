/*
 * Creates a socket error, resolving code -1 to the thread's last socket error first, and then
 * notifies the socket. The getters return 0 or null when the held implementation is of another
 * kind.
 */
#include "errors/XTOOSockErr.h"

#include "base/CVelEnum.h"
#include "errors/CVelSockErrNotify.h"
#include "errors/XTOOSockErrImp.h"
#include "platform/WinsockErrors.h"

XTOOSockErr::XTOOSockErr(const char* pszPlace, CVelEnum* pSocket, const char* pszContext,
                         std::int32_t nCode)
    : XTOOError(XTOOSockErrImp::Create(pszPlace, pSocket, pszContext,
                                       nCode == -1 ? platform::WSAGetLastError() : nCode))
{
    // The cast gives null for a null socket as well as for one without the interface.
    if (auto* pNotify = dynamic_cast<CVelSockErrNotify*>(pSocket))
        pNotify->Notify_ErrorCreated();
}

std::int32_t XTOOSockErr::GetCode() const noexcept
{
    const auto* pImp = dynamic_cast<const XTOOWsaErrImp*>(Imp());
    return pImp != nullptr ? pImp->GetCode() : 0;
}

CVelEnum* XTOOSockErr::GetSocket() const noexcept
{
    const auto* pImp = dynamic_cast<const XTOOSockErrImp*>(Imp());
    return pImp != nullptr ? pImp->GetSocket() : nullptr;
}
