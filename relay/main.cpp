#include "relay/CommandLine.h"

int main(int argc, char** argv)
{
    // Catalogue writing joins later; until then "-writeconfig" does nothing.
    ScanArguments(argc, argv, [](const char*) {});
    PrintBanner();
    ReadPort(argc, argv);
    return 0;
}
