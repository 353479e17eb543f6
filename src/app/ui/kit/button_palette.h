/*
 * Holds the fixed colours of the kit's buttons as a stateless table that can be read at compile
 * time. A caller picks a ButtonVariant and gets a whole ButtonPalette by value.
 */
#pragma once

#include "app/ui/colors.h"

namespace mirval::ui {

enum class ButtonVariant {
  Primary = 0,
  Secondary = 1,
  Tonal = 2,
  Subtle = 3,
  Plain = 4,
  Rose = 5,
  DangerSubtle = 6,
  Danger = 7,
};

// Kept by hand beside the enum: a new variant must be added here as well, or loops over this list
// miss it.
inline constexpr ButtonVariant kButtonVariants[] = {
    ButtonVariant::Primary, ButtonVariant::Secondary,    ButtonVariant::Tonal,
    ButtonVariant::Subtle,  ButtonVariant::Plain,        ButtonVariant::Rose,
    ButtonVariant::DangerSubtle, ButtonVariant::Danger,
};

// button_palette fills these fields by position, and all have the same type, so reordering them
// would swap colours without a compile error.
struct ButtonPalette {
  Rgba background;
  Rgba text;
  Rgba hover_background;
  Rgba active_background;
  Rgba hover_text;
  friend constexpr bool operator==(const ButtonPalette&, const ButtonPalette&) = default;
};

// The five colours of a button variant.
constexpr ButtonPalette button_palette(ButtonVariant variant) {
  switch (variant) {
    case ButtonVariant::Primary:
      return {rgb(0xC91749), rgb(0xFAFAFA), rgb(0xD82756), rgb(0xA31039), rgb(0xFAFAFA)};
    case ButtonVariant::Secondary:
      return {rgb(0x1B1B21), rgb(0xFAFAFA), rgb(0x282830), rgb(0x3C3C48), rgb(0xFAFAFA)};
    case ButtonVariant::Tonal:
      return {rgb(0x282830), rgb(0xFAFAFA), rgb(0x34343C), rgb(0x3C3C48), rgb(0xFAFAFA)};
    case ButtonVariant::Subtle:
      // The hover fill is white at alpha 0x12, 18 of 255 or about 7 %, so it lightens whatever
      // lies behind the button.
      return {kTransparent, rgb(0xB7B7C2), rgb(0xFFFFFF, 0x12), rgb(0x3C3C48), rgb(0xFAFAFA)};
    case ButtonVariant::Plain:
      return {kTransparent, rgb(0xFAFAFA), kTransparent, kTransparent, rgb(0xFAFAFA)};
    case ButtonVariant::Rose:
      return {rgb(0x3B222D), rgb(0xFDA4AF), rgb(0x482D38), rgb(0x633145), rgb(0xFDA4AF)};
    case ButtonVariant::DangerSubtle:
      return {kTransparent, rgb(0xB7B7C2), rgb(0xFB7185, 0x1C), rgb(0x532C33), rgb(0xFECACA)};
    case ButtonVariant::Danger:
      return {rgb(0x482229), rgb(0xFECACA), rgb(0x532C33), rgb(0x73333D), rgb(0xFECACA)};
  }
  // Reached just by a value outside the enumerators; each colour is then fully transparent.
  return {};
}

// The only border of the table: Secondary's 1 px line.
inline constexpr Rgba kSecondaryBorder = rgb(0x2E2E36);

}  // namespace mirval::ui
