/*
 * Ties the socket library and the main socket thread to the lifetime of one object, with the
 * thread gone before the library ends.
 */
#include "net/CVelAppContext.h"

#include <mutex>

#include "base/CVelFrameworkLock.h"
#include "errors/XTOOSockErr.h"
#include "net/CVelFdSockets.h"
#include "net/CVelTcpFileMainThread.h"

std::atomic<CVelAppContext*> CVelAppContext::s_pRunning{nullptr};

CVelAppContext::CVelAppContext()
{
    m_Clock.StartFrom(*CVelClock::Process(true));
    CVelFdSockets::CreateProcessEvents();
    const int nResult = platform::WSAStartup(0x0202, &m_WsaData);
    if (nResult != 0)
        throw XTOOSockErr("WSAStartup failed", nullptr, nullptr, nResult);
    m_pMainThread = new CVelTcpFileMainThread();
}

CVelAppContext::~CVelAppContext()
{
    CVelTcpFileMainThread* pMain;
    {
        std::lock_guard lock(CVelFrameworkLock::Instance());
        // The pointer is taken and nulled under the lock, but the thread is stopped after its
        // release, so Stop does not hold up others who need the lock.
        pMain = m_pMainThread;
        m_pMainThread = nullptr;
    }
    if (pMain != nullptr)
    {
        pMain->Stop(10000);
        delete pMain;
    }
    platform::WSACleanup();
}
