#include "app/ui/theme.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QRawFont>

#include "app/ui/ui_test_app.h"
#include "support/temp_dir.h"

namespace mirval::ui {
namespace {

using test::ensure_ui_app;

TEST(UiFonts, EmbeddedFilesGiveFiveDistinctFacesOfInter) {
  ensure_ui_app();
  // The test's font configuration holds no Inter: only the embedded files can supply it.
  ASSERT_FALSE(QFontDatabase::families().contains("Inter"));
  const QList<QByteArray> files = embedded_ui_fonts();
  ASSERT_EQ(files.size(), 5);
  for (const QByteArray& file : files) EXPECT_GT(file.size(), 100'000);

  const auto family = apply_ui_fonts(*qApp, true, files);  // strict: the self-check runs
  ASSERT_TRUE(family.has_value()) << family.error();
  EXPECT_EQ(*family, "Inter");
  QStringList styles;
  for (int weight : kUiFontWeights) {
    const QRawFont font = resolve_ui_font_weight(static_cast<float>(weight));
    ASSERT_TRUE(font.isValid());
    EXPECT_EQ(font.familyName(), "Inter");
    EXPECT_FALSE(styles.contains(font.styleName())) << font.styleName().toStdString();
    styles.push_back(font.styleName());
  }
  EXPECT_EQ(theme().font_family, "Inter");
  EXPECT_EQ(QApplication::font().family(), "Inter");
  EXPECT_EQ(QApplication::font().pixelSize(), 15);
}

// The big-endian 32-bit word at `at` of `data`, or nullopt past its end.
std::optional<std::uint32_t> word_at(const QByteArray& data, qsizetype at) {
  if (at < 0 || at + 4 > data.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (qsizetype i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(data[at + i]);
  return value;
}

// The font revision of the file's "head" table (16.16 fixed point) to three decimals, as
// the typeface's version is written ("3.019").
std::optional<std::string> font_revision(const QByteArray& file) {
  const auto tables = word_at(file, 4);
  if (!tables) return std::nullopt;
  const std::uint32_t count = *tables >> 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    const qsizetype record = 12 + 16 * static_cast<qsizetype>(i);
    const auto tag = word_at(file, record);
    const auto offset = word_at(file, record + 8);
    if (!tag || !offset) return std::nullopt;
    if (*tag != 0x68656164) continue;  // "head"
    const auto revision = word_at(file, static_cast<qsizetype>(*offset) + 4);
    if (!revision) return std::nullopt;
    return fmt::format("{:.3f}", *revision / 65536.0);
  }
  return std::nullopt;
}

// The five embedded files are the typeface, version and format the README names: Inter
// 3.019 as OpenType with CFF outlines (Debian's fonts-inter), in place of Inter 4.001 as
// TrueType, which this system cannot have.
TEST(UiFonts, TheEmbeddedTypefaceIsTheOneTheReadmeNames) {
  constexpr std::string_view kVersion = "3.019";
  const std::string readme = test::read_file(MIRVAL_README);
  EXPECT_NE(readme.find(fmt::format("Inter {}, OpenType/CFF", kVersion)), std::string::npos)
      << "the README does not name the embedded typeface";
  const QList<QByteArray> files = embedded_ui_fonts();
  ASSERT_EQ(files.size(), 5);
  for (const QByteArray& file : files) {
    EXPECT_TRUE(file.startsWith("OTTO")) << "not OpenType/CFF";
    EXPECT_EQ(font_revision(file), kVersion);
  }
}

TEST(UiFonts, RejectedFilesFallBackToSegoeUiWithOneLine) {
  ensure_ui_app();
  const QList<QByteArray> broken(5, QByteArray("not a font"));
  testing::internal::CaptureStderr();
  const auto family = apply_ui_fonts(*qApp, false, broken);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(family.has_value());
  EXPECT_EQ(*family, "Segoe UI");
  EXPECT_EQ(err.rfind("Could not load Inter: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(theme().font_family, "Segoe UI");
  EXPECT_EQ(theme().font_size, 15);
  EXPECT_EQ(theme().radius, 8);
  EXPECT_EQ(theme().text, QColor(0xFA, 0xFA, 0xFA));
  EXPECT_EQ(theme().primary, QColor(0xC9, 0x17, 0x49));
  EXPECT_EQ(theme().selection, QColor(0x3B, 0x22, 0x2D));
  EXPECT_EQ(theme().focus_ring.alpha(), 0);
}

TEST(UiFonts, StrictModeStopsOnRejectedFilesAndOnAMissingWeight) {
  ensure_ui_app();
  const auto rejected = apply_ui_fonts(*qApp, true, QList<QByteArray>(5, QByteArray("x")));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().rfind("Could not load Inter: ", 0), 0u) << rejected.error();

  // The Regular face in place of the Medium one: 500 falls on a face another weight has.
  QList<QByteArray> files = embedded_ui_fonts();
  files[1] = files[0];
  const auto missing = apply_ui_fonts(*qApp, true, files);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Missing a distinct font weight");
}

TEST(UiFonts, StartUpRegistersTheEmbeddedFiles) {
  ensure_ui_app();
  // Outside the self-check the same start-up goes on.
  setup_ui_fonts(*qApp, false);
  EXPECT_EQ(theme().font_family, "Inter");
}

}  // namespace
}  // namespace mirval::ui
