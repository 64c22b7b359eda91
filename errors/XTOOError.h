#pragma once
#include "base/CVelManualReference.h"
#include "errors/XTOOBaseError.h"

// An error handle: one counted reference to a shared implementation that carries
// the message (and, by kind, a code). Copying a handle only adds a reference, so
// throwing and catching by value never copies text. A handle without
// implementation has the empty text.
class XTOOError : public virtual XTOOBaseError
{
public:
    // Root of the implementations. Released by the holder that takes the count
    // below zero; derived classes return their records to their own pools.
    class XTOOBaseErrorImp : public CVelManualReference
    {
    public:
        // The message, zero-terminated; may be null.
        virtual const char* GetText() const noexcept;
        // Empties message and code. Returns an implementation the caller must
        // switch to (holding one reference for it), or null when it cleared in place.
        virtual XTOOBaseErrorImp* Clear() noexcept;
    };

    XTOOError() noexcept = default;
    // Takes over the caller's reference on pImp (may be null).
    explicit XTOOError(XTOOBaseErrorImp* pImp) noexcept : m_pImp(pImp) {}
    XTOOError(const XTOOError& other) noexcept;
    XTOOError& operator=(const XTOOError& other) noexcept;
    ~XTOOError() override;

    // The message; "" when the handle holds nothing, null when the message is null.
    const char* GetText() const noexcept;
    void Clear() noexcept;

protected:
    // Replaces the held implementation under the error lock, taking over the
    // caller's reference on pImp and releasing the old one.
    void Hold(XTOOBaseErrorImp* pImp) noexcept;
    // The held implementation, with one added reference for the caller (or null).
    XTOOBaseErrorImp* Share() const noexcept;
    // The held implementation without a reference; only for the holding thread.
    XTOOBaseErrorImp* Imp() const noexcept { return m_pImp; }

private:
    XTOOBaseErrorImp* m_pImp = nullptr;
};
