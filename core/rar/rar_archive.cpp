#include "core/rar/rar_archive.h"

#include <unrar/dll.hpp>

#include <utility>
#include <vector>

#include "core/common/dos_time.h"
#include "core/rar/rar_text.h"
#include "core/rar/utf8_locale.h"

namespace morvek {
namespace {

// Redirection kinds of RarHeaderDataEx::RedirType.
constexpr unsigned kRedirNone = 0;
constexpr unsigned kRedirHardLink = 4;
constexpr unsigned kRedirFileCopy = 5;

constexpr size_t kRedirNameChars = 1024;

// Runs one library call; an exception thrown through the library's C interface becomes
// the library's own "unknown error".
template <typename Call>
int guarded(Call&& call) {
  try {
    return call();
  } catch (...) {
    return kRarUnknown;
  }
}

}  // namespace

struct RarArchive::State {
  HANDLE handle = nullptr;
  bool password_given = false;
  bool headers_encrypted = false;
  // Set by the callback while a call runs.
  bool volume_refused = false;
  std::string offered_volume;
  RARHeaderDataEx header{};
  std::vector<wchar_t> redir_name = std::vector<wchar_t>(kRedirNameChars, L'\0');

  // Answers the library's questions. Only a volume change matters: a missing volume stops
  // the library, an announced one lets it go on. A password request gets nothing, so a
  // missing password surfaces as code 22; a large dictionary is refused.
  static int CALLBACK on_message(UINT message, LPARAM user_data, LPARAM p1, LPARAM p2) {
    auto* state = reinterpret_cast<State*>(user_data);
    if (message != UCM_CHANGEVOLUMEW) return 0;
    try {
      state->offered_volume = rar_wide_text(reinterpret_cast<const wchar_t*>(p1));
    } catch (...) {
      state->offered_volume.clear();
    }
    if (p2 == RAR_VOL_ASK) {
      state->volume_refused = true;
      return -1;
    }
    return 0;
  }

  // Registers the callback before a header read or an entry operation.
  void arm() {
    volume_refused = false;
    RARSetCallback(handle, &State::on_message, reinterpret_cast<LPARAM>(this));
  }

  RarFailure failure(int code, RarStep step) const {
    RarFailure out{code, step, {}};
    if (step != RarStep::Process && code == kRarBadData && headers_encrypted && password_given) {
      out.code = kRarBadPassword;
    }
    if (code == kRarOpenFailed && volume_refused) out.missing_volume = offered_volume;
    return out;
  }

  ~State() {
    if (handle != nullptr) guarded([&] { return RARCloseArchive(handle); });
  }
};

RarArchive::RarArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
RarArchive::RarArchive(RarArchive&& other) noexcept = default;
RarArchive& RarArchive::operator=(RarArchive&& other) noexcept = default;
RarArchive::~RarArchive() = default;

std::expected<RarArchive, RarFailure> RarArchive::open(const std::filesystem::path& archive,
                                                       Purpose purpose,
                                                       std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(RarFailure{kRarBadPassword, RarStep::Open, {}});
  }
  ensure_utf8_ctype_locale();
  auto state = std::make_unique<State>();
  std::wstring wide = rar_wide_path(archive);
  RAROpenArchiveDataEx data{};
  data.ArcNameW = wide.data();
  data.OpenMode = purpose == Purpose::List ? RAR_OM_LIST : RAR_OM_EXTRACT;
  try {
    state->handle = RAROpenArchiveEx(&data);
  } catch (...) {
    state->handle = nullptr;
    data.OpenResult = kRarUnknown;
  }
  state->password_given = !password.empty();
  state->headers_encrypted = (data.Flags & ROADF_ENCHEADERS) != 0;
  if (state->handle != nullptr && state->password_given) {
    std::string text(password);  // the library wants a writable, NUL-terminated buffer
    guarded([&] {
      RARSetPassword(state->handle, text.data());
      return 0;
    });
  }
  if (data.OpenResult != kRarSuccess || state->handle == nullptr) {
    const int code = data.OpenResult != kRarSuccess ? static_cast<int>(data.OpenResult) : kRarUnknown;
    return std::unexpected(state->failure(code, RarStep::Open));
  }
  return RarArchive(std::move(state));
}

std::expected<std::optional<RarHeader>, RarFailure> RarArchive::next_header() {
  State& s = *state_;
  s.header = RARHeaderDataEx{};
  s.redir_name.assign(kRedirNameChars, L'\0');
  s.header.RedirName = s.redir_name.data();
  s.header.RedirNameSize = static_cast<unsigned>(s.redir_name.size());
  s.arm();
  const int code = guarded([&] { return RARReadHeaderEx(s.handle, &s.header); });
  if (code == kRarEndOfArchive) return std::nullopt;
  if (code != kRarSuccess) return std::unexpected(s.failure(code, RarStep::ReadHeader));

  const RARHeaderDataEx& h = s.header;
  RarHeader out;
  // The library leaves the last element alone; make sure the name ends.
  s.header.FileNameW[std::size(s.header.FileNameW) - 1] = L'\0';
  out.name = rar_entry_name(h.FileNameW);
  out.size = (static_cast<uint64_t>(h.UnpSizeHigh) << 32) | h.UnpSize;
  out.is_dir = (h.Flags & RHDF_DIRECTORY) != 0;
  out.encrypted = (h.Flags & RHDF_ENCRYPTED) != 0;
  // A RAR 5 entry stored without a time still gets a DOS time from the library, made up
  // from a zero time; the exact time tells the two apart.
  if (h.MtimeLow != 0 || h.MtimeHigh != 0) {
    out.modified = dos_time_to_file_time(static_cast<uint16_t>(h.FileTime >> 16),
                                         static_cast<uint16_t>(h.FileTime & 0xFFFF));
  }
  if (h.RedirType == kRedirHardLink || h.RedirType == kRedirFileCopy) {
    s.redir_name.back() = L'\0';
    out.link = RarLinkKind::Copy;
    out.link_target = rar_entry_name(s.redir_name.data());
  } else if (h.RedirType != kRedirNone) {
    out.link = RarLinkKind::Link;
  }
  return out;
}

std::expected<void, RarFailure> RarArchive::process(int operation,
                                                    const std::filesystem::path* folder,
                                                    const std::filesystem::path* file) {
  State& s = *state_;
  std::wstring wide_folder = folder ? rar_wide_path(*folder) : std::wstring();
  std::wstring wide_file = file ? rar_wide_path(*file) : std::wstring();
  s.arm();
  const int code = guarded([&] {
    return RARProcessFileW(s.handle, operation, folder ? wide_folder.data() : nullptr,
                           file ? wide_file.data() : nullptr);
  });
  if (code != kRarSuccess) return std::unexpected(s.failure(code, RarStep::Process));
  return {};
}

std::expected<void, RarFailure> RarArchive::skip() { return process(RAR_SKIP, nullptr, nullptr); }

std::expected<void, RarFailure> RarArchive::test() { return process(RAR_TEST, nullptr, nullptr); }

std::expected<void, RarFailure> RarArchive::extract(const std::filesystem::path& folder,
                                                    const std::filesystem::path& file) {
  return process(RAR_EXTRACT, &folder, &file);
}

}  // namespace morvek
