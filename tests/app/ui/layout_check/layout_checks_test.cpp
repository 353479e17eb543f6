/*
 * Feeds hand-made rectangles to the layout checks and compares the outcome with the exact message
 * expected, so no window or toolkit is needed. Each test builds a table of cases, mostly one that
 * passes and then variants that each break one promise, and expect_cases runs them in order. An
 * Outcome is empty when the check passes and otherwise carries one message. Where a case breaks
 * several promises, its expected text therefore also fixes which of them is tested first. Numbers
 * just inside and just outside a limit pin the tolerances.
 */
#include "app/ui/layout_check/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace mirval::ui::layout_check {
namespace {

using Rs = std::vector<Rect>;

// One row of a table. The name is printed with a mismatch, since all rows of a test share the same
// assertion lines and could not be told apart otherwise.
struct Case {
  std::string name;
  // Called only inside expect_cases, so the lambdas may capture locals of the test by reference:
  // those are still alive while the table is run.
  std::function<Outcome()> run;
  std::optional<std::string> message;  // none: the check passes
};

// Handles three situations: a pass was wanted, a failure was wanted but the check passed, or both
// have a message and the texts are compared. The failures are non-fatal, so one wrong row does not
// hide those after it. An empty outcome is not dereferenced: the middle branch catches it, and the
// streamed text of the first is evaluated only when the expectation fails.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome outcome = c.run();
    if (!c.message) {
      EXPECT_FALSE(outcome) << c.name << ": " << outcome->message;
    } else if (!outcome) {
      ADD_FAILURE() << c.name << ": passed, expected " << *c.message;
    } else {
      EXPECT_EQ(outcome->message, *c.message) << c.name;
    }
  }
}

// Builds the text of a failed equality, with the optional explanation after a colon on the first
// line. eq("3", "4", "Header controls changed") gives "assertion `left == right` failed: Header
// controls changed", then "  left: 3" and " right: 4" on lines of their own. The values are passed
// as text, so a case also pins how a number, a size or a point is printed.
std::string eq(std::string_view left, std::string_view right, std::string_view text = {}) {
  return std::string("assertion `left == right` failed") + (text.empty() ? "" : ": " + std::string(text)) +
         "\n  left: " + std::string(left) + "\n right: " + std::string(right);
}

// The helpers order the two zeros, which the built-in operators treat as equal. A check that a top
// is at least 0 thus refuses -0, as the badge and dropdown cases further down rely on. Equal
// values with the same sign still satisfy ge and le.
TEST(LayoutOrderTest, NegativeZeroIsBelowPositiveZero) {
  EXPECT_TRUE(-0.0f >= 0.0f);  // what the checks must not rely on
  EXPECT_FALSE(ge(-0.0f, 0.0f));
  EXPECT_TRUE(lt(-0.0f, 0.0f));
  EXPECT_TRUE(le(-0.0f, 0.0f));
  EXPECT_TRUE(ge(0.0f, -0.0f));
  EXPECT_TRUE(gt(0.0f, -0.0f));
  EXPECT_TRUE(ge(-0.0f, -0.0f));
  EXPECT_TRUE(le(1.0f, 1.0f));
  EXPECT_FALSE(lt(1.0f, 1.0f));
  // NaN is tried on either side. No helper may answer true for it, so a coordinate that is not a
  // number cannot slip through a limit.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(ge(nan, 0.0f) || le(nan, 0.0f) || lt(0.0f, nan) || gt(0.0f, nan));
}

