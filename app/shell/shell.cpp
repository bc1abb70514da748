/*
 * Hosts the application page in a GTK window holding a WebKit view, with pages, messages and
 * events passing through WebKit. A private scheme serves the embedded page files with security
 * headers. Script messages from the page go to a ShellRouter, and their answers return to the page
 * on the main thread. Events reach the page as JavaScript calls. One shared State holds the
 * window, the view, the loop and the callbacks: GTK and WebKit get a raw pointer to it, while
 * tasks posted to the loop hold a shared_ptr. The expected order of calls is construct,
 * open_window, optionally watch_launches, then run, which returns once the window is destroyed.
 */
#include "app/shell/shell.h"

#include <algorithm>
#include <cstdlib>

#include "app/shell/window_icon.h"
#include "platform/path_text.h"

namespace morvek::app {
namespace {

// The scheme name is used both to register the scheme and in kOrigin. The handler name must match
// the "::morvek" detail in the signal connected in open_window.
constexpr const char* kScheme = "morvek";
constexpr std::string_view kOrigin = "morvek://app/";
constexpr const char* kMessageHandler = "morvek";

// Runs `task` on the main thread: at once when called there, else from the main loop.
void post_to_main(std::function<void()> task) {
  // With a null context this targets the default main context: the task runs at once if the caller
  // owns that context, else from an idle source. The heap copy is deleted by the destroy notify in
  // either case.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string js_literal(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path web_data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG spec requires. For example, "/x" gives
  // "/x/morvek".
  if (data_home && *data_home == '/') return std::filesystem::path(data_home) / "morvek";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".local" / "share" /
         "morvek";
}

std::vector<std::string> dropped_paths(const char* const* uris) {
  std::vector<std::string> paths;
  for (; uris && *uris; ++uris) {
    // URIs that are not local files, such as http ones, give null and are skipped.
    char* file = g_filename_from_uri(*uris, nullptr, nullptr);
    if (!file) continue;
    paths.push_back(platform::to_valid_utf8(file));
    g_free(file);
  }
  return paths;
}

struct Shell::State {
  State(const AppConfig& c, std::atomic<bool>& flag) : config(c), cancel(flag) {}

  // config and cancel are references, so the objects passed to the Shell constructor must outlive
  // the State.
  const AppConfig& config;
  std::atomic<bool>& cancel;
  std::vector<const EmbeddedFile*> scripts;
  ShellRouter* router = nullptr;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<LaunchReception> reception;
  std::function<void(const Handover&)> on_launch;
  std::function<size_t()> launches_sent;
  // Set between the "enter" sent to the page and the matching "leave" or "drop".
  bool drag_inside = false;
  // Set while a close is queued, so further close calls add nothing until it has run.
  bool close_requested = false;

