#pragma once
#include <cstdint>

// The ports held by this process's live listeners, the relay listeners and the
// control port, so that a relayed connection can refuse a destination that would
// lead back into the server (otherwise a listener whose destination is itself
// connects to itself without end, and a relayed client could reach the control
// port from the server's own address). Each call takes the relay lock.
void AddLiveListenerPort(std::uint16_t nPort);
void RemoveLiveListenerPort(std::uint16_t nPort);
// True when a live listener holds nPort and nAddress (host order) is an
// address of this host.
bool IsOwnListener(std::uint32_t nAddress, std::uint16_t nPort);