// The arguments of a check are positional: the order of the rectangles tells it which is the icon,
// the badge or a button. Rs{{}} is a list with one all-zero rectangle, not an empty list, and is
// used where only the count matters.
TEST(LayoutChecksTest, MainWindowAndHome) {
  // The icon's centre is at x 32 and its top at 100. A badge at x 14 has its centre at 31, short
  // of the 36 required; one at y 77 ends at 97, 3 px from the icon's top where 2 are allowed; one
  // at x 31 ends at 65, outside the rail.
  const Rect icon{20, 100, 24, 24};
  const Rect badge{24, 82, 34, 20};  // centre 41 >= 32 + 4, top + 20 = 102 within 2 of 100
  // Ends at x 864, exactly where the first button begins: touching is accepted, and a control at
  // 863 already overlaps.
  const Rect drag{64, 0, 800, 64};
  // Keeps the drag area and two buttons fixed and varies only the last control. All of them have
  // their centre at y 32; a control at 17.5 has it at 33.5, which is 1.5 px off where 1 is
  // allowed.
  auto header = [&](Rect control) { return Rs{drag, {864, 16, 32, 32}, {896, 16, 32, 32}, control}; };
  // In the artwork cases the third rectangle is the fade, which must be taller than the header: 65
  // passes, 64 does not. The all-zero second rectangle in the failing rows leaves the expected
  // message about the third unchanged. The heading has no tolerance: the title ends at 100, so a
  // rate at 99.5 fails. The update icon must be 18 x 18 with its centre within 1 px of the
  // label's: 11 + 9 and 10 + 10 are both 20, while an icon at 13 is centred at 22.
  expect_cases({
      {"badge passes", [&] { return check_rail_badge(Rs{icon, badge}); }, std::nullopt},
      {"badge alone", [&] { return check_rail_badge(Rs{badge}); }, "Missing update icon or unread badge"},
      // 19.5 high fails on its height before anything else (it is also too narrow).
      {"badge 19.5", [&] { return check_rail_badge(Rs{icon, {24, 82, 20, 19.5f}}); }, eq("19.5", "20")},
      {"badge narrow", [&] { return check_rail_badge(Rs{icon, {24, 82, 33.5f, 20}}); },
       "assertion failed: badge.size.width >= px(34.)"},
      {"badge left", [&] { return check_rail_badge(Rs{icon, {14, 82, 34, 20}}); },
       "assertion failed: badge.origin.x + badge.size.width / 2. >=\n"
       "    icon.origin.x + icon.size.width / 2. + px(4.)"},
      {"badge high", [&] { return check_rail_badge(Rs{icon, {24, 77, 34, 20}}); },
       "assertion failed: (badge.bottom() - icon.origin.y).abs() <= px(2.)"},
      {"badge -0 top", [&] { return check_rail_badge(Rs{{20, 19, 24, 24}, {24, -0.0f, 34, 20}}); },
       "assertion failed: badge.origin.y >= px(0.) && badge.right() < px(SIDEBAR_WIDTH)"},
      {"badge +0 top", [&] { return check_rail_badge(Rs{{20, 19, 24, 24}, {24, 0.0f, 34, 20}}); }, std::nullopt},
      {"badge outside rail", [&] { return check_rail_badge(Rs{icon, {31, 82, 34, 20}}); },
       "assertion failed: badge.origin.y >= px(0.) && badge.right() < px(SIDEBAR_WIDTH)"},

      {"header passes", [&] { return check_window_header(header({928, 16, 32, 32}), 64); }, std::nullopt},
      {"header three", [&] { return check_window_header(Rs{drag, drag, drag}, 64); },
       eq("3", "4", "Header controls changed")},
      {"header short drag", [&] { return check_window_header(Rs{{0, 0, 100, 64}, drag, drag, drag}, 64); },
       "assertion failed: drag.size.width > px(100.) && drag.size.height == header_height"},
      {"header height", [&] { return check_window_header(header({928, 16, 32, 32}), 56); },
       "assertion failed: drag.size.width > px(100.) && drag.size.height == header_height"},
      {"header overlap", [&] { return check_window_header(header({863, 16, 32, 32}), 64); },
       "Drag area overlaps a button"},
      {"header centre", [&] { return check_window_header(header({928, 17.5f, 32, 32}), 64); },
       "assertion failed: (control.center().y - controls_center).abs() <= px(1.)"},

      {"artwork passes", [] { return check_artwork_backdrop(Rs{{0, 0, 900, 700}, {0, 0, 900, 700}, {0, 0, 900, 65}}); },
       std::nullopt},
      {"artwork two", [] { return check_artwork_backdrop(Rs{{0, 0, 9, 9}, {0, 0, 9, 9}}); },
       "Expected artwork and both background gradients"},
      {"artwork origin", [] { return check_artwork_backdrop(Rs{{0, 0, 900, 700}, {}, {0, 1, 900, 65}}); },
       eq("(0, 1)", "(0, 0)")},
      {"artwork width", [] { return check_artwork_backdrop(Rs{{0, 0, 900, 700}, {}, {0, 0, 899, 65}}); },
       eq("899", "900")},
      {"artwork fade", [] { return check_artwork_backdrop(Rs{{0, 0, 900, 700}, {}, {0, 0, 900, 64}}); },
       "assertion failed: top_fade.size.height > px(HEADER_HEIGHT)"},

      {"heading passes", [] { return check_server_heading(Rs{{0, 10, 100, 30}, {100, 10, 40, 20}}); }, std::nullopt},
      {"heading one", [] { return check_server_heading(Rs{{}}); }, "Expected server name and rate"},
      {"heading tops", [] { return check_server_heading(Rs{{0, 10, 100, 30}, {100, 12, 40, 20}}); }, eq("10", "12")},
      {"heading rate", [] { return check_server_heading(Rs{{0, 10, 100, 30}, {99.5f, 10, 40, 20}}); },
       "assertion failed: rate.origin.x >= title.right()"},

      {"update content passes", [] { return check_update_button_content(Rs{{0, 11, 18, 18}, {24, 10, 60, 20}}); },
       std::nullopt},
      {"update content one", [] { return check_update_button_content(Rs{{}}); }, "Expected an update icon and label"},
      {"update icon size", [] { return check_update_button_content(Rs{{0, 11, 16, 18}, {24, 10, 60, 20}}); },
       eq("16 x 18", "18 x 18")},
      {"update centres", [] { return check_update_button_content(Rs{{0, 13, 18, 18}, {24, 10, 60, 20}}); },
       "assertion failed: (icon.center().y - label.center().y).abs() <= px(1.)"},
  });
}

