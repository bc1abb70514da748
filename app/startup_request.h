// What a launch of Morvek asks for: an action and the paths it names, parsed from one
// command line, and the queue that holds such requests until the page takes them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/services.h"

namespace morvek::app {

// One request to act on paths. `action` is one of the action flags without its dashes
// ("open", "compress", "compress-zip", "compress-7z", "extract-here", "extract-to");
// `paths` is never empty.
struct StartupRequest {
  std::string action;
  std::vector<std::string> paths;

  friend bool operator==(const StartupRequest&, const StartupRequest&) = default;
};

// Parses a command line without the program path. Arguments that begin with "--" are
// flags: an exact action flag sets the action (the last one wins), any other is ignored.
// Every other argument is a path: double quotes at its start and end are removed, then
// trailing '/' separators as long as more than the root remains; an empty result is
// dropped. No path gives no request. Without an action flag one path names "open" when
// its file name announces an archive format, else "compress"; several give "compress".
std::optional<StartupRequest> parse_startup_args(std::span<const std::string> args);

// The request with every relative path joined to `working_folder` (lexically; nothing
// is looked up). Absolute paths stay as they are.
StartupRequest resolve_against(StartupRequest request,
                               const std::filesystem::path& working_folder);

// {"action":…,"paths":[…]}, in that key order: the "cli" event's payload and an item
// of the startup_args result.
Json to_json(const StartupRequest& request);

// The start-up queue. Until the page has taken the queue once, requests are kept;
// afterwards each one is handed straight to the page. Thread-safe.
class Startup {
 public:
  explicit Startup(std::optional<StartupRequest> initial = std::nullopt);

  // Queues `request`, or, once the queue has been taken, calls `emit` with it. Both
  // happen under the queue's lock, so a request reaches the page exactly once: in the
  // list take() returns or through `emit` after it.
  void deliver(StartupRequest request,
               const std::function<void(const StartupRequest&)>& emit);

  // A later launch without a request: once the queue has been taken, counts it with the
  // requests and calls `emit`, so a page about to close its window hears that the user
  // asked for the window again. Before, nothing: the page is not there to close it yet.
  void deliver_plain(const std::function<void()>& emit);

  // Marks the queue taken (for good) and moves its requests out, oldest first.
  std::vector<StartupRequest> take();

  bool taken() const { return taken_.load(); }

  // How many requests the queue has received so far, its initial one included, and the
  // plain launches emitted: each reaches the page once, in the list or as an event.
  size_t received() const;

 private:
  mutable std::mutex mutex_;
  std::vector<StartupRequest> queued_;
  size_t received_ = 0;
  std::atomic<bool> taken_{false};
};

// A later launch reaching the running instance: its arguments (program path first) are
// parsed, relative paths resolved against its working folder, and the request queued in
// `startup` or, once the page has taken the queue, emitted as "cli". A launch without a
// request is emitted as "cli-plain" (no payload) once the page has taken the queue.
// Bringing the window forward is the caller's part. Called on the main thread.
void on_second_instance(std::span<const std::string> args,
                        const std::filesystem::path& working_folder, Startup& startup,
                        EventSink& events);

}  // namespace morvek::app
