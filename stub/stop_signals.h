// Ending on request: SIGINT, SIGTERM and SIGHUP do not kill the self-extractor on the spot
// but ask it to stop, so that it ends through its cancelled path and removes what it was
// writing (the partial file, its copy of the archive).
#pragma once

namespace kordel {

// Installs the handlers, without SA_RESTART so that a wait for the terminal ends too.
void install_stop_handlers();

// True once one of the signals arrived. Async-signal-safe to set; read from any thread.
bool stop_requested();

}  // namespace kordel
