/*
 * Registers the interface's font files with Qt, picks the family the interface draws with, and
 * writes colours, palette and default font into the application. The start goes through
 * setup_ui_fonts, which hands the embedded files to apply_ui_fonts; that drops the faces of the
 * previous call, registers the new ones, checks the weights if asked, and ends in write_theme. The
 * theme and the list of registered faces are function-local statics without a lock, shared by
 * these calls. theme() and ui_font read what write_theme stored last.
 */
#include "app/ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QRawFont>
#include <QResource>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

// Q_INIT_RESOURCE declares a function where it is expanded, so it has to stand outside every
// namespace; inside mirval::ui it would look for a symbol that does not exist.
static void init_font_resources() { Q_INIT_RESOURCE(ui_fonts); }

namespace mirval::ui {
namespace {

// Until write_theme has run this holds the defaults of Theme: the fallback family and invalid
// colours.
Theme& theme_storage() {
  static Theme value;
  return value;
}

// The order matches kUiFontWeights entry by entry: a rejected file is reported with the weight at
// its index, so both lists change together.
constexpr const char* kFontResources[5] = {
    ":/fonts/Inter-Regular.otf", ":/fonts/Inter-Medium.otf", ":/fonts/Inter-SemiBold.otf",
    ":/fonts/Inter-Bold.otf",    ":/fonts/Inter-Black.otf",
};

// The face behind a resolved font, so that two weights falling on the same file compare equal
// (a synthesised bold of the same face included).
QByteArray face_identity(const QRawFont& font) {
  // An empty identity means that no face was found; the caller tests for it before comparing, so
  // two missing faces are not reported as duplicates.
  if (!font.isValid()) return {};
  return font.fontTable("name") + font.fontTable("head");
}

// Works on the faces registered just before: the family must be known, each weight must resolve to
// a face not seen yet, and each test character must give one glyph of positive width. It stops at
// the first failure.
std::expected<void, std::string> check_distinct_weights() {
  const QStringList families = QFontDatabase::families();
  if (!families.contains(QString::fromUtf8(kUiFontFamily))) {
    return std::unexpected(
        "assertion failed: text.all_font_names().iter().any(|name| name == UI_FONT_FAMILY)");
  }
  const QString text = QString::fromUtf8(kGlyphTestText);
  QList<QByteArray> seen;
  for (int weight : kUiFontWeights) {
    const QRawFont font = resolve_ui_font_weight(static_cast<float>(weight));
    const QByteArray id = face_identity(font);
    if (id.isEmpty()) return std::unexpected(fmt::format("No font for weight {}", weight));
    if (seen.contains(id)) return std::unexpected("Missing a distinct font weight");
    seen.push_back(id);
    // This steps through UTF-16 units, which are whole characters only as long as the test text
    // stays within the Basic Multilingual Plane.
    for (const QChar ch : text) {
      const QList<quint32> glyphs = font.glyphIndexesForString(QString(ch));
      const QList<QPointF> advances = font.advancesForGlyphIndexes(glyphs);
      if (advances.size() != 1 || !(advances[0].x() > 0)) {
        return std::unexpected(
            "assertion failed: text.advance(id, px(FONT_BODY), character).unwrap().width > "
            "px(0.)");
      }
    }
  }
  return {};
}

// The theme is filled first, because the palette below takes many of its colours from it.
void write_theme(QApplication& app, const QString& family) {
  Theme& t = theme_storage();
  t.font_family = family;
  t.font_size = kFontBody;
  t.radius = kThemeRadius;
  t.background = Qt::transparent;
  t.border = Qt::transparent;
  t.text = qcolor(color::kText);
  t.primary = qcolor(color::kAccent);
  t.primary_hover = qcolor(color::kAccentHover);
  t.primary_active = qcolor(color::kAccentPressed);
  t.primary_text = qcolor(color::kText);
  t.focus_ring = Qt::transparent;
  t.input_border = Qt::transparent;
  t.muted = qcolor(color::kMuted);
  t.muted_text = qcolor(color::kMutedText);
  t.popover = qcolor(color::kInset);
  t.popover_text = qcolor(color::kText);
  t.selection = qcolor(color::kSelection);

  // The dark Fusion palette the standard widgets (inputs, dialogs, menus) draw with.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(style);
  // The application owns the style it was given; if Fusion could not be created, the current style
  // stays and draws with this palette.
  QPalette p;
  const QColor window = qcolor(color::kWindow);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, t.text);
  p.setColor(QPalette::Base, qcolor(color::kCard));
  p.setColor(QPalette::AlternateBase, t.muted);
  p.setColor(QPalette::Text, t.text);
  p.setColor(QPalette::PlaceholderText, t.muted_text);
  p.setColor(QPalette::Button, t.muted);
  p.setColor(QPalette::ButtonText, t.text);
  p.setColor(QPalette::BrightText, t.text);
  p.setColor(QPalette::Highlight, t.selection);
  p.setColor(QPalette::HighlightedText, t.text);
  p.setColor(QPalette::ToolTipBase, t.popover);
  p.setColor(QPalette::ToolTipText, t.popover_text);
  p.setColor(QPalette::Link, t.primary);
  p.setColor(QPalette::Light, qcolor(color::kPressed));
  p.setColor(QPalette::Midlight, qcolor(color::kTonalHover));
  p.setColor(QPalette::Mid, qcolor(color::kBorder));
  p.setColor(QPalette::Dark, qcolor(color::kCard));
  p.setColor(QPalette::Shadow, Qt::black);
  // setColor without a group writes all groups, so the disabled colours must come after the
  // general ones or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, t.muted_text);
  }
  app.setPalette(p);

