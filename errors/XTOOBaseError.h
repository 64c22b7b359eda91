#pragma once

// Common type of every error handle; catching it catches the whole family.
class XTOOBaseError
{
public:
    virtual ~XTOOBaseError() = default;
};
