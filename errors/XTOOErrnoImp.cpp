/*
 * Turns an errno value into message text and places the object in a pool sized for this class. If
 * building the text throws, PoolNew gives the record back.
 */
#include "errors/XTOOErrnoImp.h"

#include "errors/CVelErrorPool.h"
#include "platform/SystemText.h"

#include <string>

namespace
{
constinit CVelErrorPool s_pool{sizeof(XTOOErrnoImp)};
} // namespace

XTOOErrnoImp::XTOOErrnoImp(std::int32_t nCode) : m_nCode(nCode)
{
    if (nCode == 0)
    {
        // Stores an empty string, so GetText returns "" here and not null.
        SetText("");
        return;
    }
    std::string text = platform::ErrnoText(nCode);
    if (text.empty())
        text = "errno = " + std::to_string(nCode);
    SetText(text.c_str());
}

XTOOErrnoImp* XTOOErrnoImp::Create(std::int32_t nCode)
{
    return PoolNew<XTOOErrnoImp>(s_pool, nCode);
}

XTOOErrnoImp& XTOOErrnoImp::Empty() noexcept
{
    return ImmortalInstance<XTOOErrnoImp>();
}

XTOOError::XTOOBaseErrorImp* XTOOErrnoImp::Clear() noexcept
{
    return ClearWith(&m_nCode, Empty());
}

void XTOOErrnoImp::operator delete(void* p) noexcept
{
    // Overrides the base's operator delete, whose pool holds records for the base class.
    s_pool.Give(p);
}