// The second argument tells whether a job is running. While it is, the update action must be
// exactly 300 wide, the width of its progress display; while idle it must stay below that. The
// pair 299 and 300 is therefore tried in both states, with opposite results.
TEST(LayoutChecksTest, ClientActionsWidthDependsOnTheJob) {
  // Ends at x 160, so with the gap of 12 the update action belongs at 172. At 174 the gap is 14,
  // beyond the tolerance of 1 px. Heights of 36 and 38 are each reported against 40, whichever of
  // the two actions has them.
  const Rect play{0, 500, 160, 40};
  expect_cases({
      {"idle", [&] { return check_client_actions(Rs{play, {172, 500, 299, 40}}, false); }, std::nullopt},
      {"running", [&] { return check_client_actions(Rs{play, {172, 500, 300, 40}}, true); }, std::nullopt},
      {"300 while idle", [&] { return check_client_actions(Rs{play, {172, 500, 300, 40}}, false); },
       "assertion failed: bounds[1].size.width < px(UPDATE_PROGRESS_WIDTH)"},
      {"299 while running", [&] { return check_client_actions(Rs{play, {172, 500, 299, 40}}, true); },
       eq("299", "300")},
      {"alone", [&] { return check_client_actions(Rs{play}, false); },
       eq("1", "2", "Play and update must share one action row")},
      {"height", [&] { return check_client_actions(Rs{play, {172, 500, 200, 36}}, false); }, eq("36", "40")},
      {"heights", [&] { return check_client_actions(Rs{{0, 500, 160, 38}, {172, 500, 200, 40}}, false); },
       eq("38", "40")},
      {"tops", [&] { return check_client_actions(Rs{play, {172, 501, 200, 40}}, false); }, eq("500", "501")},
      {"gap", [&] { return check_client_actions(Rs{play, {174, 500, 200, 40}}, false); },
       "assertion failed: (bounds[1].origin.x - bounds[0].right() - px(12.)).abs() <= px(1.)"},
  });
}

