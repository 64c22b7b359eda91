// Reads arbitrary bytes as a flow trace: every line through the JSON reader and the trace
// model, then the summary rows and the CSV rows of what it made of them.
#include "tools/ccctl/TraceReport.h"
#include "tools/flatjson/FlatJson.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using ccctl::SampleCsv;
using ccctl::StandardSampleFields;
using ccctl::Summarize;
using ccctl::SummaryRow;
using ccctl::TraceModel;
using ccctl::TraceSide;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TraceModel model;
    std::vector<std::string> columns = StandardSampleFields();
    SampleCsv csv(columns);
    std::size_t lines = 0;
    for (std::size_t start = 0; start <= text.size();)
    {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const auto fed = model.Feed(text.substr(start, end - start));
        ++lines;
        if (fed.kind == TraceModel::Kind::Sample)
            csv.Row(*fed.pair, *fed.record);
        // A record the model took is an object the reader parses again the same way.
        if (fed.record)
        {
            std::string line(text.substr(start, end - start));
            const auto again = flatjson::Object::Parse(line);
            if (!again || again->Fields().size() != fed.record->Fields().size())
                std::abort();
        }
        start = end + 1;
    }
    if (model.Lines() != lines || model.BadLines() > lines)
        std::abort();
    for (const auto& pair : model.Pairs())
        for (const TraceSide side : {TraceSide::Dest, TraceSide::Client})
            SummaryRow(Summarize(pair, side));
    return 0;
}
