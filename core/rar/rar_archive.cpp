#include "core/rar/rar_archive.h"

#include <unrar/dll.hpp>

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "core/common/dos_time.h"
#include "core/rar/rar_blocks.h"
#include "core/rar/rar_text.h"
#include "core/rar/utf8_locale.h"
#include "platform/file_system.h"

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
  // The archive as opened, and the later volume the library went on to, if any: the file
  // it read last.
  std::filesystem::path archive;
  std::optional<std::filesystem::path> current_volume;
  std::string last_read;  // the name of the entry read last
  // Set by the callback while a call runs.
  bool volume_refused = false;
  std::string offered_volume;
  const RarDataSink* sink = nullptr;  // while an entry is tested
  RARHeaderDataEx header{};
  std::vector<wchar_t> redir_name = std::vector<wchar_t>(kRedirNameChars, L'\0');

  // Answers the library's questions. Decoded data goes to the sink; a false from it stops
  // the library. Of a volume change, a missing volume stops the library and an announced
  // one lets it go on. A password request gets nothing, so a missing password surfaces
  // as code 22; a large dictionary is refused.
  static int CALLBACK on_message(UINT message, LPARAM user_data, LPARAM p1, LPARAM p2) {
    auto* state = reinterpret_cast<State*>(user_data);
    if (message == UCM_PROCESSDATA) return state->take_data(p1, p2);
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
    state->current_volume = state->offered_volume;
    return 0;
  }

  int take_data(LPARAM address, LPARAM size) const {
    if (sink == nullptr || !*sink) return 0;  // a plain test: nothing to keep
    if (size < 0 || (size > 0 && address == 0)) return -1;
    try {
      const std::span bytes(reinterpret_cast<const uint8_t*>(address), static_cast<size_t>(size));
      return (*sink)(bytes) ? 0 : -1;
    } catch (...) {
      return -1;
    }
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
  state->archive = archive;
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
  if (code == kRarEndOfArchive) {
    if (auto failure = unfinished()) return std::unexpected(std::move(*failure));
    return std::nullopt;
  }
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
  s.last_read = out.name;
  return out;
}

std::optional<RarFailure> RarArchive::unfinished() const {
  const State& s = *state_;
  RarFailure failure(kRarEndOfArchive, RarStep::ReadHeader);
  failure.unfinished = true;
  failure.last_read = s.last_read;
  auto input = platform::real_file_system().open_input(s.current_volume.value_or(s.archive));
  struct stat st{};
  if (!input || ::fstat(input->fd(), &st) != 0) return failure;
  switch (rar_ending(*input, static_cast<uint64_t>(st.st_size))) {
    case RarEnding::Complete:
    case RarEnding::Encrypted:  // the library's word is all there is without the key
    case RarEnding::Unknown:    // or for a format the walk does not read
      return std::nullopt;
    case RarEnding::MoreVolumes:  // the library would have asked for the next one
    case RarEnding::Damaged:
      return failure;
  }
  return failure;
}

std::expected<void, RarFailure> RarArchive::process(int operation, const RarDataSink* sink) {
  State& s = *state_;
  s.arm();
  s.sink = sink;
  const int code = guarded([&] { return RARProcessFileW(s.handle, operation, nullptr, nullptr); });
  s.sink = nullptr;
  if (code != kRarSuccess) return std::unexpected(s.failure(code, RarStep::Process));
  return {};
}

std::expected<void, RarFailure> RarArchive::skip() { return process(RAR_SKIP, nullptr); }

std::expected<void, RarFailure> RarArchive::test(const RarDataSink& sink) {
  return process(RAR_TEST, &sink);
}

}  // namespace morvek
