// The engine through its one header, in a program linked without the
// platform layer: the plain repair, the analysis and the guided repair of the
// bundled sample, all in memory. That it links at all says the engine makes
// no system call of its own.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelbrin {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes sample(const std::string& name)
{
    std::ifstream file(std::string(KELBRIN_SAMPLE_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Gives `bytes` in reads of at most `step` bytes.
class MemorySource : public ByteSource {
public:
    MemorySource(const Bytes& bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    ReadResult read(unsigned char* data, std::size_t capacity) override
    {
        const std::size_t size = std::min({capacity, step_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), size, data);
        at_ += size;
        return {size, 0};
    }

private:
    const Bytes& bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

class MemorySink : public ByteSink {
public:
    int write_all(const unsigned char* data, std::size_t size) override
    {
        bytes.insert(bytes.end(), data, data + size);
        return 0;
    }
    Bytes bytes;
};

TEST(EngineApi, RepairsTheSampleInMemory)
{
    const Bytes cooked = sample("tone-cooked.mp3");
    const Bytes original = sample("tone.mp3");
    ASSERT_FALSE(cooked.empty());
    MemorySource input(cooked, 1000);
    MemorySink output;
    const RepairResult result = repair_stream(input, output);
    EXPECT_EQ(result.failure, RepairFailure::none);
    EXPECT_EQ(result.bytes_read, cooked.size());
    EXPECT_EQ(result.drunk_spots, cooked.size() - original.size());
    EXPECT_TRUE(output.bytes == original);
}

TEST(EngineApi, AnalysesAndGuidesTheSampleInMemory)
{
    const Bytes cooked = sample("tone-cooked.mp3");
    MemorySource for_analysis(cooked, 4096);
    const Analysis analysis = analyze_stream(for_analysis);
    EXPECT_EQ(analysis.judgement.verdict, Verdict::cooked);
    EXPECT_EQ(analysis.drunk_spots, cooked.size() - sample("tone.mp3").size());

    // A blind-cooked file: the guided repair finds no frame short and gives
    // the plain repair's bytes.
    MemorySource for_guided(cooked, 4096);
    MemorySink output;
    guided::GuidedPlan plan;
    const RepairResult result = guided_copy(for_guided, output, {}, plan);
    EXPECT_EQ(result.failure, RepairFailure::none);
    EXPECT_TRUE(plan.mpeg);
    EXPECT_EQ(plan.frames_made_whole, 0u);
    EXPECT_TRUE(output.bytes == sample("tone.mp3"));
}

}  // namespace
}  // namespace kelbrin
