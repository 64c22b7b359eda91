// String copy, hash and equality beside std::string doing the same work.
#include "base/CVelString.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace
{
// Repeats the alphabet, so the character at index 27 is 'b'. Only lower-case letters occur, which
// the unequal comparisons below depend on.
std::string Text(std::int64_t n)
{
    std::string s(static_cast<std::size_t>(n), 'x');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

void BM_CVelString_Copy(benchmark::State& state)
{
    const std::string text = Text(state.range(0));
    const CVelString s(text.data(), state.range(0));
    for (auto _ : state)
    {
        // The copy dies at the end of each iteration, so its destruction is part of the time.
        CVelString copy = s;
        benchmark::DoNotOptimize(copy);
    }
}
void BM_StdString_Copy(benchmark::State& state)
{
    const std::string s = Text(state.range(0));
    for (auto _ : state)
    {
        std::string copy = s;
        benchmark::DoNotOptimize(copy);
    }
}

// The source is a std::string and no other CVelString of this function is alive in the loop. That
// is what sets it apart from the resident variant below.
void BM_CVelString_FromBytes(benchmark::State& state)
{
    const std::string text = Text(state.range(0));
    for (auto _ : state)
    {
        CVelString s(text.data(), state.range(0));
        benchmark::DoNotOptimize(s);
    }
}
void BM_StdString_FromBytes(benchmark::State& state)
{
    const std::string text = Text(state.range(0));
    for (auto _ : state)
    {
        std::string s(text.data(), static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(s);
    }
}

// The same while another string keeps the record pool from emptying, as the
// server's catalogue does for the whole run.
void BM_CVelString_FromBytesResident(benchmark::State& state)
{
    // Never read: it only has to stay alive until the loop is over, so it is declared ahead of it.
    const CVelString resident("resident");
    const std::string text = Text(state.range(0));
    for (auto _ : state)
    {
        CVelString s(text.data(), state.range(0));
        benchmark::DoNotOptimize(s);
    }
}

// Hash of fresh content: the cache cannot help.
void BM_CVelString_HashCold(benchmark::State& state)
{
    const std::string text = Text(state.range(0));
    // Built once outside the loop, so the iterations measure rewriting and hashing but not
    // creating the string.
    CVelString s(text.data(), state.range(0));
    for (auto _ : state)
    {
        s.Assign(text.data(), state.range(0)); // rewrites in place, clears the cache
        benchmark::DoNotOptimize(s.Hash());
    }
}
void BM_StdString_HashCold(benchmark::State& state)
{
    const std::string text = Text(state.range(0));
    std::string s = text;
    for (auto _ : state)
    {
        // Matches the Assign in the CVelString version, so both results include copying the bytes
        // in. The length doesn't change, so the existing buffer is large enough.
        s.assign(text.data(), text.size());
        benchmark::DoNotOptimize(std::hash<std::string>{}(s));
    }
}

// Hash of the same string again: the record's cache against hashing anew.
void BM_CVelString_HashRepeated(benchmark::State& state)
{
    // Only the first call can find the hash not yet computed; over many iterations its cost
    // vanishes in the average.
    const std::string text = Text(state.range(0));
    const CVelString s(text.data(), state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(s.Hash());
}
void BM_StdString_HashRepeated(benchmark::State& state)
{
    const std::string s = Text(state.range(0));
    // A std::string has no place to keep its hash, so each call reads all the bytes and the time
    // grows with the length.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::hash<std::string>{}(s));
}

// Equal content in two records.
void BM_CVelString_EqualSame(benchmark::State& state)
{
    const std::string text = Text(state.range(0));
    // Both are built from bytes instead of one being copied from the other, which is what puts the
    // content in two records. Hash is not called on either here.
    const CVelString a(text.data(), state.range(0)), b(text.data(), state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
void BM_StdString_EqualSame(benchmark::State& state)
{
    const std::string a = Text(state.range(0)), b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}

// Same length, different last byte, hashes cached (as map keys have them).
void BM_CVelString_EqualDiffer(benchmark::State& state)
{
    std::string text = Text(state.range(0));
    const CVelString a(text.data(), state.range(0));
    // Must come after a is built and before b. Text never produces '#', so the strings are sure to
    // differ: at length 64 the last character changes from 'l' to '#'. The text must not be empty,
    // as back() needs a character.
    text.back() = '#';
    const CVelString b(text.data(), state.range(0));
    // Called for their effect on the cache only; the results are dropped.
    a.Hash();
    b.Hash();
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
void BM_StdString_EqualDiffer(benchmark::State& state)
{
    const std::string a = Text(state.range(0));
    std::string b = a;
    // Changes only b, since copying a std::string gave it bytes of its own.
    b.back() = '#';
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}

// Each iteration starts from an empty string and reaches 7000 bytes in 1000 steps of 7, so the
// time is that of growing as well as of copying.
void BM_CVelString_Append(benchmark::State& state)
{
    for (auto _ : state)
    {
        CVelString s;
        for (int i = 0; i < 1000; ++i)
            s.Append("abcdefg", 7);
        benchmark::DoNotOptimize(s);
    }
}
void BM_StdString_Append(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s.append("abcdefg", 7);
        benchmark::DoNotOptimize(s);
    }
}
} // namespace

// In the common standard libraries 8 characters fit inside the std::string object, while 64 and
// 1024 need heap memory, so the sizes cover both cases.
BENCHMARK(BM_CVelString_Copy)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdString_Copy)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_FromBytes)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdString_FromBytes)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_FromBytesResident)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_HashCold)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdString_HashCold)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_HashRepeated)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdString_HashRepeated)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_EqualSame)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdString_EqualSame)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_EqualDiffer)->Arg(64)->Arg(1024);
BENCHMARK(BM_StdString_EqualDiffer)->Arg(64)->Arg(1024);
BENCHMARK(BM_CVelString_Append);
BENCHMARK(BM_StdString_Append);

BENCHMARK_MAIN();
