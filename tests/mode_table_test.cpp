// Every mode through the one per-file job: the same options mean the same
// in each (single, -t, -i, and '-' as INFILE, OUTFILE or both), on a file
// cooked blindly and one cooked carefully. A mode that drops an option (as
// -g was once lost through '-') shows up as a row that differs.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

enum class Mode { single, target_directory, in_place, from_standard_input, to_standard_output, pipe };
enum class Damage { cooked, cooked_carefully };

struct Row {
    Mode mode;
    Damage damage;
    bool guided;
    bool force;
    bool quiet;
};

std::string name_of(const Row& row)
{
    static const char* const modes[] = {"single", "target_directory", "in_place", "from_stdin", "to_stdout", "pipe"};
    return std::string(modes[static_cast<int>(row.mode)]) +
           (row.damage == Damage::cooked ? "_cooked" : "_careful") + (row.guided ? "_g" : "") +
           (row.force ? "_f" : "") + (row.quiet ? "_q" : "");
}

std::vector<Row> every_row()
{
    std::vector<Row> rows;
    for (const Mode mode : {Mode::single, Mode::target_directory, Mode::in_place, Mode::from_standard_input,
                            Mode::to_standard_output, Mode::pipe})
        for (const Damage damage : {Damage::cooked, Damage::cooked_carefully})
            for (const int options : {0, 1, 2, 3, 4, 5, 6, 7})
                rows.push_back({mode, damage, (options & 1) != 0, (options & 2) != 0, (options & 4) != 0});
    return rows;
}

// An MPEG file with a CR LF of its own: the plain repair of its careful
// cooking loses that CR, the guided repair keeps it.
std::string original()
{
    return read_file(fs::path(KELBRIN_FIXTURE_DIR) / "guided-pair-cbr.mp3");
}

std::string plain_repair(const std::string& bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out += bytes[i];
    return out;
}

class ModeTable : public testing::TestWithParam<Row> {};

TEST_P(ModeTable, OptionsMeanTheSameInEveryMode)
{
    const Row& row = GetParam();
    const std::string damaged = row.damage == Damage::cooked ? cooked(original()) : carefully_cooked(original());
    ScratchDir dir;
    write_file(dir / "in.mp3", damaged);
    fs::create_directory(dir / "fixed");
    const std::string old_output = "an older output";
    if (row.force) {
        write_file(dir / "out.mp3", old_output);
        write_file(dir / "fixed/in.mp3", old_output);
    }

    std::vector<std::string> args;
    for (const auto& [on, option] : {std::pair{row.guided, "-g"}, {row.force, "-f"}, {row.quiet, "-q"}})
        if (on)
            args.push_back(option);
    Launch launch{.cwd = dir.path()};
    switch (row.mode) {
    case Mode::single: args.insert(args.end(), {"in.mp3", "out.mp3"}); break;
    case Mode::target_directory: args.insert(args.end(), {"-t", "fixed", "in.mp3"}); break;
    case Mode::in_place: args.insert(args.end(), {"-i", "in.mp3"}); break;
    case Mode::from_standard_input: args.insert(args.end(), {"-", "out.mp3"}); break;
    case Mode::to_standard_output: args.insert(args.end(), {"in.mp3", "-"}); break;
    case Mode::pipe: args.insert(args.end(), {"-", "-"}); break;
    }
    if (row.mode == Mode::from_standard_input || row.mode == Mode::pipe)
        launch.standard_input = damaged;
    launch.args = args;
    const Outcome outcome = run_kelbrin(launch);

    // A file cooked carefully needs -g: without it no mode writes the plain
    // repair, which its verdict says is wrong (-f forces nothing of the
    // kind), and each says so with status 4. Only a pipe to a pipe has sent
    // it on before the verdict: it is told as an error.
    const bool in_place = row.mode == Mode::in_place;
    const bool careful = row.damage == Damage::cooked_carefully;
    const bool refused = careful && !row.guided;
    const bool to_standard_output = row.mode == Mode::to_standard_output || row.mode == Mode::pipe;
    const std::string nothing_new = row.force ? old_output : "";
    const std::string expected = !refused                    ? original()
                                 : in_place                  ? damaged
                                 : row.mode == Mode::pipe    ? plain_repair(damaged)
                                 : to_standard_output        ? ""
                                                             : nothing_new;
    auto written_at = [&](const fs::path& path) { return fs::exists(path) ? read_file(path) : std::string(); };
    const std::string written = to_standard_output ? outcome.out
                                : in_place         ? read_file(dir / "in.mp3")
                                : row.mode == Mode::target_directory ? written_at(dir / "fixed/in.mp3")
                                                                     : written_at(dir / "out.mp3");
    EXPECT_EQ(outcome.exit_status, refused ? 4 : 0) << outcome.err;
    EXPECT_TRUE(written == expected) << "the output differs";
    const std::string& talk = to_standard_output ? outcome.err : outcome.out;
    const bool guided_used = row.guided && (!in_place || careful);
    EXPECT_EQ(talk.find("Guided repair: ") != std::string::npos, guided_used && !row.quiet) << talk;
    if (refused && !in_place) {
        EXPECT_NE(outcome.err.find(": cooked carefully: "), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("kelbrin -g "), std::string::npos) << outcome.err;
        if (row.quiet && !to_standard_output) {
            EXPECT_EQ(outcome.out, "");
        }
        return;
    }
    EXPECT_EQ(talk.empty(), row.quiet) << talk;
    if (!to_standard_output) {
        EXPECT_EQ(outcome.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTable, testing::ValuesIn(every_row()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace kelbrin
