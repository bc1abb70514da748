// Facts about the machine and the process that the engine sizes its work by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/io_error.h"

namespace morvek::platform {

// Processors this process may run on; 0 when it cannot be told. Thread-safe.
unsigned processor_count();

// Replaces what processor_count() answers, for tests; std::nullopt restores the real
// count. Not meant to race with processor_count() callers.
void set_processor_count_for_testing(std::optional<unsigned> count);

// Fills `out` from the system's random generator (getrandom). Fails only when the
// kernel refuses.
std::expected<void, IoError> fill_random(std::span<uint8_t> out);

}  // namespace morvek::platform
