#pragma once
#include "base/CVelString.h"
#include "xml/CVelXmlDocument.h"

#include <cstddef>
#include <cstdint>

// The parser of the XML dialect: a declaration, an optional DOCTYPE, elements
// with attributes and white space between tags; nothing else. One pass over
// the bytes, stopping at the first error.
//
// On success doc is replaced by the new document (keeping doc's DOCTYPE name
// unless the text has its own) and true is returned. On failure doc is
// unchanged, and the optional outputs receive the message, the line and the
// column (both from 1; columns count UTF-8 characters, or bytes in a
// windows-1251 document).

// A leading byte-order mark is removed from sText itself.
bool Parse(CVelXmlDocument& doc, CVelString& sText, CVelString* psError = nullptr,
           std::int32_t* pnLine = nullptr, std::int32_t* pnColumn = nullptr);
// Reads exactly nBytes at pBytes (no terminator needed); a byte-order mark is skipped.
bool Parse(CVelXmlDocument& doc, const void* pBytes, std::size_t nBytes,
           CVelString* psError = nullptr, std::int32_t* pnLine = nullptr,
           std::int32_t* pnColumn = nullptr);
