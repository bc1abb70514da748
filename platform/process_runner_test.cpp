#include "platform/process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace morvek::platform {
namespace {

TEST(ProcessRunner, BothPipesAreDrainedTogether) {
  // 2 MiB on each pipe, written alternately: a runner that read one pipe to its end first
  // would wait forever on a child blocked writing the other.
  auto run = run_process({"sh", "-c",
                          "i=0; while [ $i -lt 8 ]; do head -c 262144 /dev/zero | tr '\\0' o; "
                          "head -c 262144 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; exit 3"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, std::string(2u << 20, 'o'));
  EXPECT_EQ(run->err, std::string(2u << 20, 'e'));
}

TEST(ProcessRunner, ArgumentsArePassedAsTheyAreWithEmptyInputAndNoOtherDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto run = run_process({"sh", "-c", "printf '%s|' \"$@\"; cat; ls /proc/self/fd >&2", "sh",
                          "a b", "$HOME", "'q'", "`x`;y", ""});
  ::close(leaked);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "a b|$HOME|'q'|`x`;y||");
  // 0, 1, 2 and the one ls opens to list the folder.
  EXPECT_EQ(run->err, "0\n1\n2\n3\n");
}

TEST(ProcessRunner, MissingProgramAnswersTheSystemText) {
  for (const char* program : {"morvek-no-such-program", "/nonexistent/folder/program"}) {
    auto run = run_process({program});
    ASSERT_FALSE(run) << program;
    EXPECT_EQ(run.error().text(), "No such file or directory (os error 2)") << program;
  }
}

TEST(ProcessRunner, SignalEndsWithANonZeroCode) {
  auto run = run_process({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 128 + 9);
}

}  // namespace
}  // namespace morvek::platform
