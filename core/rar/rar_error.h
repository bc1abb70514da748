// The UnRAR library's result codes as the engine's errors.
#pragma once

#include <string>
#include <utility>

#include "core/common/archive_error.h"

namespace morvek {

// The library's result codes that Morvek tells apart (the library's public values; 25 is
// given by newer library versions only).
inline constexpr int kRarSuccess = 0;
inline constexpr int kRarEndOfArchive = 10;
inline constexpr int kRarBadData = 12;
inline constexpr int kRarOpenFailed = 15;
inline constexpr int kRarUnknown = 21;
inline constexpr int kRarMissingPassword = 22;
inline constexpr int kRarBadPassword = 24;
inline constexpr int kRarLargeDictionary = 25;

// What the library was doing when it failed; some codes read differently per step.
enum class RarStep { Open, ReadHeader, Process };

struct RarFailure {
  RarFailure(int failure_code, RarStep failure_step, std::string volume = {})
      : code(failure_code), step(failure_step), missing_volume(std::move(volume)) {}

  int code = kRarUnknown;
  RarStep step = RarStep::Open;
  // The volume the library asked for and did not find, when that is why it failed.
  std::string missing_volume;
  // The library answered "end of archive" before the archive's end: a cut or damaged
  // file. `last_read` names the entry read last (empty: none was).
  bool unfinished = false;
  std::string last_read;
};

// The library's text for a failure ("File CRC error", "Unmapped DLL error code: 99" ...);
// a missing volume is named after the text; an unfinished archive gets Morvek's own text,
// naming what was read last.
std::string rar_failure_text(const RarFailure& failure);

// PasswordRequired for code 22, WrongPassword for 24, otherwise Rar with the text above.
ArchiveError rar_error(const RarFailure& failure);

// As rar_error, except that damaged data (12) while processing an encrypted entry is what a
// wrong password produces: WrongPassword.
ArchiveError rar_entry_error(const RarFailure& failure, bool encrypted);

}  // namespace morvek
