/*
 * Checks how the server loads cclist.xml at start-up, lists its algorithms and serves the document
 * to control clients. A test hands content or switches to a Server, which runs in a directory of
 * its own, so cases do not share a catalogue file. ListingOf then parses the start-up output,
 * ServedCatalogue asks for the document over the control port, and FileText reads what the server
 * wrote to disk. Comparing these views shows whether the file, the printed list and the served
 * text agree, also for missing, malformed and oversized catalogues.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// The start expected of a file written by "-writeconfig"; the List element with the system name
// follows directly.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                          "<!DOCTYPE CongestionControlAndAvoidanceList>\n";

// The names the server listed at start-up, and the count it printed.
struct Listing
{
    // Stays -1 when the output has no listing at all, which keeps that apart from a printed count
    // of 0.
    int count = -1;
    std::vector<std::string> names;
};

// Finds the intro, reads the count behind it, then takes the lines after the heading up to "Using
// port" or the end of the output. Without the heading the count is still returned, with no names.
Listing ListingOf(const std::string& output)
{
    Listing listing;
    const std::string intro = "Using the next ";
    const std::size_t at = output.find(intro);
    if (at == std::string::npos)
        return listing;
    // stoi stops at the first character that is no digit, so "14 Congestion Control" gives 14.
    listing.count = std::stoi(output.substr(at + intro.size()));
    const std::string tail = " Congestion Control and Avoidance types\nfrom \"cclist.xml\" config "
                             "file: \n\n";
    std::size_t pos = output.find(tail, at);
    if (pos == std::string::npos)
        return listing;
    std::istringstream lines(output.substr(pos + tail.size()));
    // rfind with position 0 matches only at the start of the line. An empty line does not end the
    // loop, since an element without ccName is listed as one; only the last empty line is dropped
    // below.
    for (std::string line; std::getline(lines, line) && line.rfind("Using port", 0) != 0;)
        listing.names.push_back(line);
    // The list ends with an empty line.
    if (!listing.names.empty() && listing.names.back().empty())
        listing.names.pop_back();
    return listing;
}

// Asks with an empty block numbered 0 over a control client of its own, which is closed on return.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value. "<no
// answer>" keeps a missing reply apart from an empty catalogue, which one test expects.
std::string ServedCatalogue(Server& server)
{
    ControlClient client(server.Port());
    EXPECT_TRUE(client.Send(0, ""));
    const auto block = client.Read();
    EXPECT_TRUE(block);
    return block ? block->payload : std::string("<no answer>");
}

// Reads in binary so that the bytes can be compared with the served text. A file that cannot be
// opened gives an empty string.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Catalogue, BuiltInCatalogueIsWrittenLoadedListedAndServed)
{
    // The kit writes no cclist.xml here, so the file read below comes from the server itself.
    Server server(std::nullopt, {"-writeconfig"});
    ASSERT_TRUE(server.Ready()) << server.Output();
    const Listing listing = ListingOf(server.Output());
    EXPECT_EQ(listing.count, 14);
    // Stops the test on a wrong size, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(listing.names.size(), 14u) << server.Output();
    EXPECT_EQ(listing.names.front(), "default");
    EXPECT_EQ(listing.names.back(), "yeah");
    const std::string file = FileText(server.Dir() + "/cclist.xml");
    EXPECT_EQ(file.rfind(kHead + "<List System=\"linux kernel version 2.6.31\" >\n", 0), 0u);
    // The served text has to equal the written file byte for byte, including the declaration and
    // the DOCTYPE line.
    EXPECT_EQ(ServedCatalogue(server), file);
}

struct LabelCase
{
    const char* name;
    std::vector<std::string> args;
    const char* fileLabel;
    const char* servedLabel;
};

TEST(Catalogue, SystemNameLabelsTheFileOrOnlyTheServedText)
{
    // The order of the switches matters: the file carries the name known when "-writeconfig" is
    // reached, while the served text carries the final one. With "-system Foo" last, the file
    // keeps the built-in label and only the answer says Foo.
    const LabelCase cases[] = {
        {"name before -writeconfig", {"-system", "Foo", "-writeconfig"}, "Foo", "Foo"},
        {"name after -writeconfig",
         {"-writeconfig", "-system", "Foo"},
         "linux kernel version 2.6.31",
         "Foo"},
    };
    for (const auto& c : cases)
    {
        Server server(std::nullopt, c.args);
        ASSERT_TRUE(server.Ready()) << c.name << server.Output();
        const std::string file = FileText(server.Dir() + "/cclist.xml");
        EXPECT_NE(file.find(std::string("<List System=\"") + c.fileLabel + "\" >"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(
            ServedCatalogue(server).find(std::string("<List System=\"") + c.servedLabel + "\" >"),
            std::string::npos)
            << c.name;
    }
}

struct FileCase
{
    const char* name;
    std::string content;
    std::vector<std::string> names;
};

TEST(Catalogue, OnlyCongestionControlChildrenOfTheRootAreListed)
{
    // The root's name plays no part, and children with other names are skipped even when they have
    // a ccName. An element without ccName still counts and is listed as an empty name.
    const FileCase cases[] = {
        {"other root name",
         "<Algorithms><CongestionControl ccName=\"reno\"/><CongestionControl ccName=\"cubic\"/>"
         "</Algorithms>",
         {"reno", "cubic"}},
        {"other children between",
         "<List><Note/><CongestionControl ccName=\"a\"/><Other ccName=\"x\"/>"
         "<CongestionControl ccName=\"b\"/></List>",
         {"a", "b"}},
        {"element without ccName",
         "<List><CongestionControl/><CongestionControl ccName=\"b\"/></List>",
         {"", "b"}},
    };
    for (const auto& c : cases)
    {
        Server server("<?xml version=\"1.0\"?>\n" + c.content);
        ASSERT_TRUE(server.Ready()) << c.name << server.Output();
        const Listing listing = ListingOf(server.Output());
        EXPECT_EQ(listing.count, static_cast<int>(c.names.size())) << c.name;
        EXPECT_EQ(listing.names, c.names) << c.name << server.Output();
        // Content other than the listed elements is served unchanged.
        if (c.content.find("<Note/>") != std::string::npos)
        {
            // The input has no blank before "/>" but the answer does: the server writes the
            // document out anew, so the comparison is with its formatting and not with the file's.
            EXPECT_NE(ServedCatalogue(server).find("<Other ccName=\"x\" />"), std::string::npos)
                << c.name;
        }
    }
}

TEST(Catalogue, FileWithoutRootElementListsNothingAndIsServed)
{
    Server server(std::string("<?xml version=\"1.0\"?>\n"), {"-system", "Bar"});
    ASSERT_TRUE(server.Ready()) << server.Output();
    EXPECT_EQ(ListingOf(server.Output()).count, 0);
    // The DOCTYPE line is added although the file has none. The name Bar appears nowhere, as there
    // is no List element to carry it.
    EXPECT_EQ(ServedCatalogue(server),
              "<?xml version=\"1.0\"?>\n<!DOCTYPE CongestionControlAndAvoidanceList>\n");
}

struct BrokenCase
{
    const char* name;
    // Nothing means that no file is written, while an empty string writes an empty file; the
    // server reports the two differently.
    std::optional<std::string> content;
    const char* message;
};

TEST(Catalogue, UnreadableFilesAreReportedAndLeaveAnEmptyCatalogue)
{
    // The malformed text breaks off in its third line, hence "Line: 3". The messages end before
    // the column number, which is left unchecked.
    const BrokenCase cases[] = {
        {"missing file", std::nullopt, "Error reading cclist.xml: "},
        {"empty file", std::string(), "Error in xml config file \"cclist.xml\"\nLine: 1, Column: "},
        {"malformed file", std::string("<?xml version=\"1.0\"?>\n<List>\n<Cong"),
         "Error in xml config file \"cclist.xml\"\nLine: 3, Column: "},
    };
    for (const auto& c : cases)
    {
        Server server(c.content);
        ASSERT_TRUE(server.Ready()) << c.name << server.Output();
        EXPECT_NE(server.Output().find(c.message), std::string::npos) << c.name << server.Output();
        const Listing listing = ListingOf(server.Output());
        EXPECT_EQ(listing.count, 0) << c.name;
        EXPECT_TRUE(listing.names.empty()) << c.name;
        // An answer must still arrive, with an empty payload; a closed connection would give "<no
        // answer>" instead.
        EXPECT_EQ(ServedCatalogue(server), "") << c.name;
    }
}

TEST(Catalogue, CatalogueTooLongForOneBlockClosesTheAskingClient)
{
    std::string content = "<?xml version=\"1.0\"?>\n<List>\n";
    // The descriptions alone make 400 x 400 = 160,000 bytes, more than one block can carry.
    for (int i = 0; i < 400; ++i)
        content += " <CongestionControl ccName=\"a" + std::to_string(i) + "\" ccDescription=\"" +
                   std::string(400, 'd') + "\" />\n";
    content += "</List>\n";
    Server server(content);
    ASSERT_TRUE(server.Ready()) << server.Output();
    // Loading and listing have no trouble with this size; the limit applies only when the document
    // is sent.
    EXPECT_EQ(ListingOf(server.Output()).count, 400);
    ControlClient client(server.Port());
    ASSERT_TRUE(client.Send(0, ""));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(server.WaitForLine("CControlConnection: too long block to send", 5s));
}
} // namespace
