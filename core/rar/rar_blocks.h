// A walk over the block headers of one RAR file (a whole archive, or one volume of a set)
// that tells whether the file ends where its headers say it should. The UnRAR library
// answers "end of archive" also when it cannot read a header (a cut file, a damaged
// header), so the reader asks this walk before it takes that answer as the end.
//
// The input is hostile: every length is checked against what remains of the file, every
// header's checksum is verified, and a header is read into memory only once its size is
// known to fit the file and the format's limit (2 MiB for RAR 5, 64 KiB before).
#pragma once

#include <cstdint>

#include "platform/file_system.h"

namespace morvek {

enum class RarEnding {
  // The end-of-archive block was reached and says no volume follows; or the archive was
  // written before such blocks existed and its last block ends exactly at the file's end.
  Complete,
  // The end-of-archive block was reached and says another volume follows.
  MoreVolumes,
  // The headers are encrypted from here on and cannot be walked without the key; what can
  // be checked without it holds (RAR 5: the encrypted part is made of whole 16-byte
  // blocks, each header after its 16-byte starting vector).
  Encrypted,
  // A RAR 1.4 archive (its signature "RE~^" at the start of the file), whose blocks this
  // walk does not read: whether it ends soundly cannot be told here.
  Unknown,
  // Anything else: no RAR signature, a header or data area running past the file's end, a
  // header whose checksum does not match, or no end-of-archive block where one belongs.
  Damaged,
};

// Walks the headers of the RAR file open as `file`, `size` bytes long. A signature after
// a self-extracting program (within its first MiB) is found too. Reads with read_at only;
// a read failure answers Damaged.
RarEnding rar_ending(const platform::InputFile& file, uint64_t size);

}  // namespace morvek
