#pragma once

// Caught by the socket event dispatch together with XTOOSockErr; carries nothing.
class XTOOSockClose
{
};