// Covers the feed from the page column down to a single text block. The column, wrapper and block
// checks answer an empty list with an index message as an ordinary failure, instead of reading
// past its end. A wrapper without a known cell height passes whatever it holds, even nothing.
TEST(LayoutChecksTest, GameUpdates) {
  // Passed by reference and written by check_game_update_card. The starting value 5 is one that no
  // card here has, so the 40 expected at the end must come from the check.
  std::optional<float> cell = 5.0f;
  // Neighbouring blocks may overlap by 0.5 px but not by 0.75: a block ending at 10 may be
  // followed by one at 9.5, not by one at 9.25. A wrapper of 39.5 still holds a cell of 40, one of
  // 39 does not. For a block the second argument concerns its last character: 39 fits a height of
  // 40, and 40 does not. The optional third argument is the laid-out height, compared in both
  // directions: 40 against 40.5 passes, 400 against 40 and 40 against 400 both fail.
  expect_cases({
      {"column", [] { return check_game_updates_column(Rs{{0, 56, 10, 10}}); }, std::nullopt},
      {"column empty", [] { return check_game_updates_column(Rs{}); },
       "index out of bounds: the len is 0 but the index is 0"},
      {"column top", [] { return check_game_updates_column(Rs{{0, 57, 10, 10}}); }, eq("57", "56")},
      {"single block", [] { return check_feed_list(Rs{{0, 0, 10, 10}}); }, std::nullopt},
      {"overlap 0.5", [] { return check_feed_list(Rs{{0, 0, 10, 10}, {0, 9.5f, 10, 10}}); }, std::nullopt},
      {"overlap 0.75", [] { return check_feed_list(Rs{{0, 0, 10, 10}, {0, 9.25f, 10, 10}}); },
       "Update feed blocks overlap"},
      {"card", [&] { return check_game_update_card(Rs{{0, 0, 10, 10}, {0, 10, 10, 30}}, cell); }, std::nullopt},
      {"card overlap", [&] { return check_game_update_card(Rs{{0, 0, 10, 10}, {0, 9, 10, 30}}, cell); },
       "Update feed blocks overlap"},
      {"wrapper no cell", [] { return check_game_update_wrapper(Rs{}, std::nullopt); }, std::nullopt},
      {"wrapper holds", [] { return check_game_update_wrapper(Rs{{0, 0, 10, 39.5f}}, 40.0f); }, std::nullopt},
      {"wrapper empty", [] { return check_game_update_wrapper(Rs{}, 40.0f); },
       "index out of bounds: the len is 0 but the index is 0"},
      {"wrapper short", [] { return check_game_update_wrapper(Rs{{0, 0, 10, 39}}, 40.0f); },
       "Update text exceeds the article height"},
      {"block", [] { return check_game_update_block(Rs{{0, 0, 10, 40}}, 39.0f); }, std::nullopt},
      {"block no last", [] { return check_game_update_block(Rs{{0, 0, 10, 40}}, std::nullopt); },
       "Last character is missing from the update"},
      {"block empty", [] { return check_game_update_block(Rs{}, 1.0f); },
       "index out of bounds: the len is 0 but the index is 0"},
      {"block exceeds", [] { return check_game_update_block(Rs{{0, 0, 10, 40}}, 40.0f); },
       "Wrapped update text exceeds its allocated height"},
      {"block at its laid-out height", [] { return check_game_update_block(Rs{{0, 0, 10, 40}}, 39.0f, 40.5f); },
       std::nullopt},
      {"block taller than laid out", [] { return check_game_update_block(Rs{{0, 0, 10, 400}}, 39.0f, 40.0f); },
       "Update text height differs from its laid-out height"},
      {"block shorter than laid out", [] { return check_game_update_block(Rs{{0, 0, 10, 40}}, 39.0f, 400.0f); },
       "Update text height differs from its laid-out height"},
  });
  // Run once more because the overlapping card in the table has used the same cell since. The
  // blocks end at 40, which becomes the cell height. An empty card then has to clear it, so that
  // no height of an earlier card stays behind.
  ASSERT_TRUE(check_game_update_card(Rs{{0, 0, 10, 10}, {0, 10, 10, 30}}, cell) == std::nullopt);
  EXPECT_EQ(cell, 40.0f);
  (void)check_game_update_card(Rs{}, cell);
  EXPECT_EQ(cell, std::nullopt);
}

