#pragma once
#include "base/CVelString.h"

// Constant strings of the foundation. Their records live in static storage,
// are initialised before any code runs and are never released.
extern const CVelString g_sNull;           // "(null)"
extern const CVelString g_sNullFormat;     // "(null format string)"
extern const CVelString g_sNullText;       // "(null text string)"
extern const CVelString g_sLocaltimeError; // "localtime() error, error getting time"
extern const CVelString g_sStdout;         // "stdout"
extern const CVelString g_sNul;            // "nul"
extern const CVelString g_sBomUtf8;        // EF BB BF
extern const CVelString g_sBomUtf16LE;     // FF FE
extern const CVelString g_sBomUtf16BE;     // FE FF
