#include "relay/control/ParseCommandBlock.h"

#include "base/Format.h"
#include "relay/control/NewDocument.h"
#include "xml/XmlParser.h"

std::optional<CVelXmlDocument> ParseCommandBlock(std::uint32_t nBlockNum,
                                                 const CVelString& sPayload, std::string& sMessage)
{
    CVelXmlDocument doc = MakeNewDocument(CVelString::FromLiteral("ControlConnectionCommand"));
    CVelString text = sPayload;
    CVelString sError;
    std::int32_t nLine = 0;
    std::int32_t nColumn = 0;
    if (Parse(doc, text, &sError, &nLine, &nColumn))
        return doc;
    const std::string error(sError.View());
    const CVelString message = FormatArgs(
        "%d%d%d%d%s",
        "Error in ControlConnectionCommand (BlockNum=%1, BlockSize=%2)\nLine: %3, Column: "
        "%4, Error: %5",
        static_cast<std::int32_t>(nBlockNum), sPayload.Length(), nLine, nColumn, error.c_str());
    sMessage = message.View();
    return std::nullopt;
}
