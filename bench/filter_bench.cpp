// The filter alone, in memory: bytes per second of each kernel on buffers of
// one read's size. Every iteration first fills the buffer with the next of
// 16 different pieces (the filter works in place); "copy only" measures that
// by itself. Different pieces, because a branch predictor learns one piece
// met over and over, and a kernel that branches on the data would look
// faster here than on a file.
#include "repair/drop_pairs.h"
#include "repair/repair.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

using kelbrin::Kernel;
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
void run(benchmark::State& state, const std::optional<Kernel> kernel, Bytes (*make)())
{
    const Bytes source = make();
    Bytes work(PIECE);
    std::size_t piece = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), source.data() + piece * PIECE, PIECE);
        piece = (piece + 1) % PIECES;
        if (kernel)
            benchmark::DoNotOptimize(kelbrin::drop_pairs_with(*kernel, work.data(), work.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PIECE));
}

void filter(benchmark::State& state, Kernel kernel, Bytes (*make)())
{
    if (!kelbrin::kernel_supported(kernel)) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    run(state, kernel, make);
}

void copy_only(benchmark::State& state)
{
    run(state, std::nullopt, typical);
}

}  // namespace

BENCHMARK(copy_only);
#define KELBRIN_FILTER_BENCHMARKS(kernel)                                          \
    BENCHMARK_CAPTURE(filter, kernel##_typical, Kernel::kernel, typical);          \
    BENCHMARK_CAPTURE(filter, kernel##_dense, Kernel::kernel, dense);              \
    BENCHMARK_CAPTURE(filter, kernel##_no_lf, Kernel::kernel, without_lf)
KELBRIN_FILTER_BENCHMARKS(reference);
KELBRIN_FILTER_BENCHMARKS(portable);
KELBRIN_FILTER_BENCHMARKS(sse2);
KELBRIN_FILTER_BENCHMARKS(avx2);
KELBRIN_FILTER_BENCHMARKS(avx512);

BENCHMARK_MAIN();
