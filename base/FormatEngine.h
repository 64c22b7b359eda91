#pragma once
#include "base/FormatArg.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class CVelString;
class CVelSprintfLease;

// One converted specification: its text and the padding to put around it.
struct FormatPiece
{
    std::string_view text;
    // The string the text lies in, when it may be kept by reference (an
    // argument or a fresh result); null when the text must be copied.
    const CVelString* pShared = nullptr;
    std::int64_t nLeftPad = 0;
    std::int64_t nRightPad = 0;
    char cPad = ' ';
};

// Where the engine delivers what it formats.
class FormatSink
{
public:
    virtual ~FormatSink() = default;
    // Bytes of the format outside specifications.
    virtual void Literal(std::string_view text) = 0;
    // The result of one specification ("%%" excepted).
    virtual void Piece(const FormatPiece& piece) = 0;
    // UTF-8 characters delivered so far (for %n).
    virtual std::int32_t CharsSoFar() const = 0;
    // A conversion could not be built for lack of memory: the call must fail.
    virtual void Fail() = 0;
};

// Walks fmt[0, nLength), reading args in order, and delivers literals and
// pieces to sink. The text of a piece is valid only during the Piece call.
void RunFormat(const char* fmt, std::size_t nLength, FormatArgList args,
               const CVelSprintfLease& scratch, FormatSink& sink);
