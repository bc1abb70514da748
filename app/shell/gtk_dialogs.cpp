#include "app/shell/gtk_dialogs.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/path_text.h"

namespace morvek::app {
namespace {

std::string text_option(const Json& options, const char* key, std::string fallback = {}) {
  if (!options.is_object()) return fallback;
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_option(const Json& options, const char* key) {
  if (!options.is_object()) return false;
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Filters as {name, extensions}; "*" matches everything. Extensions match in any case.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) {
    return;
  }
  for (const Json& spec : options["filters"]) {
    if (!spec.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(spec, "name").c_str());
    if (spec.contains("extensions") && spec["extensions"].is_array()) {
      for (const Json& extension : spec["extensions"]) {
        if (!extension.is_string()) continue;
        const std::string ext = extension.get<std::string>();
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        std::string pattern = "*.";
        for (char c : ext) {
          const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
          pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The chosen paths: null when none, else one path or, for a multiple choice, a list.
Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  Json paths = Json::array();
  for (GSList* item = files; item; item = item->next) {
    paths.push_back(platform::to_valid_utf8(static_cast<const char*>(item->data)));
  }
  g_slist_free_full(files, g_free);
  if (paths.empty()) return Json();
  return multiple ? paths : paths[0];
}

// Declines the questions GTK asks in a dialog of its own over a file chooser (whether to
// replace a file). GTK waits for them in a main loop of its own, inside the chooser's code;
// answered, that loop returns once the event being handled now is done, and the chooser's
// code goes on with the chooser still there.
void decline_chooser_questions() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) g_object_ref(item->data);
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    GtkWindow* over = gtk_window_get_transient_for(window);
    if (GTK_IS_DIALOG(window) && over && GTK_IS_FILE_CHOOSER_DIALOG(over) &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free_full(windows, g_object_unref);
}

}  // namespace

struct GtkDialogs::Shown {
  GtkDialogs* owner = nullptr;
  // A GtkFileChooserNative (which owns its own window) when `chooser`, else a
  // GtkMessageDialog.
  GObject* dialog = nullptr;
  bool chooser = false;
  bool multiple = false;
  std::function<void(Json)> chosen;     // open and save
  std::function<void(bool)> confirmed;  // confirm
};

GtkDialogs::GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

GtkDialogs::~GtkDialogs() {
  for (const auto& shown : shown_) {
    g_signal_handlers_disconnect_by_data(shown->dialog, shown.get());
    if (shown->chooser) {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(shown->dialog));
      g_object_unref(shown->dialog);
    } else {
      gtk_widget_destroy(GTK_WIDGET(shown->dialog));
    }
  }
  // The window's loop has ended, and with it every loop GTK ran inside a chooser.
  if (release_source_ != 0) g_source_remove(release_source_);
  for (GObject* dialog : hidden_) g_object_unref(dialog);
}

void GtkDialogs::track(std::unique_ptr<Shown> shown) {
  shown->owner = this;
  g_signal_connect(shown->dialog, "response", G_CALLBACK(on_response), shown.get());
  if (!shown->chooser) {
    // Gone with its parent window: answered as cancelled, and no longer ours to destroy.
    g_signal_connect(shown->dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
                       on_response(G_OBJECT(dialog), GTK_RESPONSE_CANCEL, data);
                     }),
                     shown.get());
  }
  shown_.push_back(std::move(shown));
}

void GtkDialogs::on_response(GObject*, int response, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  shown->owner->finish(shown, response);
}

void GtkDialogs::finish(Shown* target, int response) {
  const auto it = std::find_if(shown_.begin(), shown_.end(),
                               [target](const auto& shown) { return shown.get() == target; });
  if (it == shown_.end()) return;
  const std::unique_ptr<Shown> shown = std::move(*it);
  shown_.erase(it);
  // Whatever the dialog does from now on (a late click included) answers no one.
  g_signal_handlers_disconnect_by_data(shown->dialog, shown.get());
  if (shown->chooser) {
    Json chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      chosen = chosen_paths(GTK_FILE_CHOOSER(shown->dialog), shown->multiple);
    }
    // Hidden already when the user answered; hiding again does nothing. Hidden, it holds
    // the window's input grab no more.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(shown->dialog));
    release_later(shown->dialog);
    shown->chosen(std::move(chosen));
  } else {
    gtk_widget_destroy(GTK_WIDGET(shown->dialog));
    shown->confirmed(response == GTK_RESPONSE_ACCEPT);
  }
}

void GtkDialogs::release_later(GObject* dialog) {
  // Releasing a chooser destroys its window, and with it a question GTK still waits for
  // inside the chooser's code, which then goes on over freed widgets.
  hidden_.push_back(dialog);
  if (release_source_ == 0) release_source_ = g_idle_add(&GtkDialogs::release_hidden, this);
}

gboolean GtkDialogs::release_hidden(gpointer data) {
  auto* self = static_cast<GtkDialogs*>(data);
  self->release_source_ = 0;
  // Run from a loop nested in some handler: GTK code may still be on the way out of the
  // chooser, so they wait for the destructor, after the window's loop.
  if (g_main_depth() > 1) return G_SOURCE_REMOVE;
  for (GObject* dialog : std::exchange(self->hidden_, {})) g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

void GtkDialogs::show_chooser(GtkFileChooserNative* dialog, bool multiple,
                              std::function<void(Json)> done) {
  auto shown = std::make_unique<Shown>();
  shown->dialog = G_OBJECT(dialog);
  shown->chooser = true;
  shown->multiple = multiple;
  shown->chosen = std::move(done);
  track(std::move(shown));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDialogs::cancel_all() {
  decline_chooser_questions();
  while (!shown_.empty()) finish(shown_.back().get(), GTK_RESPONSE_CANCEL);
}

void GtkDialogs::open(const Json& options, std::function<void(Json)> done) {
  const bool directory = bool_option(options, "directory");
  const bool multiple = bool_option(options, "multiple");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      text_option(options, "title").c_str(), parent_(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (!directory) add_filters(GTK_FILE_CHOOSER(dialog), options);
  show_chooser(dialog, multiple, std::move(done));
}

void GtkDialogs::save(const Json& options, std::function<void(Json)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(text_option(options, "title").c_str(), parent_(),
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string start = text_option(options, "defaultPath");
  if (!start.empty()) {
    const std::filesystem::path path(start);
    if (const auto folder = platform::parent_folder(path); folder && !folder->empty()) {
      gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    }
    if (const auto name = platform::file_name(path)) {
      gtk_file_chooser_set_current_name(chooser, name->c_str());
    }
  }
  add_filters(chooser, options);
  show_chooser(dialog, false, std::move(done));
}

void GtkDialogs::confirm(const std::string& message, const Json& options,
                         std::function<void(bool)> done) {
  const bool warning = text_option(options, "kind") == "warning";
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_option(options, "title").c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "cancelLabel", "Cancelar").c_str(),
                        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "okLabel", "Aceptar").c_str(),
                        GTK_RESPONSE_ACCEPT);
  auto shown = std::make_unique<Shown>();
  shown->dialog = G_OBJECT(dialog);
  shown->confirmed = std::move(done);
  track(std::move(shown));
  gtk_widget_show(dialog);
}

}  // namespace morvek::app
