/*
 * Turns an XML document tree into text by appending small pieces to a growing buffer. All output
 * passes through one wrapper that checks the byte limit and remembers the first failure, so the
 * code above it can issue many writes and test the outcome once. WriteXml puts out the declaration
 * and DOCTYPE lines, then hands each remaining top-level node to an iterative tree walk, which
 * writes tags and escaped attribute values. The result string is assigned last, so a refused write
 * leaves it as it was.
 */
#include "xml/XmlWriter.h"

#include <cstring>

namespace
{
// WriteXml places an array of this size on its stack, so the calling thread needs 64 KiB to spare.
constexpr std::uint64_t WriterStackBytes = 65536;

// Appends to the buffer unless that would pass the byte limit; once a piece is
// refused, the buffer stays as it is and the caller stops.
class LimitedOut
{
public:
    // Keeps a reference, so the buffer must outlive this object. The limit applies to the buffer's
    // whole written count, including bytes that were there before.
    LimitedOut(CVelGrowBuffer& buffer, std::uint64_t nMaxBytes) noexcept
        : m_Buffer(buffer), m_nMaxBytes(nMaxBytes)
    {
    }

    bool Fits(std::uint64_t nBytes) noexcept
    {
        // Testing nBytes against the limit first keeps the subtraction from wrapping below zero.
        // With a limit of 10 and 7 bytes written, a piece of 4 is refused because 7 > 6, while a
        // piece of 3 still fits.
        if (m_bFailed || !m_Buffer.IsOk() || nBytes > m_nMaxBytes ||
            m_Buffer.Written() > m_nMaxBytes - nBytes)
            m_bFailed = true;
        return !m_bFailed;
    }
    bool Put(const void* pBytes, std::uint64_t nBytes)
    {
        if (nBytes == 0)
            return !m_bFailed;
        if (!Fits(nBytes) || !m_Buffer.Append(pBytes, nBytes))
            m_bFailed = true;
        return !m_bFailed;
    }
    bool Put(const CVelString& s) { return Put(s.CStr(), static_cast<std::uint64_t>(s.Length())); }
    // N counts the literal's terminating NUL, which must not reach the output.
    template <std::size_t N> bool Put(const char (&szText)[N]) { return Put(szText, N - 1); }

    // sIndent followed by nDepth copies of sStep, grown in one piece.
    bool PutIndent(const CVelString& sIndent, const CVelString& sStep, std::uint64_t nDepth)
    {
        if (!Put(sIndent))
            return false;
        const std::uint64_t nStep = static_cast<std::uint64_t>(sStep.Length());
        if (nStep == 0 || nDepth == 0)
            return !m_bFailed;
        // The division rejects a depth whose product with nStep would wrap: for a step of 2 bytes,
        // a depth of 2^63 is refused before anything is multiplied.
        if (nDepth > XmlNoLimit / nStep || !Fits(nDepth * nStep) || !m_Buffer.Grow(nDepth * nStep))
        {
            m_bFailed = true;
            return false;
        }
        char* pOut = m_Buffer.End();
        for (std::uint64_t i = 0; i < nDepth; ++i, pOut += nStep)
            std::memcpy(pOut, sStep.CStr(), nStep);
        m_Buffer.Commit(nDepth * nStep);
        return true;
    }

