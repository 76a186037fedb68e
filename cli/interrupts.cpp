#include "interrupts.h"

#include <csignal>
#include <cstring>
#include <climits>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

char pending_temp_path[PATH_MAX];
volatile std::sig_atomic_t has_pending_temp = 0;

extern "C" void on_interrupt(int signal_number)
{
    if (has_pending_temp)
        ::unlink(pending_temp_path);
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

void remove_on_interrupt(const char* path)
{
    has_pending_temp = 0;
    std::strncpy(pending_temp_path, path, sizeof pending_temp_path - 1);
    pending_temp_path[sizeof pending_temp_path - 1] = '\0';
    has_pending_temp = 1;
}

void forget_on_interrupt()
{
    has_pending_temp = 0;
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
