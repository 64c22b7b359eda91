#include "relay/IsAlgorithmSupported.h"

bool IsAlgorithmSupported(const CVelString& sName)
{
    // Both names leave the sockets with the platform's own algorithm, so no
    // socket option is set for either.
    const std::string_view name = sName.View();
    return name == "default" || name == "reno";
}
