// Input/output errors as the rest of Morvek sees them: a small kind that callers branch
// on, the system's error number, and the text shown to the user.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace morvek::platform {

enum class IoErrorKind {
  NotFound,          // the file, or a folder on its path, does not exist
  PermissionDenied,  // access refused (also: an input that is not a regular file)
  HeldOpen,          // another program holds the file open with sharing denied
  Interrupted,       // a read was stopped on purpose (cancellation)
  Other,
};

// Codes a file held open by another program reports on the platforms that have them.
// They never arise from Linux system calls; fault injection produces them so the skip
// rule can be exercised.
inline constexpr int kSharingViolationCode = 32;
inline constexpr int kLockViolationCode = 33;

class IoError {
 public:
  // An error of a system call, from its errno value. Its text is the system's message
  // followed by " (os error N)".
  static IoError from_errno(int code);
  // The same, with "IO error for operation on <path>: " in front of the text.
  static IoError from_errno_at(int code, std::string_view path_text);
  // A file held open by another program (code 32 or 33).
  static IoError held_open(int code);
  // An error Morvek makes itself; the text is shown as it is.
  static IoError custom(IoErrorKind kind, std::string text);

  // The same error with "IO error for operation on <path>: " in front of its text.
  IoError at(std::string_view path_text) const;
  // When at() named `from` in front of the text, the same error naming `to` instead;
  // otherwise the error unchanged. For a file written under another name than the one
  // the user knows.
  IoError renamed(std::string_view from, std::string_view to) const;

  IoErrorKind kind() const { return kind_; }
  // The system's error number; 0 for errors Morvek makes itself.
  int code() const { return code_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  IoErrorKind kind_;
  int code_;
  std::string text_;
};

// The kind a system error number falls under.
IoErrorKind kind_of_errno(int code);

// True when the system gave up following the links of a path (ELOOP): a link that leads
// back to itself, directly or through others.
bool is_link_loop(const IoError& error);

}  // namespace morvek::platform
