/*
 * Builds IoError values: system errors get the system's message plus their code, at() puts a path
 * prefix in front of the text, and renamed() swaps that prefix for another path.
 */
#include "platform/io_error.h"

#include <cstring>

namespace morvek::platform {
namespace {

std::string system_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  // For ENOENT on Linux this gives "No such file or directory (os error 2)".
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    // ENOTDIR, a component of the path that is not a folder, counts as NotFound too.
    case ENOTDIR:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EINTR:
      return IoErrorKind::Interrupted;
    // Every other errno falls under Other.
    default:
      return IoErrorKind::Other;
  }
}

// Only the code is compared, so a custom error (code 0) never counts as a loop.
bool is_link_loop(const IoError& error) { return error.code() == ELOOP; }

IoError IoError::from_errno(int code) {
  return IoError(kind_of_errno(code), code, system_text(code));
}

IoError IoError::from_errno_at(int code, std::string_view path_text) {
  return from_errno(code).at(path_text);
}

IoError IoError::at(std::string_view path_text) const {
  std::string text = "IO error for operation on ";
  text += path_text;
  text += ": ";
  text += text_;
  // Kind and code stay the same; only the text grows.
  return IoError(kind_, code_, std::move(text));
}

IoError IoError::renamed(std::string_view from, std::string_view to) const {
  // The prefix at(from) would have written, "IO error for operation on <from>: "; since it ends in
  // ": ", a path that only begins with `from` does not match.
  const IoError named = custom(kind_, "").at(from);
  if (!text_.starts_with(named.text_)) return *this;
  // Strips that prefix and puts one naming `to` in front, e.g. "…on /x/a.tmp: X" becomes "…on
  // /x/a: X"; kind and code are kept.
  return IoError(kind_, code_, text_.substr(named.text_.size())).at(to);
}

IoError IoError::held_open(int code) {
  // Only code 33 gets the lock message; any other code, not only 32, is described as held open.
  const char* what = code == kLockViolationCode
                         ? "another program has locked a portion of the file"
                         : "the file is being used by another program";
  return IoError(IoErrorKind::HeldOpen, code,
                 std::string(what) + " (os error " + std::to_string(code) + ")");
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(kind, 0, std::move(text));
}

}  // namespace morvek::platform
