#pragma once
#include "xml/CVelXmlDocument.h"

// A fresh document of the relay service: the given DOCTYPE name, an "xml"
// declaration (version "1.0", encoding "windows-1251") and an empty root
// element "List".
CVelXmlDocument MakeNewDocument(const CVelString& sDocTypeName);
