// The native open, save and confirmation dialogs of the window, over GTK.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/shell_router.h"

namespace morvek::app {

class GtkDialogs final : public Dialogs {
 public:
  // `parent` gives the window the dialogs belong to (may give null).
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void open(const Json& options, std::function<void(Json)> done) override;
  void save(const Json& options, std::function<void(Json)> done) override;
  void confirm(const std::string& message, const Json& options,
               std::function<void(bool)> done) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace morvek::app
