/*
 * The relay lock is the application lock itself, not a mutex of its own.
 */
#include "relay/RelayLock.h"

CVelMutexRecord& RelayLock()
{
    return CVelMutexRecord::ApplicationLock();
}
