// Stands in for Morvek's main program in the menu extension's tests. It records how it
// was started (its arguments, folder, an environment marker and its open descriptors)
// into a file of its own in the folder FAKE_MAIN_RECORDS names: "key=value" fields, each
// ended by a NUL. With FAKE_MAIN_HOLD set it then stays until that file exists (at most
// 30 seconds), so a test can see that nobody waits for it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void add(std::string& record, const char* key, const std::string& value) {
  record += key;
  record += '=';
  record += value;
  record += '\0';
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = std::getenv("FAKE_MAIN_RECORDS");
  if (folder == nullptr) return 2;
  std::string record;
  for (int i = 0; i < argc; ++i) add(record, "arg", argv[i]);
  if (char* cwd = getcwd(nullptr, 0)) {
    add(record, "folder", cwd);
    std::free(cwd);
  }
  const char* marker = std::getenv("FAKE_MAIN_MARKER");
  add(record, "marker", marker ? marker : "(unset)");
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != dirfd(fds)) add(record, "fd", entry->d_name);
    }
    closedir(fds);
  }
  add(record, "pid", std::to_string(getpid()));

  const std::string name = std::string(folder) + "/record-" + std::to_string(getpid());
  const std::string temporary = name + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return 3;
  const bool written = std::fwrite(record.data(), 1, record.size(), out) == record.size();
  if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), name.c_str()) != 0) {
    return 4;
  }

  if (const char* hold = std::getenv("FAKE_MAIN_HOLD")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}
