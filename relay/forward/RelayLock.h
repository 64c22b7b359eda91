#pragma once
#include "base/CVelMutexRecord.h"

#include <mutex>

// The relay lock: guards every pointer and registry that relay objects on
// different socket threads share (the control server's current connection, a
// control connection's listener registries, a listener's owner and
// connections, a relay connection's listener, the live listener ports).
// Recursive; held only briefly, never while waiting for socket events.
CVelMutexRecord& RelayLock();

using RelayLockGuard = std::lock_guard<CVelMutexRecord>;
