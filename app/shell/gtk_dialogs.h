// The native open, save and confirmation dialogs of the window, over GTK.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/shell_router.h"

namespace morvek::app {

// Main thread only. Every dialog is modal to the window and answers through its callback
// once, when the user closes it or when cancel_all closes it.
class GtkDialogs final : public Dialogs {
 public:
  // `parent` gives the window the dialogs belong to (may give null).
  explicit GtkDialogs(std::function<GtkWindow*()> parent);
  // Closes the dialogs still open without answering them: whoever waited is going away.
  // Must go before the window they belong to.
  ~GtkDialogs() override;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  void open(const Json& options, std::function<void(Json)> done) override;
  void save(const Json& options, std::function<void(Json)> done) override;
  void confirm(const std::string& message, const Json& options,
               std::function<void(bool)> done) override;

  // Closes every open dialog as if its user had cancelled it: open and save answer null,
  // confirm false, each at once; a choice the user makes afterwards cannot reach anyone.
  // A modal dialog holds the window's input grab, under which GTK drops the window's close
  // request: the window can only be closed after this.
  // May run inside a main loop GTK runs for a question of its own within a file chooser
  // (whether to replace a file): that question is declined, its loop returns once the
  // current event is handled, and the chooser is released only after that.
  void cancel_all();

  // One dialog on screen and whom it answers.
  struct Shown;

 private:
  void track(std::unique_ptr<Shown> shown);
  // Tracks the file chooser `dialog` (which answers `done`) and shows it, modal.
  void show_chooser(GtkFileChooserNative* dialog, bool multiple, std::function<void(Json)> done);
  // Takes `shown` out of the open ones, closes its dialog and answers `response`.
  void finish(Shown* shown, int response);
  static void on_response(GObject* dialog, int response, gpointer data);
  // Keeps the hidden file chooser `dialog` until no GTK code runs inside it any more.
  void release_later(GObject* dialog);
  static gboolean release_hidden(gpointer data);

  std::function<GtkWindow*()> parent_;
  std::vector<std::unique_ptr<Shown>> shown_;
  // Choosers hidden and answered, still referenced; released from the window's own loop.
  std::vector<GObject*> hidden_;
  guint release_source_ = 0;
};

}  // namespace morvek::app
