// The filter alone, in memory: bytes per second of each kernel on buffers of
// one read's size. Every iteration first fills the buffer with the next of
// 16 different pieces (the filter works in place); "copy only" measures that
// by itself. Different pieces, because a branch predictor learns one piece
// met over and over, and a kernel that branches on the data would look
// faster here than on a file.
#include "kernels/kernel_set.h"
#include "repair/repair.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using DropPairs = std::size_t (*)(unsigned char*, std::size_t);
using Bytes = std::vector<unsigned char>;

constexpr std::size_t PIECES = 16;
constexpr std::size_t PIECE = kelbrin::REPAIR_CHUNK_SIZE;

Bytes typical()
{
    // Random bytes with every LF cooked: a pair about once per 256 bytes.
    std::mt19937 generator(1);
    Bytes bytes;
    while (bytes.size() < PIECES * PIECE) {
        const auto byte = static_cast<unsigned char>(generator());
        if (byte == '\n')
            bytes.push_back('\r');
        bytes.push_back(byte);
    }
    bytes.resize(PIECES * PIECE);
    return bytes;
}

Bytes dense()
{
    Bytes bytes;
    while (bytes.size() < PIECES * PIECE)
        bytes.insert(bytes.end(), {'a', 'b', '\r', '\n'});
    return bytes;
}

Bytes without_lf()
{
    Bytes bytes = typical();
    for (unsigned char& byte : bytes)
        if (byte == '\n')
            byte = ' ';
    return bytes;
}

// Fills the buffer with the next piece, then runs `kernel` on it unless
// there is none (the fill alone is measured).
void run(benchmark::State& state, const std::optional<DropPairs> kernel, Bytes (*make)())
{
    const Bytes source = make();
    Bytes work(PIECE);
    std::size_t piece = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), source.data() + piece * PIECE, PIECE);
        piece = (piece + 1) % PIECES;
        if (kernel)
            benchmark::DoNotOptimize((*kernel)(work.data(), work.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PIECE));
}

void filter(benchmark::State& state, const kelbrin::KernelSet* kernels, DropPairs kernel, Bytes (*make)())
{
    if (kernels && !kelbrin::cpu_runs(*kernels)) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    run(state, kernel, make);
}

void copy_only(benchmark::State& state)
{
    run(state, std::nullopt, typical);
}

// The reference loop, then the filter of every table of kernels, fastest last.
void register_filters(const char* name, const kelbrin::KernelSet* kernels, DropPairs kernel)
{
    const std::pair<const char*, Bytes (*)()> inputs[] = {{"typical", typical}, {"dense", dense}, {"no_lf", without_lf}};
    for (const auto& [input, make] : inputs)
        benchmark::RegisterBenchmark((std::string("filter/") + name + "_" + input).c_str(), filter, kernels, kernel,
                                     make);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("copy_only", copy_only);
    register_filters("reference", nullptr, kelbrin::drop_pairs_reference);
    const auto sets = kelbrin::kernel_sets();
    for (auto set = sets.rbegin(); set != sets.rend(); ++set)
        register_filters(set->name, &*set, set->drop_pairs);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