    bool Failed() const noexcept { return m_bFailed; }

private:
    CVelGrowBuffer& m_Buffer;
    std::uint64_t m_nMaxBytes;
    // Never reset: after one refusal even a shorter piece that would fit is rejected, so the
    // output has no gaps.
    bool m_bFailed = false;
};

// Copies stretches of ordinary characters in one piece and breaks them only at a character that
// needs a reference. For a<b it puts "a", then "&lt;", then "b". The scan goes by length, so a NUL
// inside the value is escaped and does not end it.
bool PutEscaped(LimitedOut& out, const CVelString& sValue)
{
    const char* p = sValue.CStr();
    const char* pEnd = p + sValue.Length();
    const char* pRun = p;
    for (; p != pEnd; ++p)
    {
        const char* pszReplacement = nullptr;
        switch (*p)
        {
        case '\0':
            pszReplacement = "&#0;";
            break;
        case '\n':
            pszReplacement = "&#10;";
            break;
        case '\r':
            pszReplacement = "&#13;";
            break;
        case '"':
            pszReplacement = "&quot;";
            break;
        case '&':
            pszReplacement = "&amp;";
            break;
        case '<':
            pszReplacement = "&lt;";
            break;
        default:
            // Continues the for loop, not the switch: the character stays in the pending run.
            continue;
        }
        if (!out.Put(pRun, static_cast<std::uint64_t>(p - pRun)) ||
            !out.Put(pszReplacement, std::strlen(pszReplacement)))
            return false;
        pRun = p + 1;
    }
    return out.Put(pRun, static_cast<std::uint64_t>(pEnd - pRun));
}

// The start of a tag: "<?name attrs?>" for a declaration, or "<name attrs"
// followed by "/>", " />", ">" or " >" for an element.
bool PutTag(LimitedOut& out, const CVelXmlNodeImpl* pNode)
{
    // Results of the pieces in between are ignored here, because the failure flag is sticky and
    // the last Put reports it.
    const bool bDeclaration = pNode->Type() == CVelXmlNodeImpl::TypeDeclaration;
    if (bDeclaration)
    {
        out.Put("<?");
        if (pNode->Name().IsEmpty())
            out.Put("xml");
    }
    else
        out.Put("<");
    out.Put(pNode->Name());
    for (const CVelXmlNodeImpl::Attr* pAttr = pNode->FirstAttribute(); pAttr;
         pAttr = pAttr->m_pNext)
    {
        out.Put(" ");
        out.Put(pAttr->m_sName);
        out.Put("=\"");
        // Declaration values are escaped too: an unescaped quote would make
        // the output unreadable, and the values the system writes need none.
        PutEscaped(out, pAttr->m_sValue);
        out.Put("\"");
    }
    if (bDeclaration)
        return out.Put("?>");
    const bool bAttrs = pNode->HasAttributes();
    if (pNode->FirstChild() == nullptr)
        return bAttrs ? out.Put(" />") : out.Put("/>");
    return bAttrs ? out.Put(" >") : out.Put(">");
}

// Must agree with the tag ending chosen in PutTag: true exactly when the tag was left open and
// needs a closing tag. Children of a declaration are not written.
bool HasOpenChildren(const CVelXmlNodeImpl* pNode)
{
    return pNode->Type() != CVelXmlNodeImpl::TypeDeclaration && pNode->FirstChild() != nullptr;
}

bool WriteNodeTo(LimitedOut& out, const CVelXmlNodeImpl* pTop, const CVelString& sIndent,
                 const CVelString& sStep, const CVelString& sLineEnd)
{
    // Walks the tree through its parent and sibling links: no recursion and no
    // stack of its own, whatever the depth.
    const CVelXmlNodeImpl* pNode = pTop;
    std::uint64_t nDepth = 0;
    // For a node a with children b and c, a blank step and LF, the lines are "<a>", " <b/>", "
    // <c/>" and "</a>". Each descent adds one to nDepth and each return to a parent takes it back,
    // so it cannot drop below zero.
    while (!out.Failed())
    {
        out.PutIndent(sIndent, sStep, nDepth);
        PutTag(out, pNode);
        if (HasOpenChildren(pNode))
        {
            out.Put(sLineEnd);
            pNode = pNode->FirstChild();
            ++nDepth;
            continue;
        }
        // pNode is complete: close finished parents until a sibling follows.
        for (;;)
        {
            // Tested before the sibling link, otherwise the walk would run on into the siblings of
            // pTop, which belong to the caller.
            if (pNode == pTop)
                return !out.Failed();
            out.Put(sLineEnd);
            if (const CVelXmlNodeImpl* pNext = pNode->NextSibling())
            {
                pNode = pNext;
                break;
            }
            pNode = pNode->Parent();
            --nDepth;
            out.PutIndent(sIndent, sStep, nDepth);
            out.Put("</");
            out.Put(pNode->Name());
            out.Put(">");
            if (out.Failed())
                return false;
        }
    }
    return false;
}
} // namespace

bool EscapeValue(CVelGrowBuffer& buffer, const CVelString& sValue, std::uint64_t nMaxBytes)
{
    LimitedOut out(buffer, nMaxBytes);
    return PutEscaped(out, sValue);
}

bool WriteNode(const CVelXmlNodeImpl* pNode, CVelGrowBuffer& buffer, const CVelString& sIndent,
               const CVelString& sStep, const CVelString& sLineEnd, std::uint64_t nMaxBytes)
{
    // A null node appends nothing and just reports the buffer's state.
    if (pNode == nullptr)
        return buffer.IsOk();
    LimitedOut out(buffer, nMaxBytes);
    return WriteNodeTo(out, pNode, sIndent, sStep, sLineEnd);
}

bool WriteXml(const CVelXmlDocument& doc, CVelString& sResult, const CVelString& sIndent,
              const CVelString& sStep, const CVelString& sLineEnd, std::uint64_t nMaxBytes)
{
    char abStorage[WriterStackBytes];
    CVelGrowBuffer buffer(abStorage, sizeof abStorage, CVelGrowBuffer::ClearOkOnFailure);
    LimitedOut out(buffer, nMaxBytes);

    CVelXmlNode first = doc.FirstChild();
    const CVelXmlNodeImpl* pNode = first.Get();
    // A leading declaration goes above the DOCTYPE line and is stepped over, so the loop below
    // does not write it again. Any other first child stays in pNode for that loop; an empty
    // document gets just the two header lines.
    if (pNode && pNode->Type() == CVelXmlNodeImpl::TypeDeclaration)
    {
        WriteNodeTo(out, pNode, sIndent, sStep, sLineEnd);
        pNode = pNode->NextSibling();
    }
    else
        out.Put("<?xml?>");
    out.Put(sLineEnd);
    out.Put("<!DOCTYPE ");
    out.Put(doc.DocTypeName());
    out.Put(">");
    out.Put(sLineEnd);
    for (; pNode && !out.Failed(); pNode = pNode->NextSibling())
    {
        WriteNodeTo(out, pNode, sIndent, sStep, sLineEnd);
        out.Put(sLineEnd);
    }
    // Tells the two failures apart: a buffer that is still good means the limit refused a piece. A
    // buffer that could not grow goes on to ToString and is not reported as an exceeded limit.
    if (out.Failed() && buffer.IsOk())
        return false; // over the caller's limit
    sResult = buffer.ToString();
    return true;
}

bool WriteXml(const CVelXmlDocument& doc, CVelString& sResult, std::uint64_t nMaxBytes)
{
    // Built once, on the first call, and shared by later calls.
    static const CVelString s_sBlank = CVelString::FromLiteral(" ");
    static const CVelString s_sLf = CVelString::FromLiteral("\n");
    return WriteXml(doc, sResult, CVelString(), s_sBlank, s_sLf, nMaxBytes);
}
