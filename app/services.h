// The small interfaces through which commands reach the world outside the process: the
// clock, the page's events and the system's opener. The window and the test host supply
// real ones; tests replace them.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/json.h"

namespace morvek::app {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // A monotonic reading. Thread-safe.
  virtual TimePoint now() const = 0;
};

// The process's steady clock.
const Clock& steady_clock();

// Events from native code to the page ("progress", "cli", the drag-and-drop events).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues the event for the page and returns at once; callable from any thread. An
  // event the page cannot receive is dropped silently.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The system's handlers for files, web addresses and folders. Implementations never pass
// their argument through a shell. Thread-safe. Errors are texts the page shows.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a file with the program the desktop associates with it.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Opens a web address (or mailto:/tel: link) with the system's handler. The caller has
  // checked the scheme.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Shows the item's folder in the file manager, with the item selected where the file
  // manager can do that.
  virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) = 0;
};

}  // namespace morvek::app
