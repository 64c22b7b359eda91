#pragma once
#include <cstdint>

// Running out of descriptors or socket memory, told once per episode rather than once per
// failed call: the first failure prints what ran out and how to raise the limit, later
// ones are only counted, and the next success ends the episode with a line of its own.

// Whether a socket-library code says that descriptors or socket memory ran out.
bool IsResourceShortage(std::int32_t nCode) noexcept;
// A call (pszPlace, e.g. "accept()") failed with nCode, a shortage code.
void NoteShortage(const char* pszPlace, std::int32_t nCode);
// A descriptor was had again; ends an episode if one is going on.
void NoteShortageOver();