  QFont font(family);
  font.setPixelSize(kFontBody);
  app.setFont(font);
}

}  // namespace

QColor qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

const Theme& theme() { return theme_storage(); }

// The family is read at the call, so a font made before the theme was written keeps the fallback
// family.
QFont ui_font(int pixel_size, int weight) {
  QFont font(theme().font_family);
  font.setPixelSize(pixel_size);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QList<QByteArray> embedded_ui_fonts() {
  // Resources linked in from a static library are not registered by themselves, so this must
  // precede the lookups.
  init_font_resources();
  QList<QByteArray> files;
  for (const char* path : kFontResources) {
    const QResource resource(QString::fromUtf8(path));
    // The fonts are stored uncompressed, so the bytes are read in place.
    if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
      // The empty entry keeps the later files at the index that names their weight.
      files.push_back(QByteArray());
      continue;
    }
    files.push_back(QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                            static_cast<qsizetype>(resource.size())));
  }
  return files;
}

namespace {

// The faces the last call registered. Each call replaces them, so that what the self-check
// judges and what the interface draws with are the files of that call, with no face left
// over from an earlier set or from a set that was rejected half-way.
std::vector<int>& registered_faces() {
  static std::vector<int> faces;
  return faces;
}

// Emptying the list along with the removal keeps an id from being removed twice.
void drop_registered_faces() {
  for (int face : registered_faces()) QFontDatabase::removeApplicationFont(face);
  registered_faces().clear();
}

}  // namespace

// A rejected file ends the self-check with an error before the theme is written; without the check
// it is only printed and the fallback family is used. A failed weight check also leaves the theme
// as it was, but the new faces stay registered.
std::expected<QString, std::string> apply_ui_fonts(QApplication& app, bool check_layout,
                                                   const QList<QByteArray>& font_files) {
  std::string failure;
  drop_registered_faces();
  // The system's fonts are listed first: a system copy of the same family and style listed
  // after the embedded files would take their place, and its file would be loaded beside
  // the embedded bytes.
  (void)QFontDatabase::families();
  for (qsizetype i = 0; i < font_files.size() && failure.empty(); ++i) {
    const int face = QFontDatabase::addApplicationFontFromData(font_files[i]);
    if (face < 0) {
      // Files are counted from one: if the second of five is rejected, i is 1 and the text reads
      // "font file 2 of 5 (weight 500)". Past the fifth file the weight is given as 0.
      failure = fmt::format("the text system rejected font file {} of {} (weight {})", i + 1,
                            font_files.size(), i < 5 ? kUiFontWeights[i] : 0);
    } else {
      registered_faces().push_back(face);
    }
  }
  QString family = QString::fromUtf8(kUiFontFamily);
  if (!failure.empty()) {
    drop_registered_faces();
    std::string message = fmt::format("Could not load {}: {}", kUiFontFamily, failure);
    if (check_layout) return std::unexpected(std::move(message));
    std::fprintf(stderr, "%s\n", message.c_str());
    family = QString::fromUtf8(kFallbackFontFamily);
  } else if (check_layout) {
    if (auto checked = check_distinct_weights(); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  write_theme(app, family);
  return family;
}

void setup_ui_fonts(QApplication& app, bool check_layout) {
  if (auto applied = apply_ui_fonts(app, check_layout, embedded_ui_fonts()); !applied) {
    // std::exit does not unwind the stack, so automatic objects of the callers are not destroyed.
    std::fprintf(stderr, "%s\n", applied.error().c_str());
    std::exit(1);
  }
}

// Names the interface family itself rather than the theme's, so the self-check can run before
// write_theme. Without font merging, a missing character is not quietly taken from another family.
QRawFont resolve_ui_font_weight(float weight) {
  QFont font(QString::fromUtf8(kUiFontFamily));
  font.setPixelSize(kFontBody);
  font.setWeight(static_cast<QFont::Weight>(static_cast<int>(weight)));
  font.setStyle(QFont::StyleNormal);
  font.setStyleStrategy(QFont::NoFontMerging);
  return QRawFont::fromFont(font);
}

}  // namespace mirval::ui
