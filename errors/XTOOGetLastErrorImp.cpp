/*
 * Formats a system error code and its description into one message, in records from this class's
 * own pool.
 */
#include "errors/XTOOGetLastErrorImp.h"

#include "errors/CVelErrorPool.h"
#include "platform/SystemText.h"

#include <string>

namespace
{
constinit CVelErrorPool s_pool{sizeof(XTOOGetLastErrorImp)};
} // namespace

XTOOGetLastErrorImp::XTOOGetLastErrorImp(std::int32_t nCode) : m_nCode(nCode)
{
    // The text stays null here, and InsertInMsg treats null as empty if a prefix follows.
    if (nCode == 0)
        return;
    std::string description = platform::ErrnoText(nCode);
    // Trailing line breaks would otherwise land before the closing parenthesis: "Denied\r\n"
    // becomes "Denied", and code 5 then reads "Error code=5 (Denied)".
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r'))
        description.pop_back();
    if (description.empty())
        description = "Unknown error";
    const std::string text = "Error code=" + std::to_string(nCode) + " (" + description + ")";
    SetText(text.c_str());
}

XTOOGetLastErrorImp* XTOOGetLastErrorImp::Create(std::int32_t nCode)
{
    return PoolNew<XTOOGetLastErrorImp>(s_pool, nCode);
}

XTOOGetLastErrorImp& XTOOGetLastErrorImp::Empty() noexcept
{
    return ImmortalInstance<XTOOGetLastErrorImp>();
}

XTOOError::XTOOBaseErrorImp* XTOOGetLastErrorImp::Clear() noexcept
{
    return ClearWith(&m_nCode, Empty());
}

void XTOOGetLastErrorImp::operator delete(void* p) noexcept
{
    s_pool.Give(p);
}
