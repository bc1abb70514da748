// The UnRAR library converts names and passwords between wide strings and bytes through
// the C library's character-type locale; under the default "C" locale every non-ASCII
// character is lost.
#pragma once

namespace morvek {

// Sets the process's LC_CTYPE to "C.UTF-8", once per process (later calls do nothing).
// Programs call it at start, before any other thread runs; the RAR functions call it again
// before their first library call. setlocale is not thread-safe: the first call must not
// race with another thread's locale-dependent conversions.
void ensure_utf8_ctype_locale();

}  // namespace morvek
