/*
 * Opens files, web addresses and file-manager views through GIO, and reports each failure as text
 * inside std::expected. Paths become file URIs and go to the desktop's default handler.
 * reveal_item first asks the file manager over the session D-Bus to select the item, and opens the
 * item's folder when that call fails.
 */
#include "app/shell/desktop_opener.h"

#include <gio/gio.h>

#include "platform/path_text.h"

namespace morvek::app {
namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  // GIO can fail without setting an error, so a fixed message is returned in that case.
  std::string text = error ? error->message : "no se pudo abrir";
  g_clear_error(&error);
  return std::unexpected(text);
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return text;
}

bool show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // ShowItems takes a null-terminated URI array, which "^as" reads, and a startup id, passed here
  // as empty.
  const char* uris[] = {uri.c_str(), nullptr};
  // The call waits at most 3000 ms; a missing service or a timeout returns false, so the caller
  // can fall back.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::expected<void, std::string> DesktopOpener::open_path(const std::filesystem::path& path) {
  return launch_uri(file_uri(path).c_str());
}

std::expected<void, std::string> DesktopOpener::open_url(std::string_view url) {
  return launch_uri(std::string(url).c_str());
}

std::expected<void, std::string> DesktopOpener::reveal_item(const std::filesystem::path& path) {
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    return std::unexpected("No se encontró: " + platform::path_text(path));
  }
  if (show_in_file_manager(file_uri(path))) return {};
  const auto folder = platform::parent_folder(path);
  // When no parent folder can be derived, the path itself is opened.
  return launch_uri(file_uri(folder ? *folder : path).c_str());
}

}  // namespace morvek::app
