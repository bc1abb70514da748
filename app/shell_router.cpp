/*
 * Turns transport text into a ShellMessage, sends each op to the dispatcher, the dialogs, the
 * opener or the window, and formats every CommandOutcome back into the transport's JSON reply. The
 * free helpers keep the page to safe URL schemes and complete a save dialog's path.
 */
#include "app/shell_router.h"

#include <array>

#include "platform/path_text.h"

namespace morvek::app {
namespace {

// Yields an empty string for a non-object payload, a missing key or a non-text value, so callers
// pass on "" instead of failing on the payload's type.
std::string text_field(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Success carries a null value, so reply_text gives {"ok":true,"value":null}.
CommandOutcome done_or_error(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return Json();
}

}  // namespace

std::optional<ShellMessage> read_shell_message(std::string_view text) {
  Json message = parse_json(text);
  if (!message.is_object()) return std::nullopt;  // discarded values included
  auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return std::nullopt;
  ShellMessage read{op->get<std::string>(), Json()};
  // Without "payload" the field stays null, as the test's bare message shows.
  if (auto payload = message.find("payload"); payload != message.end()) {
    read.payload = std::move(*payload);
  }
  return read;
}

std::string reply_text(const CommandOutcome& outcome) {
  if (outcome) return dump_compact(Json{{"ok", true}, {"value", *outcome}});
  return dump_compact(Json{{"ok", false}, {"error", outcome.error()}});
}

bool is_openable_url(std::string_view url) {
  const std::string lower = platform::ascii_lower(url.substr(0, 8));
  constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "mailto:", "tel:"};
  for (std::string_view scheme : kSchemes) {
    if (lower.starts_with(scheme)) return true;
  }
  return false;
}

std::string with_filter_extension(const std::string& path, const Json& filters) {
  // Only the first filter's first extension counts; any other shape leaves the path as chosen.
  if (!filters.is_array() || filters.empty() || !filters[0].is_object()) return path;
  const auto extensions = filters[0].find("extensions");
  if (extensions == filters[0].end() || !extensions->is_array() || extensions->empty() ||
      !(*extensions)[0].is_string()) {
    return path;
  }
  const std::string extension = (*extensions)[0].get<std::string>();
  // "*" stands for a filter that takes every file, so there is nothing to add.
  if (extension.empty() || extension == "*") return path;
  const auto name = platform::file_name(path);
  // Searching from index 1 ignores a leading dot, so "/x/.profile" still gets ".exe"; only the
  // file name is searched, so a dotted directory ("/x.d/datos") does not count.
  if (!name || name->string().find('.', 1) != std::string::npos) return path;
  return path + "." + extension;
}

void ShellRouter::handle(std::string_view op, const Json& payload, Responder reply) {
  if (op == "invoke") {
    const std::string command = text_field(payload, "command");
    // Missing args reach the dispatcher as null.
    const Json args = payload.is_object() && payload.contains("args") ? payload["args"] : Json();
    if (!dispatcher_.dispatch_command(command, args, reply)) {
      // The dispatcher did not take the command, so the single reply is sent here instead.
      reply(std::unexpected(unknown_command_error(command)));
    }
  } else if (op == "dialog.open") {
    dialogs_.open(payload, [reply](Json chosen) { reply(std::move(chosen)); });
  } else if (op == "dialog.save") {
    // The dialog answers later, so the callback keeps its own copy of the filters.
    const Json filters = payload.is_object() ? payload.value("filters", Json()) : Json();
    dialogs_.save(payload, [reply, filters](Json chosen) {
      // A null choice (the dialog cancelled) passes through unchanged.
      if (chosen.is_string()) chosen = with_filter_extension(chosen.get<std::string>(), filters);
      reply(std::move(chosen));
    });
  } else if (op == "dialog.confirm") {
    dialogs_.confirm(text_field(payload, "message"), payload,
                     [reply](bool first) { reply(Json(first)); });
  } else if (op == "opener.url") {
    const std::string url = text_field(payload, "url");
    // Checked before the opener, so a refused scheme never reaches the system.
    if (!is_openable_url(url)) {
      reply(std::unexpected("Solo se pueden abrir direcciones web, de correo o de teléfono"));
      return;
    }
    reply(done_or_error(opener_.open_url(url)));
  } else if (op == "opener.reveal") {
    reply(done_or_error(opener_.reveal_item(text_field(payload, "path"))));
  } else if (op == "window.close") {
    // The default iterator is only a placeholder; the test below reads it only when the payload is
    // an object.
    const auto launches = payload.is_object() ? payload.find("launches") : Json::const_iterator();
    // Only an unsigned count counts: -1 or "2" fall through to a plain close.
    if (payload.is_object() && launches != payload.end() && launches->is_number_unsigned()) {
      reply(Json(window_.close_after_launches(launches->get<size_t>())));
      return;
    }
    // The reply is issued before the window begins to close.
    reply(Json());
    window_.close();
  } else if (op == "window.focus") {
    window_.focus();
    reply(Json());
  } else if (op == "window.unminimize") {
    window_.unminimize();
    reply(Json());
  } else {
    // An unknown op still gets its one reply, naming the op.
    reply(std::unexpected("operación desconocida: " + std::string(op)));
  }
}

}  // namespace morvek::app
