#pragma once

#include <cstdint>
#include <optional>

namespace mirval::platform {

// Windows names a letter or digit key by its virtual-key code, which a Cyrillic or other
// non-Latin layout leaves as it is: the key that types "а" in the Russian layout is still F.
// On Linux the key's place on the keyboard is its XKB keycode (the evdev code plus 8), which
// X11 and Wayland hand over as the native scan code. Gives the letter ('a'..'z') or digit
// ('0'..'9') of the key at that place, or none for any other key or an unknown code (0).
std::optional<char> virtual_key_letter(std::uint32_t native_scan_code);

}  // namespace mirval::platform
