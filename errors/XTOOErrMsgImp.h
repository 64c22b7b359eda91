#pragma once
#include "errors/XTOOError.h"

#include <cstddef>
#include <cstdint>

// Implementation carrying a message: an owned zero-terminated copy, or null.
class XTOOErrMsgImp : public XTOOError::XTOOBaseErrorImp
{
public:
    // The text that replaces a message whose prefixing could not allocate.
    static constexpr const char kInsertAllocError[] =
        "error && XTOOErrMsgImp::InsertInMsg() alloc error";

    XTOOErrMsgImp() noexcept = default;
    // Pooled; null when the pool has no record left.
    static XTOOErrMsgImp* Create(const char* pszText);
    // Shared empty instance (text null) that Clear hands out.
    static XTOOErrMsgImp& Empty() noexcept;

    ~XTOOErrMsgImp() override;

    const char* GetText() const noexcept override;
    XTOOBaseErrorImp* Clear() noexcept override;

    // Replaces the text by a copy of pszText (null for none).
    void SetText(const char* pszText);
    // Text becomes prefix, one blank when bSpace, then the old text.
    void InsertInMsg(const char* pszPrefix, bool bSpace) noexcept;

    static void* operator new(std::size_t) = delete;
    static void operator delete(void* p) noexcept;

protected:
    // Clear for a class with a code field: in place when this is the only holder,
    // otherwise hand out empty (with a reference) for the caller to switch to.
    XTOOBaseErrorImp* ClearWith(std::int32_t* pnCode, XTOOBaseErrorImp& empty) noexcept;

private:
    void FreeText() noexcept;

    char* m_pszText = nullptr;
};
