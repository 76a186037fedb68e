// How often the guided repair puts a lost CR back at its original byte.
// For each MPEG file named: its CR LF pairs are taken as lost (what careful
// cooking and the plain repair leave), the guided repair plans them back,
// and each restored CR is counted right or wrong, decided or guessed, by
// the layer of the frame it lies in (or the tag).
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
    unsigned long decided_right = 0, decided_wrong = 0, guessed_right = 0, guessed_wrong = 0, lost = 0;
    void add(const Tally& other)
    {
        decided_right += other.decided_right;
        decided_wrong += other.decided_wrong;
        guessed_right += other.guessed_right;
        guessed_wrong += other.guessed_wrong;
        lost += other.lost;
    }
    unsigned long right() const { return decided_right + guessed_right; }
    unsigned long restored() const { return right() + decided_wrong + guessed_wrong; }
};

void print(const char* name, const Tally& t)
{
    std::printf("%-28s lost %5lu  restored %5lu  right %5lu (%.1f %%)  decided %lu right / %lu wrong  guessed %lu right / %lu wrong\n",
                name, t.lost, t.restored(), t.right(), t.restored() ? 100.0 * t.right() / t.restored() : 0.0,
                t.decided_right, t.decided_wrong, t.guessed_right, t.guessed_wrong);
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
        for (std::size_t i = 0; i < plan.restore_before.size(); ++i) {
            const std::size_t at = plan.restore_before[i];
            Tally& t = file_tally[layer_at(at)];
            const bool right = truth.count(at) > 0;
            (plan.guessed[i] ? (right ? t.guessed_right : t.guessed_wrong) : (right ? t.decided_right : t.decided_wrong))++;
        }
        Tally all;
        for (int l = 0; l < 4; ++l) {
            layer[l].add(file_tally[l]);
            all.add(file_tally[l]);
        }
        print(argv[arg], all);
    }
    print("all: tags", layer[0]);
    print("all: Layer II", layer[2]);
    print("all: Layer III", layer[3]);
    return 0;
}
