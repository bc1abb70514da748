// The window's icon, drawn by the program itself: a 32 x 32 RGBA image.
#pragma once

#include <array>
#include <cstdint>

namespace morvek::app {

inline constexpr int kIconSize = 32;

// Rows top to bottom, 4 bytes (R, G, B, A) per pixel; fully transparent outside the shape.
std::array<uint8_t, kIconSize * kIconSize * 4> window_icon_pixels();

}  // namespace morvek::app
