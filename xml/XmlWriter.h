#pragma once
#include "base/CVelGrowBuffer.h"
#include "base/CVelString.h"
#include "xml/CVelXmlDocument.h"
#include "xml/CVelXmlNodeImpl.h"

#include <cstdint>
#include <limits>

// The writer of the XML dialect: a declaration line (or "<?xml?>"), the DOCTYPE
// line, then one tag per line, indented by one step per nesting level. Names
// and values are written as stored, with no character-set conversion.

inline constexpr std::uint64_t XmlNoLimit = std::numeric_limits<std::uint64_t>::max();

// Replaces sResult with the text of doc. Returns false, leaving sResult alone,
// when the text would exceed nMaxBytes (the walk stops there, without building
// the rest). Throws g_pszMemoryAllocationError when the buffer cannot grow.
bool WriteXml(const CVelXmlDocument& doc, CVelString& sResult, const CVelString& sIndent,
              const CVelString& sStep, const CVelString& sLineEnd,
              std::uint64_t nMaxBytes = XmlNoLimit);
// The layout every caller uses: no starting indent, one blank per level, LF.
bool WriteXml(const CVelXmlDocument& doc, CVelString& sResult,
              std::uint64_t nMaxBytes = XmlNoLimit);

// Appends one node and its subtree, without a line end after it. The walk is
// iterative, so any depth is safe. False when the buffer failed or the written
// count would pass nMaxBytes.
bool WriteNode(const CVelXmlNodeImpl* pNode, CVelGrowBuffer& buffer, const CVelString& sIndent,
               const CVelString& sStep, const CVelString& sLineEnd,
               std::uint64_t nMaxBytes = XmlNoLimit);

// Appends an attribute value with NUL, LF, CR, '"', '&' and '<' replaced by
// references. False when the buffer failed or nMaxBytes would be passed.
bool EscapeValue(CVelGrowBuffer& buffer, const CVelString& sValue,
                 std::uint64_t nMaxBytes = XmlNoLimit);
