#include "core/common/progress.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace morvek {

Result<void> skip_or_fail(std::vector<SkippedFile>& skipped, std::string_view name,
                          const platform::IoError& error) {
  std::string_view reason;
  // The sharing and lock violations (codes 32 and 33) are their own kind.
  if (error.kind() == platform::IoErrorKind::HeldOpen) {
    reason = kReasonHeldOpen;
  } else if (error.kind() == platform::IoErrorKind::NotFound) {
    reason = kReasonVanished;
  } else if (error.kind() == platform::IoErrorKind::PermissionDenied ||
             platform::is_link_loop(error)) {
    // A link met in a folder that leads back to itself can never be read; it is left out
    // like the other inputs that cannot be read, not allowed to end the whole operation.
    reason = kReasonNoPermission;
  } else {
    return std::unexpected(ArchiveError(error));
  }
  skipped.push_back({std::string(name), std::string(reason)});
  return {};
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // to_chars ignores the C library's locale: the text reads "1.5 KB" whatever
  // LC_NUMERIC says (the window's toolkit adopts the user's locale).
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  return std::string(text, end) + " " + kUnits[unit];
}

bool OffsetProgress::operator()(uint64_t done, uint64_t, std::string_view current) const {
  const uint64_t shifted = std::min(base_ + done < base_ ? total_ : base_ + done, total_);
  return report(outer_, shifted, total_, current);
}

Result<void> OffsetProgress::check(uint64_t done, std::string_view name) const {
  if (!(*this)(done, total_, name)) return std::unexpected(ArchiveError::cancelled());
  return {};
}

platform::IoError cancelled_read_error() {
  return platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado");
}

std::expected<size_t, platform::IoError> CancelCheckingReader::read(std::span<uint8_t> out) {
  if (cancelled_) return std::unexpected(cancelled_read_error());
  ++calls_;
  if (calls_ % check_every_ == 0 && check_ && !check_(delivered_)) {
    cancelled_ = true;
    return std::unexpected(cancelled_read_error());
  }
  auto got = reader_.read(out);
  if (got) delivered_ += *got;
  return got;
}

}  // namespace morvek
