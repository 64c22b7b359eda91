#pragma once

// One row of the built-in algorithm catalogue.
struct AlgorithmRow
{
    const char* ccName;
    const char* ccDescription;
    const char* ccLongDescription;
};

// The 14 algorithms written by -writeconfig, in list order, followed by a row
// whose ccName is null.
extern const AlgorithmRow DefaultAlgorithms[];
