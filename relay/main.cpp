#include "platform/HeapArenas.h"
#include "relay/ServerMain.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A closed standard output must fail a write, not end the server, from the first message on.
    std::signal(SIGPIPE, SIG_IGN);
    platform::TuneHeap();
    return RunServer(argc, argv);
}
