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

  // Hands each later launch that reaches `server` to `on_launch` on the main thread, then
  // restores and focuses the window. The launches are read on a thread of their own, so a
  // slow sender never holds up the window. `server` outlives the watch.
  void watch_launches(InstanceServer& server, std::function<void(const Handover&)> on_launch);
  // Stops taking launches (before `server` goes away). Idempotent.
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
