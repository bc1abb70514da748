// Serialising a 7z header: the plain header of an archive and the encoded-header record
// that points at a packed header.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sevenzip/sevenzip_database.h"

namespace morvek::sevenzip {

// The header bytes (kHeader ...) of `database`. Files with a stream take the substreams
// in order; the others are written as empty streams (folders, or empty files). Names,
// and the three time columns when at least one file has that time, are written; no
// attributes.
std::vector<uint8_t> build_header(const Database& database);

// The encoded-header bytes (kEncodedHeader ...) for a header packed as `streams`.
std::vector<uint8_t> build_encoded_header(const StreamsInfo& streams);

}  // namespace morvek::sevenzip
