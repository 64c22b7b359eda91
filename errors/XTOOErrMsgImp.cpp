/*
 * Stores an error message as a heap copy inside a pooled, reference-counted object. Create takes a
 * record and fills in the text, SetText and InsertInMsg replace it, and the last release returns
 * the record through operator delete. The text pointer is null, a malloc copy or the constant
 * alloc-error text, and FreeText tells these apart, so every replacement goes through it.
 */
#include "errors/XTOOErrMsgImp.h"

#include "errors/CVelErrorPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
constinit CVelErrorPool s_pool{sizeof(XTOOErrMsgImp)};

char* CopyText(const char* pszText)
{
    // Counts the terminator too: "abc" takes 4 bytes.
    const std::size_t size = std::strlen(pszText) + 1;
    auto* pCopy = static_cast<char*>(std::malloc(size));
    if (pCopy == nullptr)
        throw std::bad_alloc();
    std::memcpy(pCopy, pszText, size);
    return pCopy;
}
} // namespace

XTOOErrMsgImp* XTOOErrMsgImp::Create(const char* pszText)
{
    XTOOErrMsgImp* pImp = PoolNew<XTOOErrMsgImp>(s_pool);
    if (pImp == nullptr)
        return nullptr;
    try
    {
        pImp->SetText(pszText);
    }
    catch (...)
    {
        // This is the sole reference, so releasing it destroys the object and gives the record
        // back.
        pImp->Release();
        throw;
    }
    return pImp;
}

XTOOErrMsgImp& XTOOErrMsgImp::Empty() noexcept
{
    return ImmortalInstance<XTOOErrMsgImp>();
}

XTOOErrMsgImp::~XTOOErrMsgImp()
{
    FreeText();
}

void XTOOErrMsgImp::operator delete(void* p) noexcept
{
    s_pool.Give(p);
}

const char* XTOOErrMsgImp::GetText() const noexcept
{
    return m_pszText;
}

XTOOError::XTOOBaseErrorImp* XTOOErrMsgImp::Clear() noexcept
{
    return ClearWith(nullptr, Empty());
}

void XTOOErrMsgImp::SetText(const char* pszText)
{
    // Copying before freeing keeps the old text if the copy throws, and lets pszText point into
    // the current text.
    char* pCopy = pszText != nullptr ? CopyText(pszText) : nullptr;
    FreeText();
    m_pszText = pCopy;
}

void XTOOErrMsgImp::InsertInMsg(const char* pszPrefix, bool bSpace) noexcept
{
    const char* pszOld = m_pszText != nullptr ? m_pszText : "";
    if (pszPrefix == nullptr)
        pszPrefix = "";
    const std::size_t prefixLength = std::strlen(pszPrefix);
    const std::size_t oldLength = std::strlen(pszOld);
    const std::size_t spaceLength = bSpace ? 1 : 0;
    // Prefix "open", a blank and old text "abc" need 4 + 1 + 3 + 1 = 9 bytes.
    auto* pNew = static_cast<char*>(std::malloc(prefixLength + spaceLength + oldLength + 1));
    if (pNew == nullptr)
    {
        FreeText();
        m_pszText = const_cast<char*>(kInsertAllocError);
        return;
    }
    std::memcpy(pNew, pszPrefix, prefixLength);
    if (bSpace)
        pNew[prefixLength] = ' ';
    std::memcpy(pNew + prefixLength + spaceLength, pszOld, oldLength + 1);
    // The old text is freed only now because pszOld was still being read by the copy above.
    FreeText();
    m_pszText = pNew;
}

XTOOError::XTOOBaseErrorImp* XTOOErrMsgImp::ClearWith(std::int32_t* pnCode,
                                                      XTOOBaseErrorImp& empty) noexcept
{
    const bool bNoCode = pnCode == nullptr || *pnCode == 0;
    if (bNoCode && (m_pszText == nullptr || m_pszText[0] == '\0'))
        return nullptr;
    // The count excludes one holder: 0 means a sole holder, and 1 means one other handle shares
    // this object.
    if (RefCount() > 0)
    {
        // Other handles still read this text: switch to the empty instance instead.
        empty.AddRef();
        return &empty;
    }
    if (pnCode != nullptr)
        *pnCode = 0;
    FreeText();
    return nullptr;
}

void XTOOErrMsgImp::FreeText() noexcept
{
    // The alloc-error text is a constant, never a heap copy.
    if (m_pszText != kInsertAllocError)
        std::free(m_pszText);
    m_pszText = nullptr;
}
