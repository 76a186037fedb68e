#pragma once

#include "platform/file_tree.h"

#include <string>

namespace kelbrin {

// An interrupt (Ctrl-C; on POSIX also SIGTERM, SIGHUP and every other signal
// that ends a process by default, sent by another process; on Windows also
// Ctrl-Break and closing the console) ends the run as it normally would,
// but first removes the temporary files registered below. On POSIX, SIGXFSZ
// is ignored so that a write past the file size limit fails with EFBIG and
// is reported like any other write error.
void install_interrupt_handlers();

// Registers a temporary file to remove when interrupted; a few can be
// registered at once. The returned slot forgets it again; -1 when every
// slot is taken (the file is then not removed on an interrupt).
// The directory stays open as long as the file is registered.
int remove_on_interrupt(const Directory& directory, const std::string& name);
void forget_on_interrupt(int slot);

// Holds interrupts back while a finished output is put in place and
// reported, so a run is either wholly done or leaves nothing. Each output
// holds them once; jobs side by side (-j) hold them together.
void hold_interrupts();
// Lets go of every hold.
void release_interrupts();
// Lets go of one output's hold; an interrupt that waits acts once none is left.
void release_interrupt_hold();
// Whether an interrupt came while they were held and waits for the release.
bool interrupt_waiting();

}  // namespace kelbrin
