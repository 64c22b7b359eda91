/*
 * Builds the pooled error record for a failed socket call: the base class turns the code into
 * text, the constructor puts place and context in front of it, and the destructor deletes the
 * attached socket.
 */
#include "errors/XTOOSockErrImp.h"

#include "base/CVelEnum.h"
#include "errors/CVelErrorPool.h"

#include <string>

namespace
{
constinit CVelErrorPool s_pool{sizeof(XTOOSockErrImp)};
} // namespace

XTOOSockErrImp::XTOOSockErrImp(const char* pszPlace, CVelEnum* pSocket, const char* pszContext,
                               std::int32_t nCode)
    : XTOOWsaErrImp(nCode)
{
    if (pszContext != nullptr)
    {
        // With context "a" and place "b" the prefix is "a: b ". A null place counts as empty,
        // since adding a null pointer to a std::string is undefined.
        const std::string prefix =
            std::string(pszContext) + ": " + (pszPlace != nullptr ? pszPlace : "") + " ";
        InsertInMsg(prefix.c_str(), false);
    }
    else
    {
        InsertInMsg(pszPlace, true);
    }
    // Owned only once the message is built: a failed construction leaves it alone.
    m_pSocket = pSocket;
}

XTOOSockErrImp* XTOOSockErrImp::Create(const char* pszPlace, CVelEnum* pSocket,
                                       const char* pszContext, std::int32_t nCode)
{
    return PoolNew<XTOOSockErrImp>(s_pool, pszPlace, pSocket, pszContext, nCode);
}

XTOOSockErrImp::~XTOOSockErrImp()
{
    delete m_pSocket;
}

XTOOError::XTOOBaseErrorImp* XTOOSockErrImp::Clear() noexcept
{
    return ClearWith(&m_nCode, XTOOWsaErrImp::Empty());
}

void XTOOSockErrImp::operator delete(void* p) noexcept
{
    s_pool.Give(p);
}
