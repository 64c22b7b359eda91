#include "relay/forward/RelayLock.h"

CVelMutexRecord& RelayLock()
{
    return CVelMutexRecord::ApplicationLock();
}