// The overview check decides from the tops of the two cards whether they stand side by side or
// stacked, and then applies different rules. Tops 0.5 px apart still count as one row, while 1 px
// apart counts as stacked, and the first card must then end above the second.
TEST(LayoutChecksTest, Settings) {
  // The side-by-side cards that fit end at 633 + 393 = 1026, which is 1050 less the gutter of 24.
  // Starting the pair at 240 puts the end at 1042, beyond the 1 px allowed.
  const Viewport view{1050, 700};
  // Side by side: 24 gutter, two 393 columns with a 16 gap ending at 1026.
  auto overview = [&](Rs cards) { return check_settings_overview(cards, view, 393, 24); };
  // The overview's tolerances are strict: a width of 392 for 393, or a gap of 632 - 615 = 17 for
  // 16, is off by exactly 1 and fails. Toggle rows must be 363 wide, the card's 393 less a padding
  // of 15 on both sides; two rows of 365 agree with each other and still fail. A log may end at
  // 680 in a viewport of 700, but not at 643 or 701. The log of 349.5 also ends below the
  // viewport, at 700.5, yet its shortness is what gets reported.
  expect_cases({
      {"side by side", [&] { return overview(Rs{{240, 80, 393, 300}, {649, 80, 393, 300}}); },
       "assertion failed: card.right() <= window.viewport_size().width - px(layout.gutter) + px(1.)"},
      {"side by side fits", [&] { return overview(Rs{{224, 80, 393, 300}, {633, 80.5f, 393, 300}}); },
       std::nullopt},
      {"stacked", [&] { return overview(Rs{{600, 80, 393, 300}, {600, 381, 393, 200}}); }, std::nullopt},
      // Tops 1 apart are stacked: tested for order, not for the gap.
      {"tops 1 apart", [&] { return overview(Rs{{224, 80, 393, 300}, {633, 81, 393, 300}}); },
       "assertion failed: bounds[0].bottom() <= bounds[1].origin.y"},
      {"one card", [&] { return overview(Rs{{224, 80, 393, 300}}); },
       eq("1", "2", "Settings overview must contain client and launcher cards")},
      {"width", [&] { return overview(Rs{{224, 80, 392, 300}, {633, 80, 393, 300}}); },
       "assertion failed: (f32::from(card.size.width) - layout.settings_column_width).abs() < 1."},
      {"gap", [&] { return overview(Rs{{222, 80, 393, 300}, {632, 80, 393, 300}}); },
       "assertion failed: (bounds[1].origin.x - bounds[0].right() - px(SETTINGS_COLUMN_GAP)).abs() <\n"
       "    px(1.)"},
      {"bottoms", [&] { return overview(Rs{{224, 80, 393, 300}, {633, 80, 393, 302}}); },
       "assertion failed: (bounds[0].bottom() - bounds[1].bottom()).abs() < px(1.)"},

      {"toggles", [] { return check_toggle_rows(Rs{{0, 0, 363, 40}, {0, 40, 363, 40}}, 393, 15); }, std::nullopt},
      {"toggles one", [] { return check_toggle_rows(Rs{{}}, 393, 15); }, eq("1", "2")},
      {"toggles order", [] { return check_toggle_rows(Rs{{0, 0, 363, 40}, {0, 39, 363, 40}}, 393, 15); },
       "assertion failed: bounds[0].bottom() <= bounds[1].top()"},
      {"toggles widths", [] { return check_toggle_rows(Rs{{0, 0, 363, 40}, {0, 40, 362, 40}}, 393, 15); },
       eq("363", "362")},
      {"toggles padding", [] { return check_toggle_rows(Rs{{0, 0, 365, 40}, {0, 40, 365, 40}}, 393, 15); },
       "Toggle rows fill the settings card between its padding"},

      {"log", [&] { return check_log_tab(Rs{{0, 60, 800, 40}, {0, 100, 800, 580}}, view); }, std::nullopt},
      {"log one", [&] { return check_log_tab(Rs{{}}, view); }, "Expected log toolbar and scroll area"},
      {"log order", [&] { return check_log_tab(Rs{{0, 60, 800, 41}, {0, 100, 800, 580}}, view); },
       "assertion failed: toolbar.bottom() <= log.origin.y"},
      {"log short", [&] { return check_log_tab(Rs{{0, 60, 800, 40}, {0, 351, 800, 349.5f}}, view); },
       "Log is too short: Bounds { origin: (0, 351), size: 800 x 349.5 }"},
      {"log ends early", [&] { return check_log_tab(Rs{{0, 60, 800, 40}, {0, 100, 800, 543}}, view); },
       "Log ends at 643, viewport ends at 700"},
      {"log ends late", [&] { return check_log_tab(Rs{{0, 60, 800, 40}, {0, 100, 800, 601}}, view); },
       "Log ends at 701, viewport ends at 700"},
  });
}

