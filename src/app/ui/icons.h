#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirval::ui {

// The 24 icon names the kit serves; views ask for "icons/" + name + ".svg".
inline constexpr std::string_view kIconNames[] = {
    "arrow-left",    "arrow-right", "book-open",     "building-2", "check",     "chevron-down",
    "chevron-left",  "chevron-right", "chevron-up",  "circle-user", "close",    "ellipsis",
    "external-link", "info",        "keyboard",      "minus",      "pause",     "play",
    "plus",          "refresh-cw",  "settings",      "star",       "star-filled", "user",
};

// The SVG document served under an exact path ("icons/close.svg"), borrowed from the program
// image; nothing for any other path. Safe from any thread.
std::optional<std::string_view> load_icon_asset(std::string_view path);

// Listing is never served: empty for every prefix.
std::vector<std::string> list_icon_assets(std::string_view prefix);

// The icon drawn as a coverage mask filled with one colour, `size` logical pixels square at the
// given device pixel ratio; a null image when the name is not served.
QImage render_icon(std::string_view name, int size, const QColor& color, qreal device_pixel_ratio);

// The launcher's own icon, one 256 x 256 image; null when it cannot be decoded. The image can
// be decoded on any thread; the icon is made from it on the interface thread.
QImage launcher_icon_image();
QIcon launcher_icon(const QImage& image);
QIcon launcher_icon();

// The launcher's logo, 128 x 128 with alpha; null when it cannot be decoded.
QImage launcher_logo();

}  // namespace mirval::ui
