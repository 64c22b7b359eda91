#pragma once
#include "base/CVelString.h"
#include "xml/CVelXmlNode.h"

#include <cstdint>
#include <string>

// Texts in and out of the XML layer's strings, and a new element, for the tests.
inline CVelString S(const char* psz)
{
    return CVelString(psz);
}
inline CVelString S(const std::string& s)
{
    return CVelString(s.data(), static_cast<std::int64_t>(s.size()));
}
inline std::string Str(const CVelString& s)
{
    return std::string(s.View());
}
inline CVelXmlNode Element(const char* pszName)
{
    return CVelXmlNode::Create(CVelXmlNodeImpl::TypeElement, S(pszName));
}
