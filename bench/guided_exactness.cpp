// How often the guided repair puts a lost CR back at its original byte.
// For each MPEG file named: its CR LF pairs are taken as lost (what careful
// cooking and the plain repair leave), the guided repair plans them back,
// and each restored CR is counted right or wrong by the layer of the frame
// it lies in (or the tag); per file, how many the plan decided and guessed.
// The plan alone: the music CRC's search, made as the output is written,
// is not part of it.
// Usage: guided_exactness FILE...
#include "guided/frame_chain.h"
#include "guided/guided_repair.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Tally {
    unsigned long lost = 0, restored = 0, right = 0, decided = 0, guessed = 0;
    void add(const Tally& other)
    {
        lost += other.lost;
        restored += other.restored;
        right += other.right;
        decided += other.decided;
        guessed += other.guessed;
    }
};

void print(const char* name, const Tally& t)
{
    std::printf("%-28s lost %5lu  restored %5lu  right %5lu (%.1f %%)", name, t.lost, t.restored, t.right,
                t.restored ? 100.0 * static_cast<double>(t.right) / static_cast<double>(t.restored) : 0.0);
    if (t.decided + t.guessed > 0)
        std::printf("  decided %lu, guessed %lu", t.decided, t.guessed);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Tally layer[4];  // [0]: tag
    for (int arg = 1; arg < argc; ++arg) {
        std::ifstream file(argv[arg], std::ios::binary);
        const Bytes original{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        Bytes lost;
        std::set<std::size_t> truth;  // LF positions in `lost` that had a CR
        for (std::size_t i = 0; i < original.size(); ++i) {
            if (original[i] == '\r' && i + 1 < original.size() && original[i + 1] == '\n') {
                truth.insert(lost.size());
                continue;
            }
            lost.push_back(original[i]);
        }
        const kelbrin::guided::GuidedPlan plan = kelbrin::guided::plan_guided_repair(lost);
        const kelbrin::guided::FrameChain chain = kelbrin::guided::walk_chain(lost);
        const auto layer_at = [&](std::size_t at) {
            const auto after = std::upper_bound(chain.frames.begin(), chain.frames.end(), at,
                                                [](std::size_t p, const auto& frame) { return p < frame.offset; });
            if (after == chain.frames.begin())
                return 0;
            const auto& frame = *(after - 1);
            return at < frame.offset + frame.held() ? frame.header.layer : 0;
        };
        Tally file_tally[4];
        for (const std::size_t at : truth)
            ++file_tally[layer_at(at)].lost;
        for (const std::size_t at : plan.restore_before) {
            Tally& t = file_tally[layer_at(at)];
            ++t.restored;
            t.right += truth.count(at);
        }
        Tally all;
        for (int l = 0; l < 4; ++l) {
            layer[l].add(file_tally[l]);
            all.add(file_tally[l]);
        }
        all.decided = plan.spots_decided;
        all.guessed = plan.spots_guessed;
        print(argv[arg], all);
    }
    print("all: tags", layer[0]);
    print("all: Layer II", layer[2]);
    print("all: Layer III", layer[3]);
    return 0;
}
