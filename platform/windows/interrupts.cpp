#include "platform/interrupts.h"

#include "platform/windows/wide.h"

#include <mutex>

namespace kelbrin {

namespace {

// The console's events arrive on a thread of their own, so a lock is enough
// to keep them from the main thread's changes.
std::mutex state_lock;
std::wstring pending_files[64];
bool slot_in_use[64] = {};
int holds = 0;  // outputs being put in place and not yet reported
bool waiting = false;

BOOL WINAPI on_console_event(DWORD)
{
    // Ctrl-C, Ctrl-Break, the console closed, logoff, shutdown: all end the
    // run, but not while a finished output is being put in place.
    for (;;) {
        state_lock.lock();
        if (holds == 0)
            break;
        waiting = true;
        state_lock.unlock();
        Sleep(10);
    }
    for (int slot = 0; slot < 64; ++slot)
        if (slot_in_use[slot])
            DeleteFileW(pending_files[slot].c_str());
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void install_interrupt_handlers()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int remove_on_interrupt(const Directory& directory, const std::string& name)
{
    std::wstring wide = to_wide(directory.path() + "\\" + name);
    const std::lock_guard lock(state_lock);
    for (int slot = 0; slot < 64; ++slot) {
        if (!slot_in_use[slot]) {
            pending_files[slot] = std::move(wide);
            slot_in_use[slot] = true;
            return slot;
        }
    }
    return -1;
}

void forget_on_interrupt(int slot)
{
    const std::lock_guard lock(state_lock);
    if (slot >= 0 && slot < 64)
        slot_in_use[slot] = false;
}

void hold_interrupts()
{
    const std::lock_guard lock(state_lock);
    ++holds;
}

bool interrupt_waiting()
{
    const std::lock_guard lock(state_lock);
    return waiting;
}

void release_interrupts()
{
    const std::lock_guard lock(state_lock);
    holds = 0;
}

void release_interrupt_hold()
{
    const std::lock_guard lock(state_lock);
    if (holds > 0)
        --holds;
}

}  // namespace kelbrin
