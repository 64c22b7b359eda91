#pragma once
#include "errors/XTOOError.h"

#include <cstdint>

// Error of a socket-library call, with the calling thread's last socket error:
// "NAME - description", or the description alone for a code without name,
// "Winsock error %d" for a code without description, "" for 0.
class XTOOWsaErr : public XTOOError
{
public:
    XTOOWsaErr();
    std::int32_t GetCode() const noexcept;
};
