#include "platform/interrupts.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler may touch: plain arrays and flags, nothing that allocates.
struct PendingFile {
    char path[PATH_MAX];
    volatile std::sig_atomic_t in_use;
};
PendingFile pending_files[8];

extern "C" void on_interrupt(int signal_number)
{
    for (const PendingFile& pending : pending_files)
        if (pending.in_use)
            ::unlink(pending.path);
    // SA_RESETHAND restored the default action; the signal is blocked while
    // this handler runs, so it ends the process as soon as the handler returns.
    ::raise(signal_number);
}

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : interrupt_signals)
        sigaddset(&set, signal_number);
    return set;
}

}  // namespace

void install_interrupt_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : interrupt_signals) {
        // Keep a signal that the caller asked us to ignore (nohup, say) ignored.
        struct sigaction old {};
        sigaction(signal_number, nullptr, &old);
        if (old.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

int remove_on_interrupt(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int slot = 0; slot < static_cast<int>(std::size(pending_files)); ++slot) {
        PendingFile& pending = pending_files[slot];
        if (pending.in_use)
            continue;
        std::memcpy(pending.path, path.c_str(), path.size() + 1);
        pending.in_use = 1;
        return slot;
    }
    return -1;
}

void forget_on_interrupt(int slot)
{
    if (slot >= 0 && slot < static_cast<int>(std::size(pending_files)))
        pending_files[slot].in_use = 0;
}

void hold_interrupts()
{
    const sigset_t set = interrupt_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts()
{
    const sigset_t set = interrupt_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kelbrin
