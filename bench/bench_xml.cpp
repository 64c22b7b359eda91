/*
 * Measures writing an XML document to text and parsing such text back. Both benchmarks start from
 * the same generated catalogue, whose size is the benchmark argument. The writer works on a
 * document built beforehand, while the parser is fed text that the writer produced before timing
 * began. Speeds are given in bytes of that text.
 */
#include "xml/CVelXmlDocument.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
// A catalogue-sized document: a declaration, a list of algorithms with one-line
// and multi-line descriptions.
CVelXmlDocument MakeCatalogue(int nAlgorithms)
{
    CVelXmlDocument doc(CVelString("CongestionControlAndAvoidanceList"));
    CVelXmlNode decl = CVelXmlNode::Create(CVelXmlNodeImpl::TypeDeclaration, CVelString("xml"));
    decl->SetDeclarationAttribute(CVelXmlNodeImpl::DeclVersion, CVelString("1.0"));
    decl->SetDeclarationAttribute(CVelXmlNodeImpl::DeclEncoding, CVelString("windows-1251"));
    doc.Root().AddChild(decl);
    CVelXmlNode list = CVelXmlNode::Create(CVelXmlNodeImpl::TypeElement, CVelString("List"));
    list->SetAttribute(CVelString("System"), CVelString("linux kernel version 2.6.31"));
    // Twenty lines of 66 bytes make 1320 bytes per entry. The ampersands and line breaks here, and
    // the quotes in the short description, are characters that need escaping in an attribute.
    std::string sLong;
    for (int i = 0; i < 20; ++i)
        sLong += "A reference line of a paper, its authors & where it is published.\n";
    for (int i = 0; i < nAlgorithms; ++i)
    {
        CVelXmlNode cc =
            CVelXmlNode::Create(CVelXmlNodeImpl::TypeElement, CVelString("CongestionControl"));
        cc->SetAttribute(CVelString("ccName"), CVelString::FromInt(i));
        cc->SetAttribute(CVelString("ccDescription"), CVelString("A one-line \"title\""));
        cc->SetAttribute(CVelString("ccLongDescription"),
                         CVelString(sLong.data(), static_cast<std::int64_t>(sLong.size())));
        list.AddChild(cc);
    }
    doc.Root().AddChild(list);
    return doc;
}

void BM_WriteCatalogue(benchmark::State& state)
{
    const CVelXmlDocument doc = MakeCatalogue(static_cast<int>(state.range(0)));
    // Kept across iterations and read again after the loop, where its length gives the bytes
    // written per iteration.
    CVelString sText;
    for (auto _ : state)
    {
        WriteXml(doc, sText);
        benchmark::DoNotOptimize(sText);
    }
    state.SetBytesProcessed(state.iterations() * sText.Length());
}
BENCHMARK(BM_WriteCatalogue)->Arg(14)->Arg(200);

void BM_ParseCatalogue(benchmark::State& state)
{
    CVelString sText;
    WriteXml(MakeCatalogue(static_cast<int>(state.range(0))), sText);
    for (auto _ : state)
    {
        // Every iteration parses into a new document, so building and destroying it is timed too.
        // The root name is the one MakeCatalogue uses.
        CVelXmlDocument doc(CVelString("CongestionControlAndAvoidanceList"));
        benchmark::DoNotOptimize(Parse(doc, sText));
    }
    state.SetBytesProcessed(state.iterations() * sText.Length());
}
BENCHMARK(BM_ParseCatalogue)->Arg(14)->Arg(200);
} // namespace

BENCHMARK_MAIN();
