/*
 * Turns a socket error code into its message once, at construction, and keeps code and text
 * together in a pooled record.
 */
#include "errors/XTOOWsaErrImp.h"

#include "errors/CVelErrorPool.h"
#include "errors/CVelWinsockNames.h"
#include "platform/SystemText.h"

#include <string>

namespace
{
constinit CVelErrorPool s_pool{sizeof(XTOOWsaErrImp)};
} // namespace

XTOOWsaErrImp::XTOOWsaErrImp(std::int32_t nCode) : m_nCode(nCode)
{
    const char* pszName = CVelWinsockNames::Instance().Find(nCode);
    std::string description;
    if (nCode != 0)
        description = platform::WinsockText(nCode);
    // Stripping comes before the emptiness test, so a description made only of line breaks counts
    // as missing and gives the numbered text.
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r'))
        description.pop_back();
    std::string text;
    // Code 0 never asks for a description, so both branches are skipped and the text stays empty.
    if (!description.empty())
        text = pszName != nullptr ? std::string(pszName) + " - " + description : description;
    else if (nCode != 0)
        text = "Winsock error " + std::to_string(nCode);
    SetText(text.c_str());
}

XTOOWsaErrImp* XTOOWsaErrImp::Create(std::int32_t nCode)
{
    return PoolNew<XTOOWsaErrImp>(s_pool, nCode);
}

XTOOWsaErrImp& XTOOWsaErrImp::Empty() noexcept
{
    return ImmortalInstance<XTOOWsaErrImp>();
}

XTOOError::XTOOBaseErrorImp* XTOOWsaErrImp::Clear() noexcept
{
    return ClearWith(&m_nCode, Empty());
}

void XTOOWsaErrImp::operator delete(void* p) noexcept
{
    s_pool.Give(p);
}