  void emit_now(std::string_view event, const Json& payload) {
    // Before open_window or after the window's destruction, events are dropped.
    if (!view) return;
    // The guard keeps events sent before the page has defined its handler from throwing.
    const std::string script = "window.__morvekEvent && window.__morvekEvent(" +
                               js_literal(Json(std::string(event))) + "," + js_literal(payload) +
                               ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

namespace {

using State = Shell::State;

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedFile> file;
  // Any address outside the origin ends as not found.
  if (uri.starts_with(kOrigin)) {
    std::string key = "/" + uri.substr(kOrigin.size());
    if (const size_t end = key.find_first_of("?#"); end != std::string::npos) key.resize(end);
    if (key == "/") key = "/index.html";
    file = serve_page_file(state->config, key, state->scripts);
  }
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no existe: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = file->body.size();
  // g_bytes_new copies the body, so the stream does not depend on `file` after this function
  // returns.
  GBytes* bytes = g_bytes_new(file->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              served_policy(state->config, state->scripts).c_str());
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request has taken what it needs, so the local references are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::optional<ShellMessage> message;
  // A non-string message leaves `message` empty and is answered as unreadable.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = read_shell_message(text);
    g_free(text);
  }
  JSCContext* js = jsc_value_get_context(value);
  // The context and the reply are referenced because `answer` may run later, from any thread. Both
  // are released after the reply is given on the main thread.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  auto answer = [js, reply](CommandOutcome outcome) {
    // reply_text is computed on the caller's thread; only the JavaScript value is built on the
    // main thread.
    post_to_main([js, reply, text = reply_text(outcome)] {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!message || !state->router) {
    answer(std::unexpected("mensaje ilegible"));
    return TRUE;
  }
  state->router->handle(message->op, message->payload, answer);
  // Returning TRUE tells WebKit that the reply will be given later, through `reply`.
  return TRUE;
}

// True for the page's own address, with or without a query or fragment: the only
// document the window shows. Its scripts, styles and images are loads, not navigations.
bool is_page_address(std::string_view uri, std::string_view page) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  return uri.size() == kOrigin.size() + page.size() && uri.starts_with(kOrigin) &&
         uri.ends_with(page);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Requests for new windows are refused; the page never opens another view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision kinds, such as responses, keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* state = static_cast<State*>(data);
  if (uri && is_page_address(uri, state->config.window.page)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Only drags offering "text/uri-list" are handled here; the others return FALSE and keep WebKit's
// own handling.
bool offers_files(GdkDragContext* drag) {
  for (GList* item = gdk_drag_context_list_targets(drag); item; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == gdk_atom_intern_static_string("text/uri-list")) {
      return true;
    }
  }
  return false;
}

Json drag_payload(const char* type, std::vector<std::string> paths = {}) {
  return Json{{"type", type}, {"paths", paths}};
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, int, int, guint time, gpointer data) {
  if (!offers_files(drag)) return FALSE;
  auto* state = static_cast<State*>(data);
  // "enter" goes out once per entry, while "over" goes out on every motion.
  if (!state->drag_inside) {
    state->drag_inside = true;
    state->emit_now("drag-drop", drag_payload("enter"));
  }
  state->emit_now("drag-drop", drag_payload("over"));
  // The drop is accepted as a copy, so the source keeps its files.
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer data) {
  auto* state = static_cast<State*>(data);
  // A "leave" goes out only after an "enter".
  if (!offers_files(drag) || !state->drag_inside) return;
  state->drag_inside = false;
  state->emit_now("drag-drop", drag_payload("leave"));
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, int, int, guint time, gpointer) {
  if (!offers_files(drag)) return FALSE;
  // This only asks for the data; the paths arrive in on_drag_data.
  gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* drag, int, int, GtkSelectionData* selection,
                  guint, guint time, gpointer data) {
  if (!offers_files(drag)) return;
  auto* state = static_cast<State*>(data);
  char** uris = gtk_selection_data_get_uris(selection);
  state->drag_inside = false;
  state->emit_now("drag-drop", drag_payload("drop", dropped_paths(uris)));
  g_strfreev(uris);
  // The drop is reported as a success, and the source is not asked to delete anything.
  gtk_drag_finish(drag, TRUE, FALSE, time);
  // The drop is the page's: the web view must not load the files itself.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The window has decided to close: no launch is taken from now on, so a later one opens
  // a window of its own instead of being handed to one that is going away.
  state->reception.reset();
  // The running commands stop at their next progress report; the window goes at once and
  // the program waits for them, bounded, after the loop (finish_after_close).
  state->cancel.store(true);
  // Returning FALSE lets GTK go on and destroy the window.
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->reception.reset();
  // With these pointers cleared, later emit, focus and unminimize calls do nothing.
  state->window = nullptr;
  state->view = nullptr;
  // Quitting the loop makes run return.
  if (state->loop) g_main_loop_quit(state->loop);
}

// The delete event a window manager's close button sends to `window`.
void send_delete(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free releases this reference. send_event marks the event as synthetic.
  event->any.window = GDK_WINDOW(g_object_ref(surface));
  event->any.send_event = TRUE;
  // The event is delivered like a window manager's close request, so on_delete runs first.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

GdkPixbuf* make_icon() {
  // The pixbuf borrows these pixels without copying them (no free function is given), so they must
  // live as long as the program. Each row of kIconSize RGBA pixels takes kIconSize * 4 bytes.
  static const auto pixels = window_icon_pixels();
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                  kIconSize * 4, nullptr, nullptr);
}

}  // namespace

Shell::Shell(const AppConfig& config, std::atomic<bool>& cancel)
    : state_(std::make_shared<State>(config, cancel)) {
  for (const EmbeddedFile& script : embedded_shell_scripts()) state_->scripts.push_back(&script);
  // The transport defines what the common script builds on, so it comes first.
  std::reverse(state_->scripts.begin(), state_->scripts.end());
  state_->loop = g_main_loop_new(nullptr, FALSE);

  const std::string data = web_data_folder().string();
  const std::string cache = (web_data_folder() / "cache").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  state_->context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // The scheme handler gets a raw State pointer. The Shell keeps State alive, and releases the
  // context only in its destructor.
  webkit_web_context_register_uri_scheme(state_->context, kScheme, serve_scheme_request,
                                         state_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state_->context);
  // Registering the scheme as secure lets the page count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
}

Shell::~Shell() {
  state_->reception.reset();
  // Destroying the window runs on_destroy. Draining pending events then runs or frees the tasks
  // still queued before the context is released.
  if (state_->window) gtk_widget_destroy(state_->window);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(state_->context);
  g_main_loop_unref(state_->loop);
}

void Shell::open_window(ShellRouter& router) {
  State& state = *state_;
  // The router is only referenced, so it must outlive the window.
  state.router = &router;
  const WindowConfig& config = state.config.window;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::morvek",
                   G_CALLBACK(on_script_message), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                        nullptr);
  // The view takes its own reference to the content manager, so the local one is dropped.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  state.view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  // Returning TRUE suppresses WebKit's context menu everywhere in the view.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*,
                                                        GdkEvent*, WebKitHitTestResult*,
                                                        gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  if (config.file_drops) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), &state);
  }

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  // Only the minimum size is set as a hint.
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), &state);
  gtk_container_add(GTK_CONTAINER(window), view);

  const std::string page = std::string(kOrigin) + std::string(config.page);
  webkit_web_view_load_uri(state.view, page.c_str());
  gtk_widget_show_all(state.window);
  gtk_window_present(window);
}

