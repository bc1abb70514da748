// Shared by the registration tests: a scratch registry folder (in memory where the
// machine offers it, since every change is flushed), desktops over it, and a hive's values
// as lines in the order they were written.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/registration/desktop.h"

namespace morvek::app::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/morvek-registry-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Desktop make_desktop(const std::filesystem::path& folder, bool elevated,
                            std::filesystem::path program, bool spanish) {
  return Desktop{platform::RegistryStore(folder, elevated), std::move(program), spanish,
                 "powershell", std::nullopt};
}

// The value lines of a hive's dump, each as "<key>|<value line>", in the order written.
inline std::vector<std::string> hive_values(const platform::RegistryStore& store,
                                            platform::RegRoot root) {
  std::vector<std::string> values;
  auto dump = store.dump(root);
  if (!dump) return {"damaged hive"};
  std::string key;
  size_t start = 0;
  while (start < dump->size()) {
    const size_t end = dump->find('\n', start);
    const std::string line = dump->substr(start, end - start);
    start = end + 1;
    if (line.starts_with('[')) {
      key = line.substr(1, line.size() - 2);
    } else {
      values.push_back(key + "|" + line);
    }
  }
  return values;
}

}  // namespace morvek::app::testing
