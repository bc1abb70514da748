// The window of Morvek over WebKitGTK: one window built from the configuration, showing
// the embedded page from the "morvek" scheme under its content security policy, and the
// bridge that carries window.morvekShell calls to the router and events to the page.
// Everything here runs on the main thread unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_config.h"
#include "app/services.h"
#include "app/shell_router.h"
#include "app/single_instance.h"

namespace morvek::app {

// Where the web view keeps local storage between runs: $XDG_DATA_HOME/morvek, else
// ~/.local/share/morvek.
std::filesystem::path web_data_folder();

// The page's full paths from a drop's text/uri-list data; only local files count.
std::vector<std::string> dropped_paths(const char* const* uris);

class Shell final : public EventSink, public WindowControl {
 public:
  // gtk_init must have succeeded. `cancel` outlives the shell.
  Shell(const AppConfig& config, std::atomic<bool>& cancel);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window "main", centred, and starts loading the page; calls from the page
  // go to `router`, which must outlive the window.
  void open_window(ShellRouter& router);

  // Takes over `server` and hands each later launch that reaches it to `on_launch` on the
  // main thread, then restores and focuses the window; the launch is acknowledged in that
  // same step, never after the window decided to close. The launches are read on a thread of their own, so a slow sender never
  // holds up the window. `launches_sent` answers how many launches have been sent to the
  // page so far, in the start-up list and as "cli" events (see close_after_launches).
  void watch_launches(InstanceServer server, std::function<void(const Handover&)> on_launch,
                      std::function<size_t()> launches_sent);
  // Stops taking launches for good: the server closes, so every later launch becomes a
  // window of its own. Also done as soon as the window is asked to close. Idempotent.
  void stop_watching_launches();

  // Runs the event loop until the window has closed.
  void run();

  // Any thread.
  void emit(std::string_view event, const Json& payload) override;

  // Closing sets the cancel flag, so running commands stop and remove their partial
  // outputs, and closes the window at once; run() then returns (waiting for the commands
  // is finish_after_close's). The request goes to the window from the loop, as its close
  // button's does: calls made before it went make that one request.
  void close() override;
  // The page's own close: refused when more launches were sent to the page than the
  // `launches` it had received when it decided. Otherwise no launch is taken from here on
  // and the window closes as close() does.
  bool close_after_launches(size_t launches) override;
  void focus() override;
  void unminimize() override;

  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  // The window's state, shared with callbacks that may outlive a call.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvek::app
