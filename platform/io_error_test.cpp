/*
 * Checks IoError's texts, kinds and codes: the errno mapping, the prefix at() adds, the prefix
 * swap renamed() makes, and the held-open and custom constructors. The expected texts follow the
 * system's messages and errno numbers as they are on Linux.
 */
#include "platform/io_error.h"

#include <gtest/gtest.h>

#include <string>

namespace morvek::platform {
namespace {

TEST(IoError, SystemErrorsCarryTheSystemTextAndCode) {
  const IoError error = IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(error.code(), ENOENT);
  // The exact text depends on the system's message and on ENOENT being 2.
  EXPECT_EQ(error.text(), "No such file or directory (os error 2)");
}

TEST(IoError, KindsOfSystemErrors) {
  struct Case {
    int code;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound},         {ENOTDIR, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied}, {EPERM, IoErrorKind::PermissionDenied},
      {EINTR, IoErrorKind::Interrupted},       {EIO, IoErrorKind::Other},
      {ENAMETOOLONG, IoErrorKind::Other},      {ENOSPC, IoErrorKind::Other},
  };
  // Codes kind_of_errno does not single out, such as EIO, ENAMETOOLONG or ENOSPC, fall under
  // Other.
  for (const auto& c : cases) EXPECT_EQ(IoError::from_errno(c.code).kind(), c.kind) << c.code;
}

TEST(IoError, AtPutsTheOperationAndPathInFront) {
  const IoError error = IoError::from_errno(EACCES).at("/x/y");
  EXPECT_EQ(error.text(), "IO error for operation on /x/y: Permission denied (os error 13)");
  EXPECT_EQ(error.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(error.code(), EACCES);
  // from_errno_at is from_errno followed by at(), and the two compare equal in all three fields.
  EXPECT_EQ(IoError::from_errno_at(EACCES, "/x/y"), error);
}

TEST(IoError, RenamedNamesAnotherFileOnlyWhereAtNamedTheFirst) {
  const IoError full = IoError::from_errno(ENOSPC);
  struct Case {
    IoError error;
    std::string text;
  };
  const Case cases[] = {
      {full.at("/x/a.zip.1f3e.tmp"), "IO error for operation on /x/a.zip: " + full.text()},
      // Another file named, or a name that only begins the same: left as it was.
      {full.at("/x/b.zip"), "IO error for operation on /x/b.zip: " + full.text()},
      {full.at("/x/a.zip.1f3e.tmp.old"), "IO error for operation on /x/a.zip.1f3e.tmp.old: " + full.text()},
      {full, full.text()},
  };
  for (const Case& c : cases) {
    // Each case swaps the same pair of names; the third case's name begins with
    // "/x/a.zip.1f3e.tmp" but the prefix includes ": ", so it is left alone.
    const IoError renamed = c.error.renamed("/x/a.zip.1f3e.tmp", "/x/a.zip");
    EXPECT_EQ(renamed.text(), c.text);
    EXPECT_EQ(renamed.code(), ENOSPC);
    // Renaming changes only the text: ENOSPC keeps kind Other and its code.
    EXPECT_EQ(renamed.kind(), IoErrorKind::Other);
  }
}

TEST(IoError, HeldOpenKeepsItsCode) {
  for (int code : {kSharingViolationCode, kLockViolationCode}) {
    const IoError error = IoError::held_open(code);
    EXPECT_EQ(error.kind(), IoErrorKind::HeldOpen);
    EXPECT_EQ(error.code(), code);
    // Only the ending is checked, since the two codes give different messages.
    EXPECT_TRUE(error.text().ends_with("(os error " + std::to_string(code) + ")"));
  }
}

TEST(IoError, CustomErrorsShowTheirTextAlone) {
  const IoError error = IoError::custom(IoErrorKind::Interrupted, "cancelado");
  EXPECT_EQ(error.text(), "cancelado");
  // Custom errors carry code 0, and their text gets no system message or code added.
  EXPECT_EQ(error.code(), 0);
}

}  // namespace
}  // namespace morvek::platform
