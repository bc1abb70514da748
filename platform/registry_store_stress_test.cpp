/*
 * Forks two writer processes that each add 500 DWORD values, named with their own prefix, to one
 * HKCU key while this process keeps reading the key, then checks that all 1000 values arrived with
 * the right numbers. The parent polls with waitpid until both children are reaped. A child that
 * cannot open the key exits with 3, and one whose write fails exits with 4, so either fails the
 * exit-status check. A read counts as a failure only when the open fails or the query fails with a
 * code other than 2.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "tests/support/temp_folder.h"

namespace morvek::platform {
namespace {

using morvek::testing::TempFolder;

// A predefined root is always open and writable, so it can serve as the parent of every call.
const RegKey kUser = RegKey::predefined(RegRoot::CurrentUser);

// Two processes write 500 values each into one key while this one reads: every value
// arrives and no read fails.
TEST(RegistryStore, ConcurrentWritersLoseNothingAndReadersNeverFail) {
  TempFolder dir;
  RegistryStore reader(dir.path(), false);
  // The key exists before the fork, so both children only open it and neither races to create it.
  ASSERT_TRUE(reader.create_key(kUser, "Software\\Shared"));
  std::vector<pid_t> writers;
  for (char prefix : {'a', 'b'}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child builds its own store and ends with _exit, which skips the gtest state and atexit
    // handlers it inherited through fork.
    if (child == 0) {
      RegistryStore store(dir.path(), false);
      auto key = store.open_key(kUser, "Software\\Shared", RegAccess::AllAccess);
      if (!key) _exit(3);
      for (uint32_t i = 0; i < 500; ++i) {
        if (!store.set_value(*key, std::string(1, prefix) + std::to_string(i), reg_dword(i))) _exit(4);
      }
      _exit(0);
    }
    writers.push_back(child);
  }
  size_t reads = 0;
  size_t failures = 0;
  // Reaps finished children without blocking and marks each one with pid 0, so a child is never
  // waited on twice.
  auto all_done = [&] {
    for (pid_t& pid : writers) {
      if (pid == 0) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      }
    }
    return std::all_of(writers.begin(), writers.end(), [](pid_t pid) { return pid == 0; });
  };
  while (!all_done()) {
    auto key = reader.open_key(kUser, "Software\\Shared", RegAccess::Read);
    std::array<uint8_t, 4> buffer{};
    // Value "a0" is missing until writer a's first commit, which is why code 2 is tolerated below;
    // four bytes hold a DWORD, so 234 cannot occur.
    auto value = key ? reader.query_value(*key, "a0", buffer) : std::unexpected(key.error());
    if (!key || (!value && value.error().code != 2)) ++failures;
    ++reads;
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(reads, 0u);
  auto key = reader.open_key(kUser, "Software\\Shared", RegAccess::Read);
  ASSERT_TRUE(key);
  for (char prefix : {'a', 'b'}) {
    for (uint32_t i = 0; i < 500; ++i) {
      const std::string name = std::string(1, prefix) + std::to_string(i);
      std::array<uint8_t, 4> buffer{};
      auto value = reader.query_value(*key, name, buffer);
      ASSERT_TRUE(value) << name;
      EXPECT_EQ(value->type, kRegDword);
      // The copied bytes must equal the encoding reg_dword gives the same number.
      EXPECT_EQ((RegValue{kRegDword, {buffer.begin(), buffer.end()}}), reg_dword(i)) << name;
    }
  }
}

}  // namespace
}  // namespace morvek::platform
