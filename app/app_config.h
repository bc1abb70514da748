// The application's configuration: who it is, its one window, the page's content
// security policy and the page files compiled into the program.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/embedded_file.h"

namespace morvek::app {

struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title;
  int width = 780;
  int height = 640;
  int min_width = 600;
  int min_height = 480;
  bool centered = true;
  bool resizable = true;
  bool file_drops = true;  // files dragged onto the window go to the page with full paths
};

struct AppConfig {
  std::string_view product_name = "Morvek";
  std::string_view version = "0.1.2";
  std::string_view package_name = "zelvar-archivos";
  std::string_view package_description = "Zelvar de archivos ligero para Windows";
  // Names the single-instance socket.
  std::string_view identifier = "app.morvek.zelvar";
  std::string_view author = "Los autores de Morvek";
  WindowConfig window;
  // The policy before the shell adds the digests of the scripts it injects.
  std::string_view content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  // "/main.js", "/index.html", "/idiomas.js", "/styles.css", "/launches.js", "/settings.js",
  // in that order.
  std::span<const EmbeddedFile> page_files;
};

// The configuration with the embedded page files. Fails only when an embedded file does
// not decode.
std::expected<AppConfig, std::string> build_app_config();

// The compiled-in page files and the script every shell injects before its transport's.
std::span<const EmbeddedFile> embedded_page_files();
std::span<const EmbeddedFile> embedded_shell_scripts();  // "/shell_api.js", "/webkit_transport.js"

// A page file as served: its content type and body. The page ("/index.html") gets
// `scripts` as inline script elements at the start of its head, in order, before any
// script of its own. None for any key that is not a page file.
struct ServedFile {
  std::string content_type;
  std::string body;
};
std::optional<ServedFile> serve_page_file(const AppConfig& config, std::string_view key,
                                          std::span<const EmbeddedFile* const> scripts);

// The policy header: the configured policy and a script source with the digest of each
// injected script: "…; script-src 'self' 'sha256-…' 'sha256-…'".
std::string served_policy(const AppConfig& config, std::span<const EmbeddedFile* const> scripts);

}  // namespace morvek::app
