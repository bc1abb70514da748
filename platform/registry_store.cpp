/*
 * Keeps registry-like keys and values in text hive files, one for the machine and one for the
 * user, inside one folder, and implements RegistryStore's operations on them. Each read loads and
 * parses a whole hive into a Node tree. Each change takes an flock on a side lock file, loads the
 * hive, edits the tree in memory and commits it by writing a temporary file and renaming it over
 * the hive. Key paths are backslash-separated and matched without regard to ASCII or Latin-1
 * letter case. Reads below ClassesRoot go to the user's Software\Classes key when it exists, else
 * to the machine's.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "platform/output_file.h"
#include "platform/path_text.h"

namespace morvek::platform {
namespace {

// First line of every non-empty hive file. serialize always writes it, and parse rejects any
// non-empty text that lacks it.
constexpr std::string_view kHiveHeader = "morvek-hive 1\n";

// One key: its name as stored with its case kept, its values in insertion order, and its subkeys,
// whose nodes it owns. The root node has an empty name and is never written as a 'k' line.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, RegValue>> values;
  std::vector<std::unique_ptr<Node>> children;
};

// Letter case folded for comparing names: ASCII and the Latin-1 capitals.
std::string fold(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 32);
      ++i;
    }
  }
  return out;
}

// Both names are fully folded on every comparison, so each child or value checked costs two
// copies.
bool same_name(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

// Linear search in which the first match wins. parse and make_path never add a second child with
// the same folded name, so that match is the only one.
Node* find_child(Node& node, std::string_view name) {
  for (auto& child : node.children) {
    if (same_name(child->name, name)) return child.get();
  }
  return nullptr;
}

// Splits at every backslash and keeps empty pieces. A doubled backslash yields an empty middle
// part and a trailing backslash an empty last part, both of which valid_sub_key rejects. Only the
// empty string yields no parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The empty sub-key has no parts and so passes, naming the parent key itself.
bool valid_sub_key(std::string_view sub_key) {
  for (std::string_view part : split_path(sub_key)) {
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxKeyNameBytes ||
        part.find('/') != part.npos || part.find('\0') != part.npos) {
      return false;
    }
  }
  return true;
}

// The empty name is allowed; it is the key's default value and dump shows it as @.
bool valid_value_name(std::string_view name) {
  return name.size() <= kMaxValueNameBytes && name.find('\0') == name.npos;
}

// Either side may be empty, so joining never adds a leading, trailing or doubled backslash.
std::string join_path(std::string_view parent, std::string_view sub_key) {
  if (parent.empty()) return std::string(sub_key);
  if (sub_key.empty()) return std::string(parent);
  return std::string(parent) + "\\" + std::string(sub_key);
}

// The empty path resolves to the root itself.
Node* find_path(Node& root, std::string_view path) {
  Node* node = &root;
  for (std::string_view part : split_path(path)) {
    node = find_child(*node, part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// The key at `path` below `node`, made with its missing parents.
Node* make_path(Node& node, std::string_view path) {
  Node* at = &node;
  for (std::string_view part : split_path(path)) {
    Node* child = find_child(*at, part);
    // A new key takes the caller's spelling. An existing key keeps its own, since matching ignores
    // case.
    if (child == nullptr) {
      at->children.push_back(std::make_unique<Node>());
      child = at->children.back().get();
      child->name = std::string(part);
    }
    at = child;
  }
  return at;
}

// Replacing keeps the stored name's spelling and position; only a new name is appended.
void put_value(Node& node, std::string_view name, const RegValue& value) {
  for (auto& [existing, data] : node.values) {
    if (same_name(existing, name)) {
      data = value;
      return;
    }
  }
  node.values.emplace_back(std::string(name), value);
}

// --- The hive file's text -------------------------------------------------------------

void append_escaped(std::string& out, std::string_view bytes) {
  // Control bytes, space, '%' and every byte from 0x7F up become %hh in lowercase hex, so "a b"
  // becomes a%20b. An escaped name therefore never holds the space that separates fields or the
  // newline that ends a line.
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Only lowercase hex is accepted, matching what the writers emit. An uppercase digit yields -1 and
// makes its line count as damage.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters, so "%4" at the end of a field is damage, not literal text.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
  // An odd length, or more than kMaxValueBytes bytes, is refused before anything is allocated, so
  // a damaged line cannot size the vector.
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxValueBytes) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return out;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  // At most ten digits, whose largest value (9999999999) is far below the uint64_t limit. No step
  // can overflow, and only the final comparison with max is needed.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > max) return std::nullopt;
  return number;
}

void write_values(std::string& out, const Node& node) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes one line per value: v, the escaped name, the decimal type and the data as lowercase
  // hex. Empty data leaves the line ending in a space, which parse reads back as an empty fourth
  // field.
  for (const auto& [name, value] : node.values) {
    out += "v ";
    append_escaped(out, name);
    out += ' ';
    out += std::to_string(value.type);
    out += ' ';
    for (uint8_t b : value.data) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += '\n';
  }
}

void write_node(std::string& out, const Node& node, size_t depth) {
  // Keys are written depth-first, each with its depth, and a child is always exactly one deeper
  // than its parent. This lets parse rebuild the tree by keeping one open key per depth.
  out += "k ";
  out += std::to_string(depth);
  out += ' ';
  append_escaped(out, node.name);
  out += '\n';
  write_values(out, node);
  for (const auto& child : node.children) write_node(out, *child, depth + 1);
}

std::string serialize(const Node& root) {
  // Root values follow the header before any k line; parse attaches values to the root while no
  // key is open.
  std::string out(kHiveHeader);
  write_values(out, root);
  for (const auto& child : root.children) write_node(out, *child, 1);
  return out;
}

// The hive's keys and values, or none when its text is damaged.
std::optional<Node> parse(std::string_view text) {
  Node root;
  // Empty text is an empty hive, the same as a missing file.
  if (text.empty()) return root;
  if (!text.starts_with(kHiveHeader)) return std::nullopt;
  text.remove_prefix(kHiveHeader.size());
  std::vector<Node*> chain{&root};  // chain[d] is the current key at depth d
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The last line must end in a newline; text that stops mid-line counts as damaged.
    if (end == text.npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::array<std::string_view, 4> fields{};
    size_t count = 0;
    // Splits at every space, and a fifth field rejects the line. The loop runs once past the last
    // space, so a trailing empty field is still collected.
    for (size_t start = 0; start <= line.size();) {
      const size_t space = line.find(' ', start);
      if (count == fields.size()) return std::nullopt;
      fields[count++] = line.substr(start, space == line.npos ? line.npos : space - start);
      if (space == line.npos) break;
      start = space + 1;
    }
    if (count == 3 && fields[0] == "k") {
      const auto depth = parse_decimal(fields[1], kMaxKeyDepth);
      auto name = unescape(fields[2]);
      // A depth may exceed the previous key's by at most one. After a key at depth 2, chain holds
      // the root and two keys (size 3), so depth 3 is the deepest allowed. Depth 0 would name the
      // root and is refused.
      if (!depth || *depth == 0 || *depth > chain.size() || !name || !valid_sub_key(*name) ||
          name->empty() || name->find('\\') != name->npos) {
        return std::nullopt;
      }
      // Truncating to depth closes deeper keys and leaves the parent at the back. The new key is
      // then pushed at index depth.
      chain.resize(*depth);
      Node& parent = *chain.back();
      // Two keys under one parent whose names differ only in case mark the file as damaged.
      if (find_child(parent, *name) != nullptr) return std::nullopt;
      parent.children.push_back(std::make_unique<Node>());
      parent.children.back()->name = std::move(*name);
      chain.push_back(parent.children.back().get());
    } else if (count == 4 && fields[0] == "v") {
      auto name = unescape(fields[1]);
      const auto type = parse_decimal(fields[2], UINT32_MAX);
      auto data = unhex(fields[3]);
      if (!name || !valid_value_name(*name) || !type || !data) return std::nullopt;
      // A value belongs to the most recently opened key, or to the root before any key line.
      Node& key = *chain.back();
      for (const auto& existing : key.values) {
        if (same_name(existing.first, *name)) return std::nullopt;
      }
      key.values.emplace_back(std::move(*name),
                              RegValue{static_cast<uint32_t>(*type), std::move(*data)});
    } else {
      // Anything else, including a k line with four fields, is damage; no partial tree is
      // returned.
      return std::nullopt;
    }
  }
  return root;
}

// --- Files ------------------------------------------------------------------------------

class Fd {
 public:
  // Owns one descriptor and closes it at scope exit. release hands it back so commit can close it
  // itself and check the result.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

const char* hive_name(RegRoot root) {
  // Every root other than LocalMachine, ClassesRoot included, maps to the user hive file.
  return root == RegRoot::LocalMachine ? "HKLM.hive" : "HKCU.hive";
}

// The hive's keys; a missing hive is empty.
std::expected<Node, RegError> load_hive(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail on a symlink in the hive's place, and O_NONBLOCK keeps a FIFO
  // there from blocking it. fstat then refuses anything but a regular file.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Node{};
    return std::unexpected(RegError{kErrorRegistryIoFailed});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(RegError{kErrorRegistryIoFailed});
  }
  // The size is checked before reading and again while reading, since the file may grow between
  // fstat and the reads. Past kMaxHiveBytes the hive counts as corrupt, not as an I/O failure.
  if (static_cast<uint64_t>(info.st_size) > kMaxHiveBytes) {
    return std::unexpected(RegError{kErrorBadDatabase});
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RegError{kErrorRegistryIoFailed});
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kMaxHiveBytes) return std::unexpected(RegError{kErrorBadDatabase});
  }
  auto root = parse(text);
  if (!root) return std::unexpected(RegError{kErrorBadDatabase});
  return std::move(*root);
}

bool write_all(int fd, std::string_view bytes) {
  // Loops over short writes and EINTR; any other error fails the whole write.
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Replaces the hive by `root`: a new file written exclusively, flushed, renamed over.
std::expected<void, RegError> commit(const std::filesystem::path& file, const Node& root) {
  const std::string text = serialize(root);
  // Refusing an oversized hive here keeps load_hive from later rejecting a file this store wrote.
  if (text.size() > kMaxHiveBytes) return std::unexpected(RegError{kErrorRegistryIoFailed});
  auto tag = random_name_tag();
  if (!tag) return std::unexpected(RegError{kErrorRegistryIoFailed});
  std::filesystem::path temp = file;
  // The temporary name is the hive's path plus a random tag and .new, so it lies in the same
  // folder and rename swaps it in as one step. O_EXCL makes the open fail if that name already
  // exists.
  temp += "." + *tag + ".new";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(RegError{kErrorRegistryIoFailed});
  // fsync makes the new contents durable before rename points the hive name at them. close is
  // checked because it can report a failed write. On any failure the temporary file is removed and
  // the old hive stays as it was.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
      ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(RegError{kErrorRegistryIoFailed});
  }
  return {};
}

// Reads the hive under its exclusive lock, lets `change` alter it and commits the result
// when `change` succeeds.
std::expected<void, RegError> change_hive(
    const std::filesystem::path& folder, RegRoot root,
    const std::function<std::expected<void, RegError>(Node&)>& change) {
  const std::filesystem::path file = folder / hive_name(root);
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  // The lock sits on a separate .lock file because commit replaces the hive file itself. A lock
  // held on the renamed-away file would not exclude the next writer.
  Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 0600));
  if (lock.get() < 0) return std::unexpected(RegError{kErrorRegistryIoFailed});
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(RegError{kErrorRegistryIoFailed});
  }
  // flock waits for other holders. The lock is released when lock closes at return, which is after
  // commit's rename.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(RegError{kErrorRegistryIoFailed});
  }
  auto hive = load_hive(file);
  if (!hive) return std::unexpected(hive.error());
  // A failed change returns before anything is written, so the hive file stays untouched.
  if (auto changed = change(*hive); !changed) return changed;
  return commit(file, *hive);
}

// --- Keys -------------------------------------------------------------------------------

struct Place {
  // The hive file and the key path that a read actually consults.
  RegRoot hive;
  std::string path;
};

// ClassesRoot is served from this key in the user and machine hives.
constexpr std::string_view kClasses = "Software\\Classes";

// Where a read of `path` below `root` looks: HKCR's per-user key when it exists, else the
// machine's.
std::expected<Place, RegError> read_place(const std::filesystem::path& folder, RegRoot root,
                                          const std::string& path) {
  if (root != RegRoot::ClassesRoot) return Place{root, path};
  const std::string full = join_path(kClasses, path);
  auto user = load_hive(folder / hive_name(RegRoot::CurrentUser));
  if (!user) return std::unexpected(user.error());
  // Only the key's existence decides. A user key lacking the wanted value still hides the
  // machine's, so query_value then reports file not found.
  if (find_path(*user, full) != nullptr) return Place{RegRoot::CurrentUser, full};
  return Place{RegRoot::LocalMachine, full};
}

std::string type_name(uint32_t type) {
  // Any type not listed prints as "type" followed by its decimal number.
  switch (type) {
    case kRegSz: return "sz";
    case kRegExpandSz: return "expand_sz";
    case kRegMultiSz: return "multi_sz";
    case kRegDword: return "dword";
    case kRegBinary: return "binary";
    default: return "type" + std::to_string(type);
  }
}

std::string utf16_text(std::span<const uint8_t> data) {
  std::string out;
  // Reads little-endian 16-bit units and joins a high surrogate with a following low one, so D83D
  // DCE6 gives 0x1F4E6. An unpaired surrogate becomes U+FFFD, a zero unit shows as the two
  // characters \0, and an odd last byte is dropped.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(data[i] | (data[i + 1] << 8));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < data.size()) {
      const char32_t low = static_cast<char32_t>(data[i + 2] | (data[i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    if (unit == 0) {
      out += "\\0";
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

void dump_node(std::string& out, const Node& node, const std::string& path) {
  // Lists each key's full path in brackets, then name=type:data for each value, then the subkeys
  // in order. Strings are decoded, four-byte DWORDs shown in decimal and everything else in hex.
  out += "[" + path + "]\n";
  for (const auto& [name, value] : node.values) {
    out += name.empty() ? std::string("@") : "\"" + name + "\"";
    out += "=" + type_name(value.type) + ":";
    if (value.type == kRegSz || value.type == kRegExpandSz || value.type == kRegMultiSz) {
      // The terminating NUL is not shown.
      std::span<const uint8_t> data = value.data;
      if (data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) {
        data = data.first(data.size() - 2);
      }
      out += utf16_text(data);
    } else if (value.type == kRegDword && value.data.size() == 4) {
      out += std::to_string(value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                            (static_cast<uint32_t>(value.data[3]) << 24));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      for (uint8_t b : value.data) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    out += '\n';
  }
  for (const auto& child : node.children) {
    // Children of the root begin their paths without a leading backslash.
    dump_node(out, *child, path.empty() ? child->name : path + "\\" + child->name);
  }
}

}  // namespace

// Listed codes get fixed messages and any other code gets "Unknown error."; either way the decimal
// code follows. For example, 5 gives "Access is denied. (os error 5)".
std::string windows_error_text(uint32_t code) {
  std::string_view message;
  switch (code) {
    case 2: message = "The system cannot find the file specified."; break;
    case 3: message = "The system cannot find the path specified."; break;
    case 5: message = "Access is denied."; break;
    case 87: message = "The parameter is incorrect."; break;
    case 222: message = "The file type being saved or retrieved has been blocked."; break;
    case 234: message = "More data is available."; break;
    case 1009: message = "The configuration registry database is corrupt."; break;
    case 1016:
      message =
          "An I/O operation initiated by the registry failed unrecoverably. The registry could "
          "not read in, or write out, or flush, one of the files that contain the system's "
          "image of the registry.";
      break;
    default: message = "Unknown error."; break;
  }
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::optional<RegistryStore> RegistryStore::from_environment() {
  const char* folder = std::getenv("MORVEK_PLATFORM_DIR");
  // Only an absolute folder is accepted, so the store does not depend on the working directory.
  // Elevation is on only when MORVEK_ELEVATED is exactly "1".
  if (folder == nullptr || folder[0] != '/') return std::nullopt;
  const char* elevated = std::getenv("MORVEK_ELEVATED");
  return RegistryStore(folder, elevated != nullptr && std::string_view(elevated) == "1");
}

RegistryStore::RegistryStore(std::filesystem::path folder, bool elevated)
    : folder_(std::move(folder)), elevated_(elevated) {}

namespace {

std::expected<void, RegError> check_writable(const RegKey& key, bool elevated) {
  // A key is writable only if it was opened for writing and is not under ClassesRoot. Under
  // LocalMachine the store must also be elevated.
  if (!key.writable || key.root == RegRoot::ClassesRoot ||
      (key.root == RegRoot::LocalMachine && !elevated)) {
    return std::unexpected(RegError{kErrorAccessDenied});
  }
  return {};
}

}  // namespace

void RegistryStore::fail_changes_after_for_testing(long count) {
  // Lets exactly count more changes through. The counter lives behind a shared_ptr, so copies of
  // the store share it.
  changes_left_ = std::make_shared<std::atomic<long>>(count);
}

std::expected<void, RegError> RegistryStore::allow_change() const {
  // fetch_sub returns the value before decrementing. With count 2, the first two changes see 2 and
  // 1 and pass, and the third sees 0 and fails, as does every later one. Without a test counter
  // every change passes.
  if (changes_left_ && changes_left_->fetch_sub(1) <= 0) {
    return std::unexpected(RegError{kErrorRegistryIoFailed});
  }
  return {};
}

std::expected<RegKey, RegError> RegistryStore::open_key(const RegKey& parent,
                                                        std::string_view sub_key,
                                                        RegAccess access) const {
  if (!valid_sub_key(sub_key)) return std::unexpected(RegError{kErrorInvalidParameter});
  RegKey key{parent.root, join_path(parent.path, sub_key), access == RegAccess::AllAccess};
  // Write access is checked before existence, so a denied write reports access denied even for a
  // missing key.
  if (key.writable) {
    if (auto allowed = check_writable(key, elevated_); !allowed) {
      return std::unexpected(allowed.error());
    }
  }
  auto place = read_place(folder_, key.root, key.path);
  if (!place) return std::unexpected(place.error());
  auto hive = load_hive(folder_ / hive_name(place->hive));
  if (!hive) return std::unexpected(hive.error());
  // Opening never creates. A missing key, or for ClassesRoot a key found in neither hive, reports
  // file not found.
  if (find_path(*hive, place->path) == nullptr) {
    return std::unexpected(RegError{kErrorFileNotFound});
  }
  return key;
}

std::expected<RegKey, RegError> RegistryStore::create_key(const RegKey& parent,
                                                          std::string_view sub_key) const {
  if (!valid_sub_key(sub_key)) return std::unexpected(RegError{kErrorInvalidParameter});
  RegKey key{parent.root, join_path(parent.path, sub_key), true};
  if (auto allowed = check_writable(key, elevated_); !allowed) {
    return std::unexpected(allowed.error());
  }
  // The depth limit counts every part of the joined path, matching the largest depth parse accepts
  // on reload.
  if (split_path(key.path).size() > kMaxKeyDepth) {
    return std::unexpected(RegError{kErrorInvalidParameter});
  }
  if (auto allowed = allow_change(); !allowed) return std::unexpected(allowed.error());
  // Existing keys along the path are reused. Creating a key that already exists succeeds and adds
  // nothing, but the hive is still rewritten.
  auto created = change_hive(folder_, key.root, [&](Node& root) -> std::expected<void, RegError> {
    make_path(root, key.path);
    return {};
  });
  if (!created) return std::unexpected(created.error());
  return key;
}

std::expected<void, RegError> RegistryStore::set_value(const RegKey& key, std::string_view name,
                                                       const RegValue& value) const {
  if (auto allowed = check_writable(key, elevated_); !allowed) return allowed;
  if (!valid_value_name(name) || value.data.size() > kMaxValueBytes) {
    return std::unexpected(RegError{kErrorInvalidParameter});
  }
  if (auto allowed = allow_change(); !allowed) return allowed;
  return change_hive(folder_, key.root, [&](Node& root) -> std::expected<void, RegError> {
    // The key must exist when the change runs; a key deleted since it was opened reports file not
    // found.
    Node* node = find_path(root, key.path);
    if (node == nullptr) return std::unexpected(RegError{kErrorFileNotFound});
    put_value(*node, name, value);
    return {};
  });
}

std::expected<void, RegError> RegistryStore::set_key_value(const RegKey& key,
                                                           std::string_view sub_key,
                                                           std::string_view name,
                                                           const RegValue& value) const {
  if (!valid_sub_key(sub_key)) return std::unexpected(RegError{kErrorInvalidParameter});
  RegKey target{key.root, join_path(key.path, sub_key), key.writable};
  if (auto allowed = check_writable(target, elevated_); !allowed) return allowed;
  if (!valid_value_name(name) || value.data.size() > kMaxValueBytes ||
      split_path(target.path).size() > kMaxKeyDepth) {
    return std::unexpected(RegError{kErrorInvalidParameter});
  }
  if (auto allowed = allow_change(); !allowed) return allowed;
  return change_hive(folder_, key.root, [&](Node& root) -> std::expected<void, RegError> {
    // key itself must exist, but any missing keys between it and sub_key are created on the way.
    Node* node = find_path(root, key.path);
    if (node == nullptr) return std::unexpected(RegError{kErrorFileNotFound});
    put_value(*make_path(*node, sub_key), name, value);
    return {};
  });
}

std::expected<RegQueryResult, RegError> RegistryStore::query_value(
    const RegKey& key, std::string_view name, std::span<uint8_t> buffer) const {
  auto place = read_place(folder_, key.root, key.path);
  if (!place) return std::unexpected(place.error());
  auto hive = load_hive(folder_ / hive_name(place->hive));
  if (!hive) return std::unexpected(hive.error());
  const Node* node = find_path(*hive, place->path);
  if (node == nullptr) return std::unexpected(RegError{kErrorFileNotFound});
  for (const auto& [existing, value] : node->values) {
    if (!same_name(existing, name)) continue;
    const auto size = static_cast<uint32_t>(value.data.size());
    // A too-small buffer fails with kErrorMoreData carrying the needed size, so a caller can retry
    // with that many bytes. An exact fit succeeds.
    if (buffer.size() < value.data.size()) {
      return std::unexpected(RegError{kErrorMoreData, size});
    }
    std::copy(value.data.begin(), value.data.end(), buffer.begin());
    return RegQueryResult{value.type, size};
  }
  return std::unexpected(RegError{kErrorFileNotFound});
}

std::expected<void, RegError> RegistryStore::delete_value(const RegKey& key,
                                                          std::string_view name) const {
  if (auto allowed = check_writable(key, elevated_); !allowed) return allowed;
  if (auto allowed = allow_change(); !allowed) return allowed;
  return change_hive(folder_, key.root, [&](Node& root) -> std::expected<void, RegError> {
    Node* node = find_path(root, key.path);
    if (node == nullptr) return std::unexpected(RegError{kErrorFileNotFound});
    const auto found = std::find_if(node->values.begin(), node->values.end(),
                                    [&](const auto& value) { return same_name(value.first, name); });
    if (found == node->values.end()) return std::unexpected(RegError{kErrorFileNotFound});
    node->values.erase(found);
    return {};
  });
}

std::expected<void, RegError> RegistryStore::delete_tree(const RegKey& key,
                                                         std::string_view sub_key) const {
  // An empty sub-key would name key itself, which this call refuses; it deletes only strictly
  // below key.
  if (!valid_sub_key(sub_key) || sub_key.empty()) {
    return std::unexpected(RegError{kErrorInvalidParameter});
  }
  if (auto allowed = check_writable(key, elevated_); !allowed) return allowed;
  const std::string path = join_path(key.path, sub_key);
  if (auto allowed = allow_change(); !allowed) return allowed;
  return change_hive(folder_, key.root, [&](Node& root) -> std::expected<void, RegError> {
    // The joined path is cut at its last backslash into a parent path and a leaf. Key A with
    // sub-key B\C gives parent A\B and leaf C.
    const size_t cut = path.rfind('\\');
    const std::string_view leaf =
        cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    Node* parent = find_path(root, cut == std::string::npos ? std::string_view()
                                                            : std::string_view(path).substr(0, cut));
    if (parent == nullptr) return std::unexpected(RegError{kErrorFileNotFound});
    const auto found =
        std::find_if(parent->children.begin(), parent->children.end(),
                     [&](const auto& child) { return same_name(child->name, leaf); });
    if (found == parent->children.end()) return std::unexpected(RegError{kErrorFileNotFound});
    // Erasing the owning pointer drops the whole subtree with its values.
    parent->children.erase(found);
    return {};
  });
}

std::expected<std::string, RegError> RegistryStore::dump(RegRoot root) const {
  // Lists the whole hive file from its root; root values appear under the empty path [].
  auto hive = load_hive(folder_ / hive_name(root));
  if (!hive) return std::unexpected(hive.error());
  std::string out;
  dump_node(out, *hive, "");
  return out;
}

std::vector<uint8_t> utf16_string_bytes(std::string_view text) {
  // The text is repaired first, so the decoder below can rely on every lead byte and length. Each
  // code point becomes one little-endian unit or, above U+FFFF, a surrogate pair: U+1F4E6 gives
  // D83D DCE6. A zero unit then ends the string.
  const std::string valid = to_valid_utf8(text);
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    uint32_t cp = 0;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  put(0);
  return out;
}

// The data includes the terminating zero unit, which dump hides again.
RegValue reg_string(std::string_view text) { return RegValue{kRegSz, utf16_string_bytes(text)}; }

RegValue reg_dword(uint32_t number) {
  // Little-endian, the order dump_node reads back: 0x01020304 gives the bytes 04 03 02 01.
  return RegValue{kRegDword,
                  {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                   static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}};
}

}  // namespace morvek::platform
