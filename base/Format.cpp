/*
 * Turns a format and typed arguments into text by running the shared engine, RunFormat, against
 * one of two sinks. FormatTo sends pieces straight into the caller's buffer through BufferSink and
 * rolls back to its starting mark on failure; the FormatList overloads reach it through
 * FormatOnStack, which supplies a temporary buffer. FormatArgsList works in two passes: RecordSink
 * stores one record per piece, then PlaceRecords copies those records into the text. Each run
 * holds a scratch lease that must stay alive until its pieces or records have been used.
 */
#include "base/Format.h"

#include "base/CVelGrowBuffer.h"
#include "base/CVelString.h"
#include "base/CVelTmpSprintf2StringsArray.h"
#include "base/FormatEngine.h"
#include "base/StringConstants.h"
#include "base/sSprintfBuffers.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
// Taken from the calling thread's stack on each FormatOnStack call, so callers need that much
// stack free.
constexpr std::size_t g_nFormatStackBytes = 65536;
constexpr std::uint64_t g_nFormatArgsStartBytes = 1024;

// Writes text with its padding in one growth, so that a huge width fails at
// once instead of byte by byte.
void WritePadded(CVelGrowBuffer& out, std::int64_t nLeft, char cLeft, std::string_view text,
                 std::int64_t nRight)
{
    // Both pads must be non-negative, as a negative one would become a huge unsigned count. For
    // "42" in a width of 5, nLeft is 3 and the total is 5.
    const std::uint64_t nTotal =
        static_cast<std::uint64_t>(nLeft) + text.size() + static_cast<std::uint64_t>(nRight);
    if (nTotal == 0 || !out.Grow(nTotal))
        return;
    // The end is read only after Grow, because growing may move the storage.
    char* p = out.End();
    p = std::fill_n(p, nLeft, cLeft);
    p = std::copy_n(text.data(), text.size(), p);
    // The right side takes spaces whatever cLeft is: zeros after a number would change its value.
    std::fill_n(p, nRight, ' ');
    out.Commit(nTotal);
}

// The printf-style engine's output: straight into the caller's buffer.
class BufferSink final : public FormatSink
{
public:
    // nStart is the buffer's fill level when the call began, so that text already there is not
    // counted by CharsSoFar.
    BufferSink(CVelGrowBuffer& out, std::uint64_t nStart) noexcept : m_out(out), m_nStart(nStart) {}

    void Literal(std::string_view text) override { m_out.Append(text.data(), text.size()); }
    void Piece(const FormatPiece& piece) override
    {
        WritePadded(m_out, piece.nLeftPad, piece.cPad, piece.text, piece.nRightPad);
    }
    // Counts UTF-8 characters, not bytes: a two-byte letter written by this call adds 1 to what
    // "%n" stores.
    std::int32_t CharsSoFar() const override
    {
        const std::uint64_t n = m_out.Written() - m_nStart;
        if (n == 0 || n > CVelGrowBuffer::MaxBytes)
            return 0;
        return CVelString::WrapBuffer(m_out.Data() + m_nStart, static_cast<std::int64_t>(n))
            .Utf8Length();
    }
    // A growth past the limit clears the ok flag, which undoes the call.
    void Fail() override { m_out.Grow(CVelGrowBuffer::MaxBytes + 1); }

private:
    CVelGrowBuffer& m_out;
    std::uint64_t m_nStart;
};

// The positional engine's first pass: one record per specification.
class RecordSink final : public FormatSink
{
public:
    explicit RecordSink(CVelTmpSprintf2StringsArray& records) noexcept : m_records(records) {}

    // Literal text in the type string, "%%" included, is dropped and takes no record number.
    void Literal(std::string_view) override {}
    void Piece(const FormatPiece& piece) override
    {
        CVelTmpSprintf2StringsArray::Rec* pRec = m_records.Add();
        if (!pRec)
            return;
        const auto nLength = static_cast<std::int64_t>(piece.text.size());
        if (piece.pShared)
        {
            // The piece's text must lie inside this string, since its offset is found by pointer
            // subtraction. The last two characters of "abcdef" give offset 4 and length 2, hence
            // Mid(4, 2); a whole string is assigned as it is.
            const CVelString& s = *piece.pShared;
            const auto nOffset = static_cast<std::int32_t>(piece.text.data() - s.CStr());
            pRec->m_sText = nOffset == 0 && nLength == s.Length()
                                ? s
                                : s.Mid(nOffset, static_cast<std::int32_t>(nLength));
        }
        else
        {
            // The bytes are copied because they may sit in the scratch block, which the next
            // specification overwrites. An empty result from non-empty text is taken as a failed
            // copy.
            pRec->m_sText = CVelString(piece.text.data(), nLength);
            if (nLength > 0 && pRec->m_sText.IsEmpty())
                m_bFailed = true;
        }
        pRec->m_nLeftPad = ClampPad(piece.nLeftPad);
        pRec->m_nRightPad = ClampPad(piece.nRightPad);
        pRec->m_cPad = piece.cPad;
    }
    std::int32_t CharsSoFar() const override { return 0; }
    void Fail() override { m_bFailed = true; }
    bool Failed() const noexcept { return m_bFailed; }

private:
    static std::int32_t ClampPad(std::int64_t n) noexcept
    {
        // A "*" width of -2147483648 becomes 2147483648 once negated, one more than the record's
        // 32-bit field can hold.
        return static_cast<std::int32_t>(std::min<std::int64_t>(n, 0x7FFFFFFF));
    }

