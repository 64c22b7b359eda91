#include "relay/forward/CloseWithMessage.h"

#include "io/ConsolePrint.h"
#include "net/CVelSocket.h"

void CloseWithMessage(CVelSocket* pSocket, const char* pszReason)
{
    ConsolePrint("%s\n", pszReason);
    pSocket->RaiseSocketError(pszReason);
}
