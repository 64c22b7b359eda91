#pragma once
#include "base/CVelString.h"

// The single point where an algorithm name meets the platform: whether a relayed
// connection may run with the named congestion-control algorithm.
bool IsAlgorithmSupported(const CVelString& sName);
