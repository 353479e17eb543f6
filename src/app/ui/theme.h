#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QList>
#include <QString>

#include <expected>
#include <string>

#include "app/ui/colors.h"

class QApplication;
class QRawFont;

namespace mirval::ui {

inline constexpr const char* kUiFontFamily = "Inter";
inline constexpr const char* kFallbackFontFamily = "Segoe UI";
inline constexpr int kFontBody = 15;      // px; also the main window's rem
inline constexpr int kThemeRadius = 8;    // px
inline constexpr int kUiFontWeights[5] = {400, 500, 600, 700, 900};
// Five Cyrillic letters, A, a, z, 0, 9 and the multiplication sign.
inline constexpr const char* kGlyphTestText = "АЖЁяёAaz09×";

// A length in rems of the main window, rounded to whole logical pixels.
constexpr int rem(double rems) { return static_cast<int>(rems * kFontBody + 0.5); }

QColor qcolor(Rgba c);

// The values the start-up writes into the application's theme.
struct Theme {
  QString font_family = kFallbackFontFamily;
  int font_size = kFontBody;
  int radius = kThemeRadius;
  QColor background;            // painted by the root view
  QColor border;
  QColor text;
  QColor primary;
  QColor primary_hover;
  QColor primary_active;
  QColor primary_text;
  QColor focus_ring;
  QColor input_border;
  QColor muted;
  QColor muted_text;
  QColor popover;
  QColor popover_text;
  QColor selection;
};

// The theme as last written by setup_ui_fonts (the fallback family before that).
const Theme& theme();

// A font of the interface family at a pixel size and weight (400 … 900).
QFont ui_font(int pixel_size, int weight);

// The five embedded font files in registration order (400, 500, 600, 700, 900), borrowed from
// the program image.
QList<QByteArray> embedded_ui_fonts();

// Registers the given font files, chooses the family and writes the theme, as the start-up does.
// Returns the family chosen; an error is a stop of the layout self-check (only with
// check_layout), whose text the caller reports before ending the process.
std::expected<QString, std::string> apply_ui_fonts(QApplication& app, bool check_layout,
                                                   const QList<QByteArray>& font_files);

// Start-up: apply_ui_fonts with the embedded files; a self-check stop ends the process.
void setup_ui_fonts(QApplication& app, bool check_layout);

// The interface family at one weight, upright, resolved to a concrete font.
QRawFont resolve_ui_font_weight(float weight);

}  // namespace mirval::ui
