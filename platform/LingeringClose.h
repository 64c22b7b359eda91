#pragma once

namespace platform
{
// Closes a connected stream socket whose peer may still be sending without losing
// what we sent last. Linux answers data that arrives for a closed socket with a
// reset, and a reset throws away what was still queued for the peer. So the
// socket's sending side is shut down (FIN after the queued bytes) and a
// background thread discards whatever arrives until the peer ends too, or until
// everything we sent is acknowledged, or a time limit passes; then it closes.
void CloseLingering(int fd);
} // namespace platform
