#pragma once
#include "errors/XTOOError.h"

#include <cstdint>

class CVelEnum;

// Error of a call on a socket. Its text is "context: place WINSOCKTEXT" or, without
// context, "place WINSOCKTEXT" (WINSOCKTEXT as for XTOOWsaErr). When given a
// socket it owns it: the last copy of the error deletes the socket, which is how
// a socket thread closes a socket (throw, catch, let the error go). A socket that
// also derives from CVelSockErrNotify is told through Notify_ErrorCreated.
class XTOOSockErr : public XTOOError
{
public:
    // nCode -1 takes the calling thread's last socket error.
    XTOOSockErr(const char* pszPlace, CVelEnum* pSocket = nullptr, const char* pszContext = nullptr,
                std::int32_t nCode = -1);

    std::int32_t GetCode() const noexcept;
    // The owned socket, or null (also after Clear on a shared error).
    CVelEnum* GetSocket() const noexcept;
};
