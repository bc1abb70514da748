// The desktop's handlers through GIO: files and addresses go to the program associated
// with them, folders to the file manager. Arguments are never passed through a shell.
#pragma once

#include "app/services.h"

namespace morvek::app {

class DesktopOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  // Asks the file manager (org.freedesktop.FileManager1) to show the item selected; when
  // none answers, opens the item's folder.
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;
};

}  // namespace morvek::app
