// Interrupts while a finished output is put in place: they wait for the
// end of it, then end the run as they would have, removing what is
// registered. Each case runs in a child process (a death test).
#include "platform/interrupts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kelbrin {
namespace {

namespace fs = std::filesystem;

fs::path scratch_file()
{
    std::random_device entropy;
    const fs::path path = fs::temp_directory_path() / ("kelbrin-interrupt-" + std::to_string(entropy()));
    std::ofstream(path) << "temporary";
    return path;
}

// Installs the handlers and registers `temporary` for removal; the
// directory returned stays open while it is registered.
Directory register_temporary(const fs::path& temporary)
{
    install_interrupt_handlers();
    Directory directory;
    open_directory(temporary.parent_path().string(), directory);
    remove_on_interrupt(directory, temporary.filename().string());
    return directory;
}

// Registers `temporary`, then raises each of `signals` (holding them back
// first when asked), saying on standard error how far it got.
void interrupt(const fs::path& temporary, bool hold, std::initializer_list<int> signals)
{
    const Directory directory = register_temporary(temporary);
    if (hold)
        hold_interrupts();
    for (const int signal_number : signals)
        std::raise(signal_number);
    std::fprintf(stderr, "still running\n");
    release_interrupts();
    std::fprintf(stderr, "after the release\n");
    std::exit(0);
}

TEST(Interrupts, WithoutHoldingTheRunEndsAtOnceAndTheTemporaryGoes)
{
    const fs::path temporary = scratch_file();
    EXPECT_EXIT(interrupt(temporary, false, {SIGTERM}), testing::KilledBySignal(SIGTERM), "^$");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(Interrupts, HeldOnesWaitForTheReleaseThenEndTheRun)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        const fs::path temporary = scratch_file();
        EXPECT_EXIT(interrupt(temporary, true, {signal_number, signal_number}), testing::KilledBySignal(signal_number),
                    "^still running\n$");
        EXPECT_FALSE(fs::exists(temporary));
    }
}

TEST(Interrupts, TheFirstOfTwoDifferentOnesEndsTheRun)
{
    const fs::path temporary = scratch_file();
    EXPECT_EXIT(interrupt(temporary, true, {SIGHUP, SIGTERM}), testing::KilledBySignal(SIGHUP), "^still running\n$");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(Interrupts, ABrokenPipeIsNotHeldBack)
{
    const fs::path temporary = scratch_file();
    EXPECT_EXIT(interrupt(temporary, true, {SIGPIPE}), testing::KilledBySignal(SIGPIPE), "^$");
    EXPECT_FALSE(fs::exists(temporary));
}

// Two outputs put in place side by side: the interrupt waits until both
// are reported.
void interrupt_with_two_holds(const fs::path& temporary)
{
    const Directory directory = register_temporary(temporary);
    hold_interrupts();
    hold_interrupts();
    std::raise(SIGTERM);
    release_interrupt_hold();
    std::fprintf(stderr, "one still held\n");
    release_interrupt_hold();
    std::fprintf(stderr, "after both\n");
    std::exit(0);
}

TEST(Interrupts, EachHoldMustBeReleasedBeforeOneEndsTheRun)
{
    const fs::path temporary = scratch_file();
    EXPECT_EXIT(interrupt_with_two_holds(temporary), testing::KilledBySignal(SIGTERM), "^one still held\n$");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(Interrupts, NothingHeldMeansTheReleaseChangesNothing)
{
    const fs::path temporary = scratch_file();
    EXPECT_EXIT(interrupt(temporary, true, {}), testing::ExitedWithCode(0), "^still running\nafter the release\n$");
    EXPECT_TRUE(fs::exists(temporary));
    fs::remove(temporary);
}

}  // namespace
}  // namespace kelbrin
