/*
 * Sets the process's character-type locale to C.UTF-8 once, guarded by a function-local once flag.
 */
#include "core/rar/utf8_locale.h"

#include <clocale>
#include <mutex>

namespace morvek {

void ensure_utf8_ctype_locale() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_CTYPE, "C.UTF-8"); });
}

}  // namespace morvek
