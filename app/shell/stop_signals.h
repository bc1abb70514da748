// Ending on request: SIGTERM, SIGHUP and SIGINT (logout, shutdown, Ctrl+C in a terminal)
// close the window as its close button does, so the running command is cancelled and the
// program ends through finish_after_close, which removes what was still being written. An
// open dialog does not hold the program up: it is cancelled first, so its action never runs.
#pragma once

#include <glib.h>

#include <array>

#include "app/shell/gtk_dialogs.h"
#include "app/shell_router.h"

namespace morvek::app {

class StopSignals {
 public:
  // Takes the three signals from now on; they are handled in the default main loop
  // (g_unix_signal_add), never inside a signal handler. On a signal every dialog of
  // `dialogs` (when given) is cancelled, then `window` is closed. Both outlive this. Main
  // thread.
  explicit StopSignals(WindowControl& window, GtkDialogs* dialogs = nullptr);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // 128 + the number of the first signal that arrived, as a shell reports a program ended
  // by it; 0 when none did.
  int exit_code() const { return signal_ == 0 ? 0 : 128 + signal_; }

 private:
  static gboolean on_signal(gpointer data);

  struct Source {
    StopSignals* owner = nullptr;
    int signal = 0;
    guint id = 0;
  };
  WindowControl& window_;
  GtkDialogs* dialogs_;
  std::array<Source, 3> sources_;
  int signal_ = 0;
};

}  // namespace morvek::app
