// A real write failure for tests: while a FileSizeLimit lives, no file this process writes
// may grow past a size (RLIMIT_FSIZE, with SIGXFSZ ignored so the write fails with EFBIG
// instead of ending the process). Running as root does not get around it, unlike a
// read-only folder.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace morvek::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

}  // namespace morvek::testing
