#include "errors/XTOOError.h"

#include "base/CVelSpinLock.h"

#include <mutex>

namespace
{
// Guards every exchange of an implementation pointer between handles.
constinit CVelSpinLock s_errorLock;

void ReleaseImp(XTOOError::XTOOBaseErrorImp* pImp) noexcept
{
    if (pImp != nullptr)
        pImp->Release();
}
} // namespace

const char* XTOOError::XTOOBaseErrorImp::GetText() const noexcept
{
    return "";
}

XTOOError::XTOOBaseErrorImp* XTOOError::XTOOBaseErrorImp::Clear() noexcept
{
    return nullptr;
}

XTOOError::XTOOError(const XTOOError& other) noexcept : XTOOBaseError(other), m_pImp(other.Share())
{
}

XTOOError& XTOOError::operator=(const XTOOError& other) noexcept
{
    Hold(other.Share());
    return *this;
}

XTOOError::~XTOOError()
{
    ReleaseImp(m_pImp);
}

const char* XTOOError::GetText() const noexcept
{
    return m_pImp != nullptr ? m_pImp->GetText() : "";
}

void XTOOError::Clear() noexcept
{
    XTOOBaseErrorImp* pOld = nullptr;
    {
        // Under the lock, no copy can join a sole holder between the check of
        // the count and the in-place clearing.
        std::lock_guard guard(s_errorLock);
        if (m_pImp == nullptr)
            return;
        if (XTOOBaseErrorImp* pOther = m_pImp->Clear())
        {
            pOld = m_pImp;
            m_pImp = pOther;
        }
    }
    ReleaseImp(pOld);
}

void XTOOError::Hold(XTOOBaseErrorImp* pImp) noexcept
{
    XTOOBaseErrorImp* pOld;
    {
        std::lock_guard guard(s_errorLock);
        pOld = m_pImp;
        m_pImp = pImp;
    }
    // Outside the lock: the last release may delete an owned socket, which may
    // itself make and copy errors.
    ReleaseImp(pOld);
}

XTOOError::XTOOBaseErrorImp* XTOOError::Share() const noexcept
{
    std::lock_guard guard(s_errorLock);
    if (m_pImp != nullptr)
        m_pImp->AddRef();
    return m_pImp;
}
