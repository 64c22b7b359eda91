#pragma once
#include "errors/XTOOError.h"

// Error with a plain message text.
class XTOOErrMsg : public XTOOError
{
public:
    // pszText may be null: GetText then returns null.
    explicit XTOOErrMsg(const char* pszText);
};
