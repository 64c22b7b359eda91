#pragma once
#include <string>

namespace platform
{
// The system's description of an errno value, or "" when the system has none
// (the C library would only say "Unknown error N").
std::string ErrnoText(int errnoValue);

// The description of a socket-library (Winsock) code: that of the errno the code
// stands for. "" for codes that exist only in the socket library and for 0.
std::string WinsockText(int code);
} // namespace platform
