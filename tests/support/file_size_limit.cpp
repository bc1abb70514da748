/*
 * Lowers the RLIMIT_FSIZE soft limit and ignores SIGXFSZ for the object's lifetime; the destructor
 * puts back the saved limits and the previous handler.
 */
#include "tests/support/file_size_limit.h"

namespace morvek::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved_;
  limited.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::signal(SIGXFSZ, old_handler_);
}

}  // namespace morvek::testing
