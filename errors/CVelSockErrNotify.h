#pragma once
#include <cstdint>

// Lets a socket learn that an error taking ownership of it was made, without the
// error layer knowing sockets: a socket class derives from this beside CVelEnum.
class CVelSockErrNotify
{
public:
    // Called last by the error's constructor; the result is ignored.
    virtual std::int32_t Notify_ErrorCreated() = 0;

protected:
    ~CVelSockErrNotify() = default;
};
