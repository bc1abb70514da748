/*
 * Checks how library failures become engine errors: texts chosen by code and step, the two
 * password codes' own kinds, damaged data in an encrypted entry read as a wrong password, and a
 * missing volume named after the text.
 */
#include "core/rar/rar_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvek {
namespace {

TEST(RarError, TextDependsOnCodeAndStep) {
  struct Case {
    int code;
    RarStep step;
    std::string text;
  };
  // Codes 9 and 26 lie just outside the table's range 10 to 25, so they get the unmapped text with
  // their number.
  const std::vector<Case> cases = {
      {10, RarStep::Process, "Archive end"},
      {12, RarStep::Open, "Archive header damaged"},
      {12, RarStep::ReadHeader, "File header damaged"},
      {12, RarStep::Process, "File CRC error"},
      {13, RarStep::Open, "Not a RAR archive"},
      {14, RarStep::Open, "Unknown encryption"},
      {14, RarStep::ReadHeader, "Unknown archive format"},
      {15, RarStep::Open, "Could not open archive"},
      {15, RarStep::ReadHeader, "Could not open archive"},
      {15, RarStep::Process, "Could not open next volume"},
      {20, RarStep::Open, "Archive comment was truncated to fit to buffer"},
      {23, RarStep::Process, "Cannot open file source for reference record"},
      {25, RarStep::Process, "Archive uses a dictionary too large for this build"},
      {9, RarStep::Open, "Unmapped DLL error code: 9"},
      {26, RarStep::Process, "Unmapped DLL error code: 26"},
  };
  for (const Case& c : cases) {
    // No volume is given and the failure is not unfinished, so only the code-and-step table
    // decides the text.
    const ArchiveError error = rar_error(RarFailure{c.code, c.step, {}});
    EXPECT_EQ(error.kind(), ErrorKind::Rar) << c.code;
    EXPECT_EQ(error.detail(), c.text) << c.code;
  }
}

TEST(RarError, PasswordCodesHaveTheirOwnKinds) {
  EXPECT_EQ(rar_error(RarFailure{22, RarStep::ReadHeader, {}}), ArchiveError::password_required());
  EXPECT_EQ(rar_error(RarFailure{24, RarStep::Process, {}}), ArchiveError::wrong_password());
}

TEST(RarError, DamagedEncryptedEntryIsAWrongPassword) {
  EXPECT_EQ(rar_entry_error(RarFailure{12, RarStep::Process, {}}, true),
            ArchiveError::wrong_password());
  // Unencrypted, the same code 12 at Process keeps its table text.
  EXPECT_EQ(rar_entry_error(RarFailure{12, RarStep::Process, {}}, false),
            ArchiveError::rar("File CRC error"));
  // Other codes on an encrypted entry keep their meaning.
  EXPECT_EQ(rar_entry_error(RarFailure{19, RarStep::Process, {}}, true),
            ArchiveError::rar("Write error"));
  // Only code 12 is reinterpreted for encrypted entries; 22 still goes through rar_error to its
  // own kind.
  EXPECT_EQ(rar_entry_error(RarFailure{22, RarStep::Process, {}}, true),
            ArchiveError::password_required());
}

TEST(RarError, MissingVolumeIsNamed) {
  // Code 15 at ReadHeader alone would read "Could not open archive"; the named volume replaces
  // that with the next-volume text followed by the path.
  const RarFailure failure{15, RarStep::ReadHeader, "/data/set.part3.rar"};
  EXPECT_EQ(rar_error(failure),
            ArchiveError::rar("Could not open next volume: /data/set.part3.rar"));
}

}  // namespace
}  // namespace morvek
