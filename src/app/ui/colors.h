#pragma once

#include <cstdint>

namespace mirval::ui {

// A colour as the kit writes it: 0xRRGGBB plus an alpha byte (0xFF opaque, 0 transparent).
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

constexpr Rgba rgb(std::uint32_t hex, std::uint8_t alpha = 0xFF) {
  return Rgba{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
              static_cast<std::uint8_t>(hex), alpha};
}

constexpr Rgba kTransparent{};

// The colours that recur through the kit.
namespace color {
inline constexpr Rgba kText = rgb(0xFAFAFA);
inline constexpr Rgba kMutedText = rgb(0xB7B7C2);
inline constexpr Rgba kCard = rgb(0x1B1B21);
inline constexpr Rgba kInset = rgb(0x24242C);
inline constexpr Rgba kMuted = rgb(0x282830);
inline constexpr Rgba kTonalHover = rgb(0x34343C);
inline constexpr Rgba kPressed = rgb(0x3C3C48);
inline constexpr Rgba kBorder = rgb(0x2E2E36);
inline constexpr Rgba kAccent = rgb(0xC91749);
inline constexpr Rgba kAccentHover = rgb(0xD82756);
inline constexpr Rgba kAccentPressed = rgb(0xA31039);
inline constexpr Rgba kSelection = rgb(0x3B222D);
// The mark of the element that has the keys, reached with Tab.
inline constexpr Rgba kFocusMark = rgb(0xFDA4AF);
inline constexpr Rgba kDangerText = rgb(0xFECACA);
inline constexpr Rgba kDanger = rgb(0x482229);
inline constexpr Rgba kDangerPressed = rgb(0x532C33);
// The window's own backdrop behind every page.
inline constexpr Rgba kWindow = rgb(0x111115);
}  // namespace color

}  // namespace mirval::ui