    CVelTmpSprintf2StringsArray& m_records;
    bool m_bFailed = false;
};

// The positional engine's second pass: the text with %1..%N replaced.
void PlaceRecords(CVelGrowBuffer& out, const char* pszText,
                  const CVelTmpSprintf2StringsArray& records)
{
    const char* p = pszText;
    while (*p)
    {
        if (*p != '%')
        {
            const char* pRun = p;
            while (*p && *p != '%')
                ++p;
            out.Append(pRun, static_cast<std::uint64_t>(p - pRun));
            continue;
        }
        ++p;
        if (*p >= '0' && *p <= '9')
        {
            // All digits that follow are read, so "%12" is record 12 and not record 1 followed by
            // "2". The cap is applied at each digit, which keeps the multiplication from
            // overflowing.
            std::uint64_t n = 0;
            for (; *p >= '0' && *p <= '9'; ++p)
                n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(*p - '0'), 1u << 31);
            if (n >= 1 && n <= records.Used())
            {
                const CVelTmpSprintf2StringsArray::Rec& rec = records[n - 1];
                WritePadded(out, rec.m_nLeftPad, rec.m_cPad, rec.m_sText.View(), rec.m_nRightPad);
            }
            continue;
        }
        // A percent sign before anything but a digit stands for itself: "%x" stays "%x", a final
        // "%" is kept, and the second sign of "%%" is skipped.
        out.Append("%", 1);
        if (*p == '%')
            ++p;
    }
}
} // namespace

void FormatTo(CVelGrowBuffer& out, const char* fmt, std::size_t nLength, FormatArgList args)
{
    if (!out.IsOk())
        return;
    if (!fmt)
    {
        out.Append(g_sNullFormat);
        return;
    }
    const std::uint64_t nStart = out.Written();
    try
    {
        const CVelSprintfLease scratch = CVelSprintfLease::ForFormat();
        BufferSink sink(out, nStart);
        RunFormat(fmt, nLength, args, scratch, sink);
    }
    catch (...)
    {
        out.Rollback(nStart);
        throw;
    }
    // The sink does not report failed appends one by one; they show up in the ok flag, which is
    // tested once here.
    if (!out.IsOk())
        out.Rollback(nStart);
}

namespace
{
CVelString FormatOnStack(const char* fmt, std::size_t nLength, FormatArgList args) noexcept
{
    try
    {
        char acStorage[g_nFormatStackBytes];
        CVelGrowBuffer out(acStorage, sizeof acStorage, CVelGrowBuffer::ClearOkOnFailure);
        FormatTo(out, fmt, nLength, args);
        // The string must be made while acStorage still exists. After a rollback the buffer is
        // empty.
        return out.ToString();
    }
    catch (...)
    {
        return CVelString();
    }
}
} // namespace

CVelString FormatList(const char* fmt, FormatArgList args)
{
    if (!fmt)
        return g_sNullFormat;
    return FormatOnStack(fmt, std::strlen(fmt), args);
}

CVelString FormatList(const CVelString& fmt, FormatArgList args)
{
    // The length comes from the string, so zero bytes inside the format are kept as literal text.
    return FormatOnStack(fmt.CStr(), static_cast<std::size_t>(fmt.Length()), args);
}

CVelString FormatArgsList(const char* types, const char* text, FormatArgList args)
{
    if (!types)
        return g_sNullFormat;
    if (!text)
        return g_sNullText;
    try
    {
        const CVelSprintfLease scratch = CVelSprintfLease::ForFormatArgs();
        const std::size_t nTypes = std::strlen(types);
        CVelTmpSprintf2StringsArray& records = scratch.Array();
        // Each record uses up at least one percent sign, so this count is an upper bound; "%%"
        // counts twice and makes no record.
        records.Reserve(static_cast<std::size_t>(std::count(types, types + nTypes, '%')));
        RecordSink sink(records);
        RunFormat(types, nTypes, args, scratch, sink);
        if (sink.Failed())
            return CVelString();
        CVelGrowBuffer out(g_nFormatArgsStartBytes, CVelGrowBuffer::ClearOkOnFailure);
        PlaceRecords(out, text, records);
        return out.ToString();
    }
    catch (...)
    {
        return CVelString();
    }
}
