#include "platform/SystemText.h"

#include "platform/WinsockErrors.h"

#include <cstring>

namespace platform
{
std::string ErrnoText(int errnoValue)
{
    // Unlike strerror, null for values the library does not know, and thread-safe.
    const char* text = ::strerrordesc_np(errnoValue);
    return text != nullptr ? std::string(text) : std::string();
}

std::string WinsockText(int code)
{
    if (code == 0)
        return {};
    const int errnoValue = ErrnoFromWinsock(code);
    return errnoValue != 0 ? ErrnoText(errnoValue) : std::string();
}
} // namespace platform
