// Parses arbitrary bytes; whatever parses must write, parse again and write the
// same bytes a second time.
#include "base/CVelString.h"
#include "xml/CVelXmlDocument.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
// Deep nesting makes indented output grow with the square of the depth.
constexpr std::uint64_t kWriteCap = 1 << 20;

// Prints both texts for comparison and aborts, so the fuzzer keeps the input.
[[noreturn]] void Fail(const char* what, const CVelString& first, const CVelString& second)
{
    std::fprintf(stderr, "%s\n--- first\n%.*s\n--- second\n%.*s\n", what, first.Length(),
                 first.CStr(), second.Length(), second.CStr());
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CVelXmlDocument doc(CVelString::FromLiteral("Fuzz"));
    CVelString sError;
    std::int32_t nLine = 0;
    std::int32_t nColumn = 0;
    if (!Parse(doc, data, size, &sError, &nLine, &nColumn))
    {
        // Positions count from 1, so a 0 left from the initial values shows that the parser did
        // not set them.
        if (nLine < 1 || nColumn < 1 || sError.IsEmpty())
            Fail("a failed parse must give a position and a message", sError, CVelString());
        return 0;
    }
    CVelString first;
    // Output past the cap is no failure here, the input is just skipped. The second write gets
    // text that already fitted, so there the same result is an error.
    if (!WriteXml(doc, first, kWriteCap))
        return 0;

    // Named differently from the first document, so output that depended on the name would fail
    // the final comparison.
    CVelXmlDocument again(CVelString::FromLiteral("Other"));
    if (!Parse(again, first.CStr(), static_cast<std::size_t>(first.Length()), &sError, &nLine,
               &nColumn))
        Fail("written text does not parse", first, sError);
    CVelString second;
    if (!WriteXml(again, second, kWriteCap))
        Fail("written text grew past the cap when written again", first, CVelString());
    // Compares the two outputs and not the input, whose layout the writer need not keep.
    if (first.View() != second.View())
        Fail("writing is not stable", first, second);
    return 0;
}
