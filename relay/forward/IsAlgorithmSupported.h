#pragma once
#include "base/CVelString.h"
#include "platform/Sockets.h"

// The single point where an algorithm name meets the platform.
//
// "default" leaves a socket with the system's default algorithm. Any other name
// is set on the socket (TCP_CONGESTION): it is accepted when the kernel knows it
// and this process may use it. A refusal leaves the reason as the last socket
// error (ENOENT: not available in this kernel; EPERM: not permitted to this
// process; EINVAL: not a possible algorithm name).

// Whether hSocket can run with the named algorithm, setting it on the socket;
// false, with the last socket error set, when it cannot.
bool IsAlgorithmSupported(const CVelString& sName, platform::SOCKET hSocket);
