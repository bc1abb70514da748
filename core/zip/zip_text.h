// Entry names between their stored bytes and text.
#pragma once

#include <string>
#include <string_view>

namespace morvek::zip {

// The text of a stored name. Flagged UTF-8 is taken as UTF-8 (invalid sequences replaced).
// An unflagged name that is valid UTF-8 is taken as UTF-8 too, since that is what Unix
// writers store without the flag; any other unflagged name is read as code page 437, the
// zip format's original character set.
std::string entry_name_text(std::string_view raw, bool utf8_flag);

// True when a name needs the UTF-8 flag: it has a byte outside ASCII.
bool needs_utf8_flag(std::string_view name);

}  // namespace morvek::zip
