#pragma once
#include "base/CVelString.h"
#include "base/Format.h"

#include <chrono>
#include <cstdint>

// Formats like Format and queues the whole text for standard output; one writer thread
// of the console's own writes the queue, so a standard output that takes nothing (a pipe
// nobody reads) never holds up the calling thread. Texts of different threads never
// interleave, and each thread's texts come out in the order of its calls. The queue holds
// at most kConsoleQueueLimit bytes: a text that finds it full is dropped and counted, and
// once output flows again one line tells how many were lost. Returns the length of the
// text when it was queued, 0 when it was dropped. A null format writes
// "(null format string)".
std::int64_t ConsolePrintList(const char* fmt, FormatArgList args);

template <class... Args> std::int64_t ConsolePrint(const char* fmt, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return ConsolePrintList(fmt, FormatArgList(list, sizeof...(Args)));
}

// What the console's queue holds at most, in bytes of text: the lines of some hundred pairs.
inline constexpr std::int64_t kConsoleQueueLimit = 256 << 10;

// Waits until everything queued so far is written, or the limit passes (standard output
// takes nothing); true when it was written. For the end of the process: a program that
// prints must call it before it ends, or the last texts may be lost. Also run at exit().
bool FlushConsole(std::chrono::milliseconds limit);

// How long the end of the process waits for standard output to take the last lines.
inline constexpr std::chrono::seconds kConsoleExitWait{2};

// Wakes the console's writer, so that it looks at the rate limits that hold lines back
// (LineRateLimit.h) and writes their counts when their periods are over.
void WakeConsoleWriter() noexcept;
