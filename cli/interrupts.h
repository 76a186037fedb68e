#pragma once

namespace kelbrin {

// SIGINT, SIGTERM and SIGHUP end the run as they normally would, but first
// remove the named temporary file registered below, if any. SIGXFSZ is
// ignored so that a write past the file size limit fails with EFBIG and is
// reported like any other write error.
void install_interrupt_handlers();

// The named temporary file to remove when interrupted (one at a time).
void remove_on_interrupt(const char* path);
void forget_on_interrupt();

// Holds SIGINT, SIGTERM and SIGHUP back while a finished output is put in
// place and reported, so a run is either wholly done or leaves nothing.
void hold_interrupts();
void release_interrupts();

}  // namespace kelbrin
