/*
 * Rasterizes the icon pixel by pixel: window_icon_pixels visits every (x, y) in row order and asks
 * pixel for its colour, and pixel picks it by geometric tests where earlier tests win over later
 * ones.
 */
#include "app/shell/window_icon.h"

#include <cstdlib>

namespace morvek::app {
namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba kTransparent{0, 0, 0, 0};
constexpr Rgba kBox{0x1f, 0x6f, 0xb2, 0xff};
constexpr Rgba kBoxShade{0x17, 0x55, 0x8a, 0xff};
constexpr Rgba kZipper{0xf2, 0xf4, 0xf7, 0xff};
constexpr Rgba kPull{0xf5, 0xb0, 0x2e, 0xff};

// A rounded square box with a lid line, a zipper down its middle and a yellow pull tab.
Rgba pixel(int x, int y) {
  constexpr int kMargin = 2;
  constexpr int kRadius = 5;
  const int lo = kMargin;
  const int hi = kIconSize - 1 - kMargin;
  if (x < lo || x > hi || y < lo || y > hi) return kTransparent;
  // Clamping moves only points in the corner zones, onto the nearest corner-circle centre, so the
  // distance test trims corners alone; with hi = 29, pixel (3, 3) clamps to (7, 7), 16 + 16 = 32 >
  // 25, transparent.
  const int cx = x < lo + kRadius ? lo + kRadius : (x > hi - kRadius ? hi - kRadius : x);
  const int cy = y < lo + kRadius ? lo + kRadius : (y > hi - kRadius ? hi - kRadius : y);
  if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > kRadius * kRadius) return kTransparent;

  constexpr int kMiddle = kIconSize / 2;
  // Tested before the zipper so the tab covers it on rows 17–21, columns 13–18.
  if (y >= 17 && y <= 21 && x >= kMiddle - 3 && x <= kMiddle + 2) return kPull;
  if (std::abs(x - kMiddle) <= 1 && y > lo + 2 && y < hi - 2) {
    // The middle column takes the zipper colour on rows divisible by 3 and the side columns on the
    // other rows, giving interlocking teeth.
    return (y % 3 == 0) == (x == kMiddle) ? kZipper : kBoxShade;
  }
  if (y == lo + 7) return kBoxShade;
  return kBox;
}

}  // namespace

std::array<uint8_t, kIconSize * kIconSize * 4> window_icon_pixels() {
  std::array<uint8_t, kIconSize * kIconSize * 4> pixels{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const Rgba p = pixel(x, y);
      // Four bytes per pixel in row order: (x, y) = (1, 1) starts at byte (32 + 1) * 4 = 132.
      const size_t at = static_cast<size_t>((y * kIconSize + x) * 4);
      pixels[at] = p.r;
      pixels[at + 1] = p.g;
      pixels[at + 2] = p.b;
      pixels[at + 3] = p.a;
    }
  }
  return pixels;
}

}  // namespace morvek::app
