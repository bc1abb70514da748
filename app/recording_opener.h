// An opener that opens nothing: it logs each request, for tests and the test host.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"

namespace morvek::app {

class RecordingOpener final : public Opener {
 public:
  struct Entry {
    std::string action;  // "open_path", "open_url" or "reveal_item"
    std::string target;  // the path or address, as text
  };

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;

  // Every later request fails with `error` (none: succeed again).
  void fail_with(std::optional<std::string> error);

  std::vector<Entry> log() const;

 private:
  std::expected<void, std::string> record(std::string action, std::string target);

  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  std::optional<std::string> error_;
};

}  // namespace morvek::app
