#pragma once

class CVelSocket;

// How every object of the relay service closes itself: prints the reason and a
// line end, then raises a socket error that owns the socket, so the socket is
// deleted on its own thread once the error has been handled.
[[noreturn]] void CloseWithMessage(CVelSocket* pSocket, const char* pszReason);
