// The registry as this platform serves it: one file per hive (HKCU, HKLM) in a folder,
// keys with parents, names compared without regard to letter case but kept as written,
// values as a type and bytes. HKCR is the read-only merged view of both hives'
// "Software\Classes" (the per-user key first). Failures are Windows error codes.
//
// Every change is one commit under an exclusive lock on the hive: the hive is read, the
// change made, a new file written exclusively beside it, flushed and renamed over the old
// one. A crash leaves the old or the new hive; two processes never lose each other's
// changes. Readers take no lock: they see one commit or the next.
//
// Hives are input from outside: a hive or lock file that is a link or not a regular file
// is refused, and a hive that does not parse or passes the size and depth bounds below
// reads as damaged (1009) and is never overwritten.
//
// Thread-safe: the store holds no state but its folder and whether the process is
// elevated.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::platform {

// Value types, numbered as Windows numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// The Windows error codes the store answers.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;   // a name the store refuses
inline constexpr uint32_t kErrorBadFileType = 222;
inline constexpr uint32_t kErrorMoreData = 234;          // with the size needed
inline constexpr uint32_t kErrorBadDatabase = 1009;      // a damaged hive
inline constexpr uint32_t kErrorRegistryIoFailed = 1016; // a hive's files failed

// Bounds a hive must keep; one that passes them is damaged.
inline constexpr uint64_t kMaxHiveBytes = 64ull << 20;
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxKeyNameBytes = 1024;
inline constexpr size_t kMaxValueNameBytes = 16383 * 3;
inline constexpr size_t kMaxValueBytes = 1u << 20;

struct RegError {
  uint32_t code = 0;
  uint32_t needed = 0;  // kErrorMoreData: the size the value needs
  friend bool operator==(const RegError&, const RegError&) = default;
};

// The system's message for a Windows error code followed by " (os error N)".
std::string windows_error_text(uint32_t code);

enum class RegRoot { CurrentUser, LocalMachine, ClassesRoot };
enum class RegAccess { Read, AllAccess };

// An open key: its root, its path below the root (components joined by '\', empty for
// the root itself) and whether it was opened for writing. A root key is predefined and
// always open. Keys hold no file; each operation reads the hive again.
struct RegKey {
  RegRoot root = RegRoot::CurrentUser;
  std::string path;
  bool writable = false;

  static RegKey predefined(RegRoot root) { return RegKey{root, "", true}; }
};

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

// What a query copied: the value's type and its size in bytes.
struct RegQueryResult {
  uint32_t type = kRegNone;
  uint32_t size = 0;
};

class RegistryStore {
 public:
  // The store of MORVEK_PLATFORM_DIR (an absolute path), elevated when MORVEK_ELEVATED is
  // "1"; none when the variable is unset, empty or not absolute.
  static std::optional<RegistryStore> from_environment();

  RegistryStore(std::filesystem::path folder, bool elevated);

  // Opens `sub_key` below `parent` (the empty text opens `parent` itself). 2 when the key
  // does not exist; 87 for a name with an empty component, ".", "..", "/" or NUL; 5 when
  // opening for writing below HKCR, or below HKLM without elevation.
  std::expected<RegKey, RegError> open_key(const RegKey& parent, std::string_view sub_key,
                                           RegAccess access) const;
  // Opens `sub_key` for writing, creating it and every missing parent (one commit).
  std::expected<RegKey, RegError> create_key(const RegKey& parent,
                                             std::string_view sub_key) const;

  // Writes a value (the empty name is the default value). 5 on a key opened for reading.
  std::expected<void, RegError> set_value(const RegKey& key, std::string_view name,
                                          const RegValue& value) const;
  // Writes a value of `sub_key` below `key`, creating the sub-key and its missing parents
  // in the same commit: no reader sees the key without the value.
  std::expected<void, RegError> set_key_value(const RegKey& key, std::string_view sub_key,
                                              std::string_view name,
                                              const RegValue& value) const;
  // Copies a value into `buffer`. 2 when the key or the value is missing; 234 with the
  // size needed when the buffer is too small (the type is not told then).
  std::expected<RegQueryResult, RegError> query_value(const RegKey& key, std::string_view name,
                                                      std::span<uint8_t> buffer) const;
  // Deletes a value; 2 when it does not exist.
  std::expected<void, RegError> delete_value(const RegKey& key, std::string_view name) const;
  // Deletes `sub_key` below `key` with everything under it; 2 when it does not exist.
  std::expected<void, RegError> delete_tree(const RegKey& key, std::string_view sub_key) const;

  // A hive as text, keys in the order they were made and values in the order they were
  // first written, one line each: "[path]" for a key, then `"name"=type:data` with data as
  // UTF-8 text for the string types (a MULTI_SZ's NULs as "\0"), decimal for a DWORD and
  // hexadecimal otherwise. For tests and diagnostics.
  std::expected<std::string, RegError> dump(RegRoot root) const;

  const std::filesystem::path& folder() const { return folder_; }
  bool elevated() const { return elevated_; }

  // Lets `count` more changes succeed, then fails every later one with 1016 before it
  // touches the hive; copies of this store share the count. For tests.
  void fail_changes_after_for_testing(long count);

 private:
  std::expected<void, RegError> allow_change() const;

  std::filesystem::path folder_;
  bool elevated_;
  std::shared_ptr<std::atomic<long>> changes_left_;
};

// UTF-16LE bytes of `text` (UTF-8, invalid sequences as U+FFFD) followed by a NUL unit.
std::vector<uint8_t> utf16_string_bytes(std::string_view text);

// A REG_SZ value holding `text`.
RegValue reg_string(std::string_view text);
// A REG_DWORD value.
RegValue reg_dword(uint32_t number);

}  // namespace morvek::platform
