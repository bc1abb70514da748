/*
 * Turns a launch's arguments into a StartupRequest, joins its relative paths to the launch folder
 * and writes it as JSON. Startup holds requests under one mutex: before take() they are queued,
 * afterwards deliver and deliver_plain hand them to `emit` while still holding the lock.
 * on_second_instance parses a later launch and routes it through that queue as a "cli" or
 * "cli-plain" event.
 */
#include "app/startup_request.h"

#include <array>

#include "core/common/format.h"

namespace morvek::app {
namespace {

// Matching is exact and case-sensitive, so the order here never changes which action a flag picks.
constexpr std::array<std::string_view, 6> kActions = {
    "open", "compress", "compress-zip", "compress-7z", "extract-here", "extract-to",
};

// The caller has already checked the "--" prefix, so only the length and the text after it are
// compared: "--open" is 6 = 4 + 2 long and ends in "open". The view returned points into kActions,
// so it outlives the argument it came from.
std::optional<std::string_view> action_of_flag(std::string_view flag) {
  for (std::string_view action : kActions) {
    if (flag.size() == action.size() + 2 && flag.substr(2) == action) return action;
  }
  return std::nullopt;
}

// Quotes go before separators, so "/datos/\"" loses its quote and then its slash, giving "/datos".
// An argument made only of quotes ends empty, and the caller drops it.
std::string clean_path(std::string_view arg) {
  while (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
  while (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
  // The root "/" keeps its separator, as a drive root keeps its backslash on Windows.
  while (arg.size() > 1 && arg.back() == '/') arg.remove_suffix(1);
  return std::string(arg);
}

}  // namespace

std::optional<StartupRequest> parse_startup_args(std::span<const std::string> args) {
  std::optional<std::string_view> action;
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    // Unknown flags such as "--verbose" or a bare "--" fall through to `continue` and are never
    // taken as paths.
    if (arg.starts_with("--")) {
      if (auto flag_action = action_of_flag(arg)) action = flag_action;
      continue;
    }
    std::string path = clean_path(arg);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  // An action flag with no path still yields no request.
  if (paths.empty()) return std::nullopt;
  if (!action) {
    // Only a single path is checked with detect_format; two archives still default to "compress".
    const bool one_archive =
        paths.size() == 1 && detect_format(std::filesystem::path(paths.front())).has_value();
    action = one_archive ? "open" : "compress";
  }
  return StartupRequest{std::string(*action), std::move(paths)};
}

StartupRequest resolve_against(StartupRequest request,
                               const std::filesystem::path& working_folder) {
  for (std::string& path : request.paths) {
    const std::filesystem::path given(path);
    // An empty working folder leaves relative paths relative.
    if (given.is_relative() && !working_folder.empty()) path = (working_folder / given).string();
  }
  return request;
}

Json to_json(const StartupRequest& request) {
  Json paths = Json::array();
  for (const std::string& path : request.paths) paths.push_back(path);
  return Json{{"action", request.action}, {"paths", std::move(paths)}};
}

// received_ starts at 1 with an initial request and at 0 without one.
Startup::Startup(std::optional<StartupRequest> initial) {
  if (initial) queued_.push_back(std::move(*initial));
  received_ = queued_.size();
}

size_t Startup::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// emit runs while mutex_ is held, which serialises it with take(); emit must not call back into
// this Startup, since std::mutex is not recursive.
void Startup::deliver(StartupRequest request,
                      const std::function<void(const StartupRequest&)>& emit) {
  std::lock_guard lock(mutex_);
  ++received_;
  if (taken_.load()) {
    emit(request);
  } else {
    queued_.push_back(std::move(request));
  }
}

// Before take(), a plain launch is neither counted nor emitted.
void Startup::deliver_plain(const std::function<void()>& emit) {
  std::lock_guard lock(mutex_);
  if (!taken_.load()) return;
  ++received_;
  emit();
}

std::vector<StartupRequest> Startup::take() {
  std::lock_guard lock(mutex_);
  // taken_ is atomic so taken() can read it without the lock; it is only written here, under the
  // lock.
  taken_.store(true);
  return std::exchange(queued_, {});
}

void on_second_instance(std::span<const std::string> args,
                        const std::filesystem::path& working_folder, Startup& startup,
                        EventSink& events) {
  // The first argument is the program path, so subspan(1) skips it; an empty list gives no request
  // and is treated as a plain launch.
  auto request = args.empty() ? std::nullopt : parse_startup_args(args.subspan(1));
  if (!request) {
    startup.deliver_plain([&events] { events.emit("cli-plain", Json(nullptr)); });
    return;
  }
  startup.deliver(resolve_against(std::move(*request), working_folder),
                  [&events](const StartupRequest& r) { events.emit("cli", to_json(r)); });
}

}  // namespace morvek::app
