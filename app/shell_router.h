// The operations of window.morvekShell on the native side, apart from the transport that
// carries them: command calls go to the dispatcher, dialogs, the opener and window control
// to their interfaces. The window and the test host both route through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/json.h"
#include "app/services.h"

namespace morvek::app {

// Native dialogs. Each answers through its callback, later, on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // {multiple, directory, title, filters:[{name, extensions}]}: null, a path or paths.
  virtual void open(const Json& options, std::function<void(Json)> done) = 0;
  // {title, defaultPath, filters}: null or a path (see with_filter_extension).
  virtual void save(const Json& options, std::function<void(Json)> done) = 0;
  // message and {title, kind, okLabel, cancelLabel}: true when the first button was chosen.
  virtual void confirm(const std::string& message, const Json& options,
                       std::function<void(bool)> done) = 0;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void close() = 0;
  // The page's decision to close once it has received `launches` launches (the start-up
  // list and "cli" events): false, and nothing happens, when more were sent to it meanwhile;
  // they are on their way to the page, which runs them.
  virtual bool close_after_launches(size_t launches) = 0;
  virtual void focus() = 0;
  virtual void unminimize() = 0;
};

// One call as the page's transport carries it: {"op":"…","payload":…}.
struct ShellMessage {
  std::string op;
  Json payload;  // null when absent
};

// Reads a transport message; none when the text is not JSON, nests deeper than
// kMaxJsonDepth, or is not an object with a text "op".
std::optional<ShellMessage> read_shell_message(std::string_view text);

// The transport's reply: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_text(const CommandOutcome& outcome);

// True for http:, https:, mailto: and tel: addresses (scheme case ignored): the only ones
// the page may hand to the system.
bool is_openable_url(std::string_view url);

// A save dialog's choice with the first filter's first extension added when the chosen
// file name has no extension.
std::string with_filter_extension(const std::string& path, const Json& filters);

class ShellRouter {
 public:
  ShellRouter(Dispatcher& dispatcher, Dialogs& dialogs, Opener& opener, WindowControl& window)
      : dispatcher_(dispatcher), dialogs_(dialogs), opener_(opener), window_(window) {}

  // Carries out `op` ("invoke", "dialog.open", "dialog.save", "dialog.confirm",
  // "opener.url", "opener.reveal", "window.close", "window.focus", "window.unminimize")
  // and answers through `reply` exactly once, possibly later and from another thread.
  // Called on the main thread.
  void handle(std::string_view op, const Json& payload, Responder reply);

 private:
  Dispatcher& dispatcher_;
  Dialogs& dialogs_;
  Opener& opener_;
  WindowControl& window_;
};

}  // namespace morvek::app
