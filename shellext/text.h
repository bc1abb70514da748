// Text as the extension meets it: UTF-8 in its table and in file paths, UTF-16 across the
// COM interfaces; and the user's interface language.
#ifndef MORVEK_SHELLEXT_TEXT_H_
#define MORVEK_SHELLEXT_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace shellext {

// `bytes` as UTF-16; each invalid UTF-8 sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view bytes);

// `text` as UTF-8, or none when it holds an unpaired surrogate.
std::optional<std::string> to_utf8_strict(std::u16string_view text);

// True when the user's interface language is Spanish: the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty names it, and its language part (before '_', '.'
// or '@') is "es". Read anew on every call.
bool ui_language_is_spanish();

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_TEXT_H_
