#pragma once
#include <cstdint>

#include "base/CVelIdleEvent.h"
#include "net/CVelSockThread.h"

class CVelWaitSk0;

// The process's main socket thread: made first, kept until shutdown, its
// registry holding the placeholder socket. Its loop turns about once a second
// and ends once its stop event is signalled and nothing keeps it busy.
class CVelTcpFileMainThread : public CVelSockThread
{
public:
    // Builds the thread and its placeholder and starts the OS thread.
    CVelTcpFileMainThread();
    ~CVelTcpFileMainThread() override;

    bool Run() override;

    // Makes the main thread run a turn soon; any thread.
    static void Kick();

private:
    std::int32_t m_nBaseline = 1;
    CVelIdleEvent m_IdleEvent{true};
};