// Goes from the whole page inwards: heading, toolbar and table, then the toolbar's groups, the two
// creation buttons and the table's own parts. The failing rectangles are chosen so that the other
// promises tested before the broken one still hold.
TEST(LayoutChecksTest, AccountsPage) {
  const Viewport view{1050, 700};
  const Rect heading{80, 56, 900, 30};
  const Rect toolbar{80, 96, 900, 32};
  const Rect search{80, 96, 300, 32};
  // Starts 12 px after the search field, which ends at 380, and ends at 592, so the server choice
  // belongs at 604. The case that moves this group to 394 moves the server to 606 as well, which
  // leaves the first gap as the only wrong one.
  const Rect creation{392, 96, 200, 32};
  // Serves as both the first and the last tab, so their tops agree. With its height of 36 a scroll
  // area of 52 is accepted and one of 52.5 is too tall. A last tab at y 176 has wrapped onto a
  // second line.
  const Rect tab{80, 140, 60, 36};
  // The table must end within 2 px of 676, the viewport's 700 less 24: 140 + 536 does, 140 + 530
  // does not. The small table starts at 576 to keep that bottom edge, so only its height of 100 is
  // wrong, as more than 100 is required. Creation buttons may be 1 px apart, not 2. The account
  // table cases with all-zero rectangles work because the tabs are tested before the rows; rows of
  // height 0 would otherwise fail their own minimum height.
  expect_cases({
      {"page", [&] { return check_accounts_page(Rs{heading, toolbar, {80, 140, 900, 536}}, view); }, std::nullopt},
      {"page two", [&] { return check_accounts_page(Rs{heading, toolbar}, view); },
       "Expected account page heading, toolbar and table"},
      {"page heading", [&] { return check_accounts_page(Rs{{80, 58.5f, 900, 30}, toolbar, {80, 140, 900, 536}}, view); },
       "assertion failed: (heading.origin.y - px(SECONDARY_HEADER_HEIGHT + PAGE_TOP_PADDING)).abs() <=\n"
       "    px(2.)"},
      {"page heading order", [&] { return check_accounts_page(Rs{{80, 56, 900, 41}, toolbar, {80, 140, 900, 536}}, view); },
       "assertion failed: heading.bottom() <= toolbar.origin.y"},
      {"page toolbar order", [&] { return check_accounts_page(Rs{heading, toolbar, {80, 127, 900, 549}}, view); },
       "assertion failed: toolbar.bottom() <= table.origin.y"},
      {"page table small", [&] { return check_accounts_page(Rs{heading, toolbar, {80, 576, 900, 100}}, view); },
       "assertion failed: table.size.height > px(100.)"},
      {"page table bottom", [&] { return check_accounts_page(Rs{heading, toolbar, {80, 140, 900, 530}}, view); },
       "assertion failed: (table.bottom() - (window.viewport_size().height - px(24.))).abs() <= px(2.)"},

      {"toolbar", [&] { return check_accounts_toolbar(Rs{search, creation, {604, 96, 150, 32}}); }, std::nullopt},
      {"toolbar two", [&] { return check_accounts_toolbar(Rs{search, creation}); },
       "Expected search, creation group and default server"},
      {"toolbar top", [&] { return check_accounts_toolbar(Rs{search, creation, {604, 97, 150, 32}}); },
       eq("97", "96")},
      {"toolbar height", [&] { return check_accounts_toolbar(Rs{search, {392, 96, 200, 30}, {604, 96, 150, 32}}); },
       eq("30", "32")},
      {"toolbar creation gap", [&] { return check_accounts_toolbar(Rs{search, {394, 96, 200, 32}, {606, 96, 150, 32}}); },
       "assertion failed: (creation.origin.x - search.right() - px(12.)).abs() <= px(1.)"},
      {"toolbar server gap", [&] { return check_accounts_toolbar(Rs{search, creation, {602, 96, 150, 32}}); },
       "assertion failed: (server.origin.x - creation.right() - px(12.)).abs() <= px(1.)"},

      {"creation", [] { return check_creation_group(Rs{{0, 1, 100, 30}, {101, 1, 90, 30}}); }, std::nullopt},
      {"creation one", [] { return check_creation_group(Rs{{}}); }, "Expected two creation buttons"},
      {"creation tops", [] { return check_creation_group(Rs{{0, 1, 100, 30}, {100, 2, 90, 30}}); }, eq("1", "2")},
      {"creation height", [] { return check_creation_group(Rs{{0, 1, 100, 30}, {100, 1, 90, 32}}); }, eq("32", "30")},
      {"creation gap", [] { return check_creation_group(Rs{{0, 1, 100, 30}, {102, 1, 90, 30}}); },
       "assertion failed: (list.origin.x - account.right()).abs() <= px(1.)"},

      {"table", [&] { return check_account_table(Rs{{80, 140, 900, 40}, {80, 180, 900, 30}, {80, 210, 900, 400}}, tab, tab, {80, 140, 900, 52}); },
       std::nullopt},
      {"table two", [&] { return check_account_table(Rs{{}, {}}, tab, tab, {}); },
       "Expected tabs, columns, and account rows"},
      {"table no tab", [&] { return check_account_table(Rs{{}, {}, {}}, std::nullopt, std::nullopt, {}); },
       "Missing main tab"},
      {"table no last", [&] { return check_account_table(Rs{{}, {}, {}}, tab, std::nullopt, {}); },
       "Missing last tab"},
      {"table tab tops", [&] { return check_account_table(Rs{{}, {}, {}}, tab, Rect{200, 176, 60, 36}, {}); },
       eq("140", "176")},
      {"table scroll", [&] { return check_account_table(Rs{{}, {}, {}}, tab, tab, {80, 140, 900, 52.5f}); },
       "assertion failed: tabs_scroll.bounds().size.height <=\n"
       "    first.size.height + px(ACCOUNT_TABS_SCROLLBAR_SPACE)"},
      {"table header", [&] { return check_account_table(Rs{{80, 140, 900, 41}, {80, 180, 900, 30}, {80, 210, 900, 400}}, tab, tab, {}); },
       "assertion failed: tabs.bottom() <= header.top()"},
      {"table rows order", [&] { return check_account_table(Rs{{80, 140, 900, 40}, {80, 180, 900, 31}, {80, 210, 900, 400}}, tab, tab, {}); },
       "assertion failed: header.bottom() <= rows.top()"},
      {"table rows", [&] { return check_account_table(Rs{{80, 140, 900, 40}, {80, 180, 900, 30}, {80, 210, 900, 100}}, tab, tab, {}); },
       "assertion failed: rows.size.height > px(100.)"},
  });
}

