#pragma once
#include "base/CVelString.h"
#include "xml/CVelXmlDocument.h"

// The algorithm catalogue: cclist.xml in the current directory, loaded once at
// start-up and served to control clients as text. Both process-wide objects are
// written only before any socket thread runs, so reading them needs no lock.

inline constexpr const char* kCatalogueFileName = "cclist.xml";
// Files longer than this are cut before parsing.
inline constexpr std::int32_t kCatalogueMaxBytes = 31457280;

// Writes the built-in catalogue labelled with pszSystem (or the built-in label
// when null) to cclist.xml. Reports its own file errors; true when written.
bool WriteDefaultCatalogue(const char* pszSystem);
// Reads cclist.xml into the catalogue document and text, labelling the root
// with pszSystem when given. Reports its own errors; true on success.
bool LoadCatalogue(const char* pszSystem);
// Prints the number and the names of the catalogue's algorithms.
void PrintCatalogue();

// The loaded catalogue ("NoName" and empty before a successful load).
const CVelXmlDocument& CatalogueDocument();
// The loaded catalogue as XML text (empty before a successful load).
const CVelString& CatalogueText();
