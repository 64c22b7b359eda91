// Map add, lookup and remove beside std::unordered_map doing the same work.
#include "base/CVelUnivHash.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
using IntMap = CVelUnivHash<std::int32_t, std::int32_t>;
using StringMap = CVelUnivHash<CVelString, const void*>;

// Multiplying by an odd constant and keeping the low 32 bits gives keys that are scattered over
// the whole range, negatives included, yet distinct for every i below 2^32. So i = 0, 1, 2 give 0,
// -1640531535 and 1013904226. The same n gives the same keys in the same order, which lets both
// maps be measured on identical input.
std::vector<std::int32_t> IntKeys(std::int64_t n)
{
    std::vector<std::int32_t> keys;
    for (std::int64_t i = 0; i < n; ++i)
        keys.push_back(static_cast<std::int32_t>(i * 2654435761u));
    return keys;
}

// The number after the prefix is i times 7919, so the keys are distinct and differ only in their
// tails: i = 2 gives "listener-15838". Calling it twice with the same n yields equal texts in
// separate objects, which the std lookup benchmark relies on.
std::vector<std::string> TextKeys(std::int64_t n)
{
    std::vector<std::string> keys;
    for (std::int64_t i = 0; i < n; ++i)
        keys.push_back("listener-" + std::to_string(i * 7919));
    return keys;
}

// Builds each key from bytes and a length, in the order of the texts. Two calls on the same texts
// give separately built keys of equal content.
std::vector<CVelString> StringKeys(const std::vector<std::string>& texts)
{
    std::vector<CVelString> keys;
    for (const std::string& t : texts)
        keys.emplace_back(t.data(), static_cast<std::int64_t>(t.size()));
    return keys;
}

// Fill from a small start (growth included), then empty again.
void BM_CVelUnivHash_IntAddRemove(benchmark::State& state)
{
    // Keys are made before the timed loop, so generating them is not measured.
    const auto keys = IntKeys(state.range(0));
    for (auto _ : state)
    {
        // The map is local to the iteration, so its construction and destruction are timed too,
        // and each round starts again from the small size.
        IntMap map(15);
        for (std::int32_t k : keys)
            map.Add(k, k);
        for (std::int32_t k : keys)
            map.Remove(k);
        benchmark::DoNotOptimize(map.Count());
    }
    // One item is a key that was both added and removed: with 100 keys an iteration counts 100
    // items for 200 map calls.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StdUnorderedMap_IntAddRemove(benchmark::State& state)
{
    const auto keys = IntKeys(state.range(0));
    for (auto _ : state)
    {
        // Here 15 is a minimum bucket count, so this map also has to rehash as it fills.
        std::unordered_map<std::int32_t, std::int32_t> map(15);
        for (std::int32_t k : keys)
            map.emplace(k, k);
        for (std::int32_t k : keys)
            map.erase(k);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The map is filled once before timing and only read afterwards. Every probe is a key that was
// added, so misses are not measured.
void BM_CVelUnivHash_IntLookup(benchmark::State& state)
{
    const auto keys = IntKeys(state.range(0));
    IntMap map(15);
    for (std::int32_t k : keys)
        map.Add(k, k);
    for (auto _ : state)
    {
        // Summing the values makes the loop depend on what each lookup delivers, so the compiler
        // can't discard the work.
        std::int64_t sum = 0;
        for (std::int32_t k : keys)
        {
            std::int32_t v = 0;
            map.Lookup(k, &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StdUnorderedMap_IntLookup(benchmark::State& state)
{
    const auto keys = IntKeys(state.range(0));
    // Growth from the default bucket count happens before the timed loop and stays out of the
    // result.
    std::unordered_map<std::int32_t, std::int32_t> map;
    for (std::int32_t k : keys)
        map.emplace(k, k);
    for (auto _ : state)
    {
        std::int64_t sum = 0;
        for (std::int32_t k : keys)
        {
            auto it = map.find(k);
            sum += it != map.end() ? it->second : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CVelUnivHash_StringAddRemove(benchmark::State& state)
{
    const auto keys = StringKeys(TextKeys(state.range(0)));
    for (auto _ : state)
    {
        StringMap map(15);
        for (const CVelString& k : keys)
            map.Add(k, nullptr);
        // Removal uses the very key objects that were added, unlike the string lookup benchmark,
        // which probes with separate ones.
        for (const CVelString& k : keys)
            map.Remove(k);
        benchmark::DoNotOptimize(map.Count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StdUnorderedMap_StringAddRemove(benchmark::State& state)
{
    const auto keys = TextKeys(state.range(0));
    for (auto _ : state)
    {
        std::unordered_map<std::string, const void*> map(15);
        for (const std::string& k : keys)
            map.emplace(k, nullptr);
        for (const std::string& k : keys)
            map.erase(k);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Lookups with separate key objects of equal content (as a parser produces).
void BM_CVelUnivHash_StringLookup(benchmark::State& state)
{
    const auto texts = TextKeys(state.range(0));
    const auto stored = StringKeys(texts);
    const auto probes = StringKeys(texts);
    StringMap map(15);
    // Each value is the address of the key's element in stored. That vector isn't changed
    // afterwards and is declared before the map, so the addresses stay valid for the map's
    // lifetime.
    for (const CVelString& k : stored)
        map.Add(k, &k);
    for (auto _ : state)
    {
        std::int64_t found = 0;
        // The comparison binds tighter than the addition, so found grows by one for each lookup
        // that returns HashDone.
        for (const CVelString& k : probes)
            found += map.Lookup(k) == HashDone;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_StdUnorderedMap_StringLookup(benchmark::State& state)
{
    const auto stored = TextKeys(state.range(0));
    const auto probes = TextKeys(state.range(0));
    std::unordered_map<std::string, const void*> map;
    for (const std::string& k : stored)
        map.emplace(k, &k);
    for (auto _ : state)
    {
        std::int64_t found = 0;
        for (const std::string& k : probes)
            found += map.find(k) != map.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
} // namespace

BENCHMARK(BM_CVelUnivHash_IntAddRemove)->Arg(100)->Arg(10000);
BENCHMARK(BM_StdUnorderedMap_IntAddRemove)->Arg(100)->Arg(10000);
BENCHMARK(BM_CVelUnivHash_IntLookup)->Arg(100)->Arg(10000);
BENCHMARK(BM_StdUnorderedMap_IntLookup)->Arg(100)->Arg(10000);
BENCHMARK(BM_CVelUnivHash_StringAddRemove)->Arg(100)->Arg(10000);
BENCHMARK(BM_StdUnorderedMap_StringAddRemove)->Arg(100)->Arg(10000);
BENCHMARK(BM_CVelUnivHash_StringLookup)->Arg(100)->Arg(10000);
BENCHMARK(BM_StdUnorderedMap_StringLookup)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