// Some checks here look at nothing but the number of children. Rs(4) makes four all-zero
// rectangles, which is enough for the editor's fields and its footer. The second argument of
// check_editor_fields is the count expected, 5 when an error message is shown and 4 without one.
TEST(LayoutChecksTest, AccountRowsEditorAndDropdowns) {
  // Repeated at the same x in the passing case too, so the actions are not tested for horizontal
  // order or overlap, only for size and a common top.
  const Rect b32{0, 4, 32, 32};
  const Viewport view{1050, 700};
  // An input of 32.5 passes and one of 31 counts as squeezed. Pickers may differ by 1 px in width,
  // and the second belongs at 212, which is 200 + 12. A dropdown option may touch the viewport's
  // lower edge: 672 + 28 is 700, while 673 gives 701. A top of -0 is refused as if it lay above
  // the window. The wide case differs from the first option in x as well, but leaving the viewport
  // at 900 + 200 = 1100 is reported before the alignment.
  expect_cases({
      // A long key combination widens its button; only its height counts.
      {"actions", [&] { return check_account_row_actions(Rs{b32, {40, 4, 180, 32}, b32, b32}); }, std::nullopt},
      {"actions three", [&] { return check_account_row_actions(Rs{b32, b32, b32}); }, "Expected four account actions"},
      {"actions size", [&] { return check_account_row_actions(Rs{b32, b32, {0, 4, 30, 32}, b32}); },
       eq("30 x 32", "32 x 32")},
      {"actions top", [&] { return check_account_row_actions(Rs{b32, b32, b32, {0, 5, 32, 32}}); }, eq("5", "4")},
      {"actions binding", [&] { return check_account_row_actions(Rs{{0, 4, 32, 32}, {40, 4, 180, 34}, b32, b32}); },
       eq("34", "32")},
      {"fields 4", [] { return check_editor_fields(Rs(4), 4); }, std::nullopt},
      {"fields 5 with error", [] { return check_editor_fields(Rs(5), 5); }, std::nullopt},
      {"fields 4 with error", [] { return check_editor_fields(Rs(4), 5); },
       eq("4", "5", "Unexpected account form message")},
      {"fields 5 without", [] { return check_editor_fields(Rs(5), 4); },
       eq("5", "4", "Unexpected account form message")},
      {"field", [] { return check_labelled_field(Rs{{0, 0, 200, 18}, {0, 22, 200, 32.5f}}); }, std::nullopt},
      {"field one", [] { return check_labelled_field(Rs{{}}); }, "Missing field layout"},
      {"field squeezed", [] { return check_labelled_field(Rs{{0, 0, 200, 18}, {0, 22, 200, 31}}); },
       "Input was squeezed: 200 x 31"},
      {"pickers", [] { return check_picker_row(Rs{{0, 0, 200, 50}, {212, 0, 201, 50}}); }, std::nullopt},
      {"pickers one", [] { return check_picker_row(Rs{{}}); }, eq("1", "2")},
      {"pickers width", [] { return check_picker_row(Rs{{0, 0, 200, 50}, {212, 0, 202, 50}}); },
       "assertion failed: (columns[0].size.width - columns[1].size.width).abs() <= px(1.)"},
      {"pickers tops", [] { return check_picker_row(Rs{{0, 0, 200, 50}, {212, 1, 200, 50}}); }, eq("0", "1")},
      {"pickers gap", [] { return check_picker_row(Rs{{0, 0, 200, 50}, {210, 0, 200, 50}}); },
       "assertion failed: (columns[1].origin.x - columns[0].right() - px(12.)).abs() <= px(1.)"},
      {"footer", [] { return check_editor_footer(Rs(1)); }, std::nullopt},
      {"footer two", [] { return check_editor_footer(Rs(2)); },
       eq("2", "1", "Expected only the account submit button")},

      {"dropdown", [&] { return check_dropdown_in_viewport(Rs{{10, 672, 200, 28}}, view); }, std::nullopt},
      {"dropdown empty", [&] { return check_dropdown_in_viewport(Rs{}, view); }, "Missing dropdown options"},
      {"dropdown below", [&] { return check_dropdown_in_viewport(Rs{{10, 673, 200, 28}}, view); },
       "assertion failed: first.origin.y >= px(0.) && first.bottom() <= viewport.height"},
      {"dropdown -0", [&] { return check_dropdown_in_viewport(Rs{{10, -0.0f, 200, 28}}, view); },
       "assertion failed: first.origin.y >= px(0.) && first.bottom() <= viewport.height"},
      {"dropdown wide", [&] { return check_dropdown_in_viewport(Rs{{10, 0, 200, 28}, {900, 28, 200, 28}}, view); },
       "assertion failed: item.origin.x >= px(0.) && item.right() <= viewport.width"},
      {"dropdown left", [&] { return check_dropdown_in_viewport(Rs{{10, 0, 200, 28}, {11, 28, 200, 28}}, view); },
       eq("11", "10")},
      {"dropdown width", [&] { return check_dropdown_in_viewport(Rs{{10, 0, 200, 28}, {10, 28, 199, 28}}, view); },
       eq("199", "200")},
      {"dropdown height", [&] { return check_dropdown_in_viewport(Rs{{10, 0, 200, 28}, {10, 28, 200, 30}}, view); },
       eq("30", "28")},
  });
}

}  // namespace
}  // namespace mirval::ui::layout_check
