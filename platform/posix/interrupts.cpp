#include "platform/interrupts.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace kelbrin {

namespace {

// Every signal that someone else sends and whose default action ends the
// process (with or without a core dump): each would leave a named temporary
// file behind. Faults of the program itself (SIGSEGV and the like) are left
// to their default action and to the sanitizers' handlers. SIGXFSZ is
// ignored instead, below.
constexpr int interrupt_signals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGABRT,
    SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The real-time signals end the process too; their numbers are known only
// at run time.
template <typename Action>
void for_each_interrupt_signal(Action action)
{
    for (const int signal_number : interrupt_signals)
        action(signal_number);
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        action(signal_number);
#endif
}

// What the handler may touch: plain arrays and flags, nothing that allocates.
// Lock-free atomics: safe in a handler, and jobs on several threads (-j)
// claim slots and hold interrupts side by side.
static_assert(std::atomic<int>::is_always_lock_free);
struct PendingFile {
    int directory;
    char name[NAME_MAX + 1];
    std::atomic<int> in_use;  // 0 free, 1 claimed and being filled, 2 registered
};
PendingFile pending_files[64];

// While a finished output is put in place, an interrupt only leaves word of
// itself here and is acted on when that is done: a count of the outputs
// being put in place and not yet reported. Not a blocked signal mask: that
// would cost two system calls for every file of a batch.
std::atomic<int> holding{0};
volatile std::sig_atomic_t held_signal = 0;

struct sigaction handler_action;  // as installed

extern "C" void on_interrupt(int signal_number)
{
    // SIGPIPE comes only from our own writes to standard output or error,
    // and held back it would turn a reader that went away into an error
    // message.
    if (holding.load() > 0 && signal_number != SIGPIPE) {
        if (held_signal == 0)
            held_signal = signal_number;
        // SA_RESETHAND restored the default action: put the handler back so
        // that a second interrupt waits too.
        sigaction(signal_number, &handler_action, nullptr);
        return;
    }
    for (const PendingFile& pending : pending_files)
        if (pending.in_use.load() == 2)
            ::unlinkat(pending.directory, pending.name, 0);
    // SA_RESETHAND restored the default action; the signal is blocked while
    // this handler runs, so it ends the process as soon as the handler returns.
    ::raise(signal_number);
}

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    for_each_interrupt_signal([&](int signal_number) { sigaddset(&set, signal_number); });
    return set;
}

}  // namespace

void install_interrupt_handlers()
{
    handler_action = {};
    handler_action.sa_handler = on_interrupt;
    handler_action.sa_flags = SA_RESETHAND | SA_RESTART;
    // While one handler removes the files, the others wait.
    handler_action.sa_mask = interrupt_set();
    for_each_interrupt_signal([&](int signal_number) {
        // Keep a signal that the caller asked us to ignore (nohup, say) ignored.
        struct sigaction old {};
        if (sigaction(signal_number, &handler_action, &old) == 0 && old.sa_handler != SIG_DFL)
            sigaction(signal_number, &old, nullptr);
    });
    std::signal(SIGXFSZ, SIG_IGN);
}

int remove_on_interrupt(const Directory& directory, const std::string& name)
{
    if (name.size() > NAME_MAX)
        return -1;
    for (int slot = 0; slot < static_cast<int>(std::size(pending_files)); ++slot) {
        PendingFile& pending = pending_files[slot];
        int free = 0;
        if (!pending.in_use.compare_exchange_strong(free, 1))
            continue;
        pending.directory = static_cast<int>(directory.native());
        std::memcpy(pending.name, name.c_str(), name.size() + 1);
        pending.in_use.store(2);
        return slot;
    }
    return -1;
}

void forget_on_interrupt(int slot)
{
    if (slot >= 0 && slot < static_cast<int>(std::size(pending_files)))
        pending_files[slot].in_use.store(0);
}

void hold_interrupts()
{
    holding.fetch_add(1);
}

bool interrupt_waiting()
{
    return held_signal != 0;
}

namespace {

// The handler is in place again: it removes what is registered and ends
// the run as the interrupt would have.
void act_on_a_held_interrupt()
{
    if (const int signal_number = held_signal)
        ::raise(signal_number);
}

}  // namespace

void release_interrupts()
{
    holding.store(0);
    act_on_a_held_interrupt();
}

void release_interrupt_hold()
{
    int holds = holding.load();
    while (holds > 0 && !holding.compare_exchange_weak(holds, holds - 1)) {
    }
    if (holds <= 1)
        act_on_a_held_interrupt();
}

}  // namespace kelbrin
