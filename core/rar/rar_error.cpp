/*
 * Turns a library failure into the engine's error. rar_failure_text picks the message in a fixed
 * order: an unfinished archive first, then a missing volume, then the code-and-step table, and
 * last a generic text that carries the raw code. rar_error gives the two password codes their own
 * kinds and passes everything else as Rar with that text. rar_entry_error also reads damaged data
 * in an encrypted entry that is being processed as a wrong password.
 */
#include "core/rar/rar_error.h"

#include <array>
#include <string_view>

namespace morvek {
namespace {

// One row per library code, with a text for each of the three steps; a code whose meaning does not
// change with the step repeats the same text in all three.
struct CodeText {
  int code;
  std::string_view opening;      // while opening the archive
  std::string_view header;       // while reading a header
  std::string_view processing;   // while skipping, testing or extracting an entry
};

// Searched linearly by code; codes 10 through 25 each appear once, so the first match is the only
// one. Code 12, for example, reads "Archive header damaged" at Open but "File CRC error" at
// Process.
constexpr std::array<CodeText, 16> kTexts = {{
    {10, "Archive end", "Archive end", "Archive end"},
    {11, "Not enough memory", "Not enough memory", "Not enough memory"},
    {12, "Archive header damaged", "File header damaged", "File CRC error"},
    {13, "Not a RAR archive", "Not a RAR archive", "Not a RAR archive"},
    {14, "Unknown encryption", "Unknown archive format", "Unknown archive format"},
    {15, "Could not open archive", "Could not open archive", "Could not open next volume"},
    {16, "Could not create file", "Could not create file", "Could not create file"},
    {17, "Could not close file", "Could not close file", "Could not close file"},
    {18, "Read error", "Read error", "Read error"},
    {19, "Write error", "Write error", "Write error"},
    {20, "Archive comment was truncated to fit to buffer",
     "Archive comment was truncated to fit to buffer",
     "Archive comment was truncated to fit to buffer"},
    {21, "Unknown error", "Unknown error", "Unknown error"},
    {22, "Password for encrypted archive not specified",
     "Password for encrypted archive not specified",
     "Password for encrypted archive not specified"},
    {23, "Cannot open file source for reference record",
     "Cannot open file source for reference record",
     "Cannot open file source for reference record"},
    {24, "Wrong password was specified", "Wrong password was specified",
     "Wrong password was specified"},
    {25, "Archive uses a dictionary too large for this build",
     "Archive uses a dictionary too large for this build",
     "Archive uses a dictionary too large for this build"},
}};

}  // namespace

std::string rar_failure_text(const RarFailure& failure) {
  // Checked before anything else, whatever the code: the text names the entry read last in
  // guillemets, or the archive's header when no entry was read.
  if (failure.unfinished) {
    return "archivo dañado o incompleto: la lectura no llega a su final; lo último leído es " +
           (failure.last_read.empty() ? std::string("la cabecera del archivo")
                                      : "«" + failure.last_read + "»");
  }
  // Comes before the table lookup, so it replaces the step's own text: code 15 at ReadHeader with
  // a volume named gives the next-volume text plus the path, not "Could not open archive".
  if (!failure.missing_volume.empty()) {
    // Whatever step noticed it, the set ends at a volume that is not there.
    return "Could not open next volume: " + failure.missing_volume;
  }
  for (const CodeText& entry : kTexts) {
    if (entry.code != failure.code) continue;
    switch (failure.step) {
      case RarStep::Open: return std::string(entry.opening);
      case RarStep::ReadHeader: return std::string(entry.header);
      case RarStep::Process: return std::string(entry.processing);
    }
  }
  // Codes outside the table, such as 9 or 26, keep their number in the text.
  return "Unmapped DLL error code: " + std::to_string(failure.code);
}

ArchiveError rar_error(const RarFailure& failure) {
  // The password kinds carry no text, so step, volume and unfinished state are dropped for codes
  // 22 and 24.
  switch (failure.code) {
    case kRarMissingPassword: return ArchiveError::password_required();
    case kRarBadPassword: return ArchiveError::wrong_password();
    default: return ArchiveError::rar(rar_failure_text(failure));
  }
}

ArchiveError rar_entry_error(const RarFailure& failure, bool encrypted) {
  // All three conditions must hold. Code 12 at Open or ReadHeader, or on an unencrypted entry,
  // keeps its damaged-header or CRC text.
  if (encrypted && failure.code == kRarBadData && failure.step == RarStep::Process) {
    return ArchiveError::wrong_password();
  }
  return rar_error(failure);
}

}  // namespace morvek
