#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/CVelString.h"
#include "xml/CVelXmlDocument.h"

// The payload of control block nBlockNum as a command document; nothing when
// it is not well formed, and sMessage then holds the text the control
// connection closes with.
std::optional<CVelXmlDocument> ParseCommandBlock(std::uint32_t nBlockNum,
                                                 const CVelString& sPayload, std::string& sMessage);