void Shell::watch_launches(InstanceServer server,
                           std::function<void(const Handover&)> on_launch,
                           std::function<size_t()> launches_sent) {
  // The raw pointer captured below is valid because the reception belongs to the State and is
  // reset before the State is destroyed.
  State* state = state_.get();
  state->on_launch = std::move(on_launch);
  state->launches_sent = std::move(launches_sent);
  // The reception belongs to the state and calls back only while it is open.
  state->reception = std::make_unique<LaunchReception>(
      std::move(server), [](std::function<void()> task) { post_to_main(std::move(task)); },
      [state](const Handover& launch) {
        state->on_launch(launch);
        // The launch is still handed over after the window is gone, but nothing is raised.
        if (!state->window) return;
        gtk_window_deiconify(GTK_WINDOW(state->window));
        gtk_window_present(GTK_WINDOW(state->window));
      });
}

void Shell::stop_watching_launches() { state_->reception.reset(); }

void Shell::run() {
  // Without a window, run returns at once; otherwise it blocks until on_destroy quits the loop.
  if (state_->window) g_main_loop_run(state_->loop);
}

void Shell::emit(std::string_view event, const Json& payload) {
  // The task holds copies of the State pointer and of the payload, so emit can be called from any
  // thread and the task can outlive the Shell.
  post_to_main([state = state_, name = std::string(event), payload] {
    state->emit_now(name, payload);
  });
}

void Shell::close() {
  // One request at a time, from the loop as gtk_window_close does it: that one keeps only
  // the last of several requests made together, and an earlier one then reaches a window
  // that is gone (two stop signals in one turn of the loop).
  if (!state_->window || state_->close_requested) return;
  state_->close_requested = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        // The flag is cleared before sending, so a close requested while the delete is handled can
        // queue a new one.
        state.close_requested = false;
        if (state.window) send_delete(state.window);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<State>(state_),
      +[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

bool Shell::close_after_launches(size_t launches) {
  // Launches are sent to the page only on this thread, so none can be sent between this
  // check and the end of the reception.
  if (state_->launches_sent && state_->launches_sent() != launches) return false;
  stop_watching_launches();
  close();
  return true;
}

void Shell::focus() {
  if (state_->window) gtk_window_present(GTK_WINDOW(state_->window));
}

void Shell::unminimize() {
  if (state_->window) gtk_window_deiconify(GTK_WINDOW(state_->window));
}

GtkWindow* Shell::window() const {
  // Returns null once the window is destroyed.
  return state_->window ? GTK_WINDOW(state_->window) : nullptr;
}

WebKitWebView* Shell::web_view() const { return state_->view; }

}  // namespace morvek::app
