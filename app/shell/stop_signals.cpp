#include "app/shell/stop_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <csignal>

namespace morvek::app {

StopSignals::StopSignals(WindowControl& window, GtkDialogs* dialogs)
    : window_(window), dialogs_(dialogs) {
  const std::array<int, 3> signals = {SIGTERM, SIGHUP, SIGINT};
  for (size_t i = 0; i < signals.size(); ++i) {
    sources_[i] = {this, signals[i], 0};
    sources_[i].id = g_unix_signal_add(signals[i], &StopSignals::on_signal, &sources_[i]);
  }
}

StopSignals::~StopSignals() {
  for (const Source& source : sources_) {
    if (source.id != 0) g_source_remove(source.id);
  }
  // Removing the sources gives the signals back their default action. Once one was taken
  // the program ends with its code: a later one (a second Ctrl+C, or one sent together
  // with the first) must not end it with another status while its last destructors run.
  if (signal_ != 0) {
    for (const Source& source : sources_) std::signal(source.signal, SIG_IGN);
  }
}

gboolean StopSignals::on_signal(gpointer data) {
  auto* source = static_cast<Source*>(data);
  StopSignals& self = *source->owner;
  if (self.signal_ == 0) self.signal_ = source->signal;
  // A modal dialog's grab would swallow the window's close request, and the dialog's
  // action could still run on a later click: it answers "cancelled" first.
  if (self.dialogs_) self.dialogs_->cancel_all();
  self.window_.close();
  return G_SOURCE_CONTINUE;
}

}  // namespace morvek::app
