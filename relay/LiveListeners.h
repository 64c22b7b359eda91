#pragma once
#include <cstdint>

// The ports held by this process's live relay listeners, so that a relayed
// connection can refuse a destination that would lead back into the relay
// (otherwise a listener whose destination is itself connects to itself without
// end). Each call takes the relay lock.
void AddLiveListenerPort(std::uint16_t nPort);
void RemoveLiveListenerPort(std::uint16_t nPort);
// True when nAddress (host order) is an address of this host: a socket can be bound to it.
bool IsLocalAddress(std::uint32_t nAddress);
// True when a live relay listener holds nPort and nAddress (host order) is an
// address of this host.
bool IsOwnListener(std::uint32_t nAddress, std::uint16_t nPort);
