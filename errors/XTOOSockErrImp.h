#pragma once
#include "errors/XTOOWsaErrImp.h"

#include <cstdint>

class CVelEnum;

// Socket-call error; owns the socket it names and deletes it with itself.
class XTOOSockErrImp : public XTOOWsaErrImp
{
public:
    // Message: context ": " place " " Winsock text, or place " " Winsock text.
    XTOOSockErrImp(const char* pszPlace, CVelEnum* pSocket, const char* pszContext,
                   std::int32_t nCode);
    // Pooled; null when the pool has no record left (the socket is then not owned).
    static XTOOSockErrImp* Create(const char* pszPlace, CVelEnum* pSocket, const char* pszContext,
                                  std::int32_t nCode);

    ~XTOOSockErrImp() override;

    // Hands out the Winsock empty instance when shared; keeps the socket.
    XTOOBaseErrorImp* Clear() noexcept override;
    CVelEnum* GetSocket() const noexcept { return m_pSocket; }

    static void operator delete(void* p) noexcept;

private:
    CVelEnum* m_pSocket = nullptr;
};
