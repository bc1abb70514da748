// Ending on request: SIGINT, SIGTERM and SIGHUP do not kill the self-extractor on the spot
// but ask it to stop, so that it ends through its cancelled path and removes what it was
// writing (the partial file, its copy of the archive).
#pragma once

namespace kordel {

// Installs the handlers, without SA_RESTART so that a wait for the terminal ends too.
// SIGPIPE is ignored: a write to a pipe whose reader went away fails with EPIPE instead of
// killing the program silently, and ends the run as a failure.
void install_stop_handlers();

// True once one of the signals arrived. Async-signal-safe to set; read from any thread.
bool stop_requested();

}  // namespace kordel
