/*
 * Tests measured rectangles against the layout each view promises. A check returns nothing when
 * the promise holds, or the first broken condition as a failure, so the order of the tests decides
 * which message appears. Children are known only by position, so a check that indexes them tests
 * their number first. The checks keep no state; the one value passed between two of them is the
 * cell that check_game_update_card fills and check_game_update_wrapper reads, so the card must be
 * checked first. Exact float comparisons work on rectangles from window_bounds, which converts
 * whole numbers.
 */
#include "app/ui/layout_check/checks.h"

#include <cmath>

#include <fmt/format.h>

namespace mirval::ui::layout_check {
namespace {

// Each of the no-overlap lists: every block starts at most 0.5 above the previous one's
// bottom.
Outcome blocks_in_order(Bounds bounds) {
  // Starting at 1 gives each block a predecessor; an empty list or a single block passes.
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    if (!ge(bounds[i].top() + 0.5f, bounds[i - 1].bottom())) return fail("Update feed blocks overlap");
  }
  return std::nullopt;
}

}  // namespace

// Takes the icon, then the badge, which must sit on top of the icon and to its right. With the
// icon's top at 30, the badge's top may lie from 8 to 12, since top + 20 must come within 2 of 30.
Outcome check_rail_badge(Bounds b) {
  if (b.size() != 2) return fail("Missing update icon or unread badge");
  const Rect& icon = b[0];
  const Rect& badge = b[1];
  if (badge.height != 20.0f) return unequal(badge.height, 20.0f);
  if (!ge(badge.width, 34.0f)) return fail("assertion failed: badge.size.width >= px(34.)");
  if (!ge(badge.center_x(), icon.center_x() + 4.0f)) {
    return fail(
        "assertion failed: badge.origin.x + badge.size.width / 2. >=\n"
        "    icon.origin.x + icon.size.width / 2. + px(4.)");
  }
  // The badge's bottom is its top plus the height it must have, not the measured one.
  if (!le(std::fabs(badge.top() + 20.0f - icon.top()), 2.0f)) {
    return fail("assertion failed: (badge.bottom() - icon.origin.y).abs() <= px(2.)");
  }
  // The badge must stay inside the sidebar: it may touch the window's top edge but has to end
  // before the sidebar's right edge.
  if (!(ge(badge.top(), 0.0f) && lt(badge.right(), kSidebarWidth))) {
    return fail("assertion failed: badge.origin.y >= px(0.) && badge.right() < px(SIDEBAR_WIDTH)");
  }
  return std::nullopt;
}

// Expects the drag area first and then three controls, none of which may start left of the drag
// area's right edge.
Outcome check_window_header(Bounds b, float header_height) {
  if (b.size() != 4) return unequal(b.size(), std::size_t{4}, "Header controls changed");
  const Rect& drag = b[0];
  if (!(gt(drag.width, 100.0f) && drag.height == header_height)) {
    return fail("assertion failed: drag.size.width > px(100.) && drag.size.height == header_height");
  }
  // The centre line is a fixed 32 below the drag area's top, whatever `header_height` is. With
  // that top at 0, a 32 px control at y = 16 is centred on it, while one at y = 18 has its centre
  // at 34 and fails.
  const float controls_center = drag.top() + 32.0f;
  for (const Rect& control : b.subspan(1)) {
    if (!ge(control.left(), drag.right())) return fail("Drag area overlaps a button");
    if (!le(std::fabs(control.center_y() - controls_center), 1.0f)) {
      return fail("assertion failed: (control.center().y - controls_center).abs() <= px(1.)");
    }
  }
  return std::nullopt;
}

// The artwork comes first and the top fade last; the gradient between them is counted but not
// measured. The fade must share the artwork's origin and width exactly and reach below the header.
Outcome check_artwork_backdrop(Bounds b) {
  if (b.size() != 3) return fail("Expected artwork and both background gradients");
  const Rect& artwork = b[0];
  const Rect& top_fade = b[2];
  if (top_fade.x != artwork.x || top_fade.y != artwork.y) {
    return unequal(fmt::format("({}, {})", top_fade.x, top_fade.y), fmt::format("({}, {})", artwork.x, artwork.y));
  }
  if (top_fade.width != artwork.width) return unequal(top_fade.width, artwork.width);
  if (!gt(top_fade.height, kHeaderHeight)) return fail("assertion failed: top_fade.size.height > px(HEADER_HEIGHT)");
  return std::nullopt;
}

// Name and rate must start at exactly the same height, so labels of different heights have to be
// aligned by their tops, not their centres.
Outcome check_server_heading(Bounds b) {
  if (b.size() != 2) return fail("Expected server name and rate");
  if (b[0].top() != b[1].top()) return unequal(b[0].top(), b[1].top());
  if (!ge(b[1].left(), b[0].right())) return fail("assertion failed: rate.origin.x >= title.right()");
  return std::nullopt;
}

Outcome check_update_button_content(Bounds b) {
  if (b.size() != 2) return fail("Expected an update icon and label");
  const Rect& icon = b[0];
  if (icon.width != 18.0f || icon.height != 18.0f) {
    return unequal(fmt::format("{} x {}", icon.width, icon.height), "18 x 18");
  }
  // The size test above makes 9 exactly half the icon's height. An icon at y = 11 has its centre
  // at 20, so the label's centre may lie from 19 to 21.
  if (!le(std::fabs(icon.top() + 9.0f - b[1].center_y()), 1.0f)) {
    return fail("assertion failed: (icon.center().y - label.center().y).abs() <= px(1.)");
  }
  return std::nullopt;
}

Outcome check_client_actions(Bounds b, bool job_running) {
  if (b.size() != 2) return unequal(b.size(), std::size_t{2}, "Play and update must share one action row");
  if (b[1].height != 40.0f) return unequal(b[1].height, 40.0f);
  // While a job runs the update button has exactly the progress width; otherwise it must be
  // narrower, so a button left at the progress width after the job fails here.
  if (job_running) {
    if (b[1].width != kUpdateProgressWidth) return unequal(b[1].width, kUpdateProgressWidth);
  } else if (!lt(b[1].width, kUpdateProgressWidth)) {
    return fail("assertion failed: bounds[1].size.width < px(UPDATE_PROGRESS_WIDTH)");
  }
  if (b[0].height != b[1].height) return unequal(b[0].height, b[1].height);
  if (b[0].top() != b[1].top()) return unequal(b[0].top(), b[1].top());
  // The gap is 12, give or take 1: if the first button ends at 200, the second may start from 211
  // to 213.
  if (!le(std::fabs(b[1].left() - b[0].right() - 12.0f), 1.0f)) {
    return fail("assertion failed: (bounds[1].origin.x - bounds[0].right() - px(12.)).abs() <= px(1.)");
  }
  return std::nullopt;
}

// Only the first child's top is tested, and with no tolerance, unlike the heading in
// check_accounts_page, which may be off by 2.
Outcome check_game_updates_column(Bounds b) {
  if (b.empty()) return out_of_range(0, 0);
  if (b[0].top() != kPageContentTop) return unequal(b[0].top(), kPageContentTop);
  return std::nullopt;
}

Outcome check_feed_list(Bounds b) { return blocks_in_order(b); }

Outcome check_game_update_card(Bounds b, std::optional<float>& cell) {
  if (Outcome broken = blocks_in_order(b)) return broken;
  // Written only once the blocks are in order. An empty card clears the cell, so a bottom edge
  // from an earlier run is not compared with the new layout.
  cell = b.empty() ? std::nullopt : std::optional<float>(b.back().bottom());
  return std::nullopt;
}

Outcome check_game_update_wrapper(Bounds b, std::optional<float> cell) {
  // Without a stored bottom there is nothing to compare, so this passes even when the wrapper has
  // no children.
  if (!cell) return std::nullopt;
  if (b.empty()) return out_of_range(0, 0);
  // With the article ending at 300, text may end at 300.5 at the latest.
  if (!le(*cell, b[0].bottom() + 0.5f)) return fail("Update text exceeds the article height");
  return std::nullopt;
}

// `last_character_y` must be in the same coordinates as the rectangles, since it is compared with
// the block's bottom edge. A missing value is a failure, while a missing `laid_out_height` only
// skips the height comparison.
Outcome check_game_update_block(Bounds b, std::optional<float> last_character_y,
                                std::optional<float> laid_out_height) {
  if (!last_character_y) return fail("Last character is missing from the update");
  if (b.empty()) return out_of_range(0, 0);
  if (laid_out_height && !lt(std::fabs(b[0].height - *laid_out_height), 1.0f)) {
    return fail("Update text height differs from its laid-out height");
  }
  if (!lt(*last_character_y, b[0].bottom())) return fail("Wrapped update text exceeds its allocated height");
  return std::nullopt;
}

Outcome check_settings_overview(Bounds b, Viewport viewport, float column_width, float gutter) {
  if (b.size() != 2) {
    return unequal(b.size(), std::size_t{2}, "Settings overview must contain client and launcher cards");
  }
  for (const Rect& card : b) {
    if (!lt(std::fabs(card.width - column_width), 1.0f)) {
      return fail("assertion failed: (f32::from(card.size.width) - layout.settings_column_width).abs() < 1.");
    }
    // For a 900 px window with a gutter of 24, a card may reach 900 - 24 + 1 = 877.
    if (!le(card.right(), viewport.width - gutter + 1.0f)) {
      return fail("assertion failed: card.right() <= window.viewport_size().width - px(layout.gutter) + px(1.)");
    }
  }
  // Both arrangements are allowed, and the tops tell them apart. Tops of 100 and 100.4 mean side
  // by side, which also demands the column gap and level bottoms; tops of 100 and 420 mean
  // stacked, where the first card must end by 420.
  if (lt(std::fabs(b[0].top() - b[1].top()), 1.0f)) {
    if (!lt(std::fabs(b[1].left() - b[0].right() - kSettingsColumnGap), 1.0f)) {
      return fail(
          "assertion failed: (bounds[1].origin.x - bounds[0].right() - px(SETTINGS_COLUMN_GAP)).abs() <\n"
          "    px(1.)");
    }
    if (!lt(std::fabs(b[0].bottom() - b[1].bottom()), 1.0f)) {
      return fail("assertion failed: (bounds[0].bottom() - bounds[1].bottom()).abs() < px(1.)");
    }
  } else if (!le(b[0].bottom(), b[1].top())) {
    return fail("assertion failed: bounds[0].bottom() <= bounds[1].origin.y");
  }
  return std::nullopt;
}

Outcome check_toggle_rows(Bounds b, float card_width, float rem) {
  if (b.size() != 2) return unequal(b.size(), std::size_t{2});
  if (!le(b[0].bottom(), b[1].top())) return fail("assertion failed: bounds[0].bottom() <= bounds[1].top()");
  if (b[0].width != b[1].width) return unequal(b[0].width, b[1].width);
  // The padding is one rem on each side: a 400 px card with a rem of 16 needs rows of 400 - 32 =
  // 368, give or take 1.
  if (!le(std::fabs(b[0].width - (card_width - 2.0f * rem)), 1.0f)) {
    return fail("Toggle rows fill the settings card between its padding");
  }
  return std::nullopt;
}

Outcome check_log_tab(Bounds b, Viewport viewport) {
  if (b.size() != 2) return fail("Expected log toolbar and scroll area");
  const Rect& toolbar = b[0];
  const Rect& log = b[1];
  if (!le(toolbar.bottom(), log.top())) return fail("assertion failed: toolbar.bottom() <= log.origin.y");
  // The log must fill at least half the window and end within its last 56 px. In an 800 px window
  // that means a height of 400 or more and a bottom edge from 744 to 800.
  if (!ge(log.height, viewport.height / 2.0f)) return fail("Log is too short: " + describe(log));
  if (!(le(viewport.height - 56.0f, log.bottom()) && le(log.bottom(), viewport.height))) {
    return fail(fmt::format("Log ends at {}, viewport ends at {}", log.bottom(), viewport.height));
  }
  return std::nullopt;
}

Outcome check_accounts_page(Bounds b, Viewport viewport) {
  if (b.size() != 3) return fail("Expected account page heading, toolbar and table");
  const Rect& heading = b[0];
  const Rect& toolbar = b[1];
  const Rect& table = b[2];
  if (!le(std::fabs(heading.top() - kPageContentTop), 2.0f)) {
    return fail(
        "assertion failed: (heading.origin.y - px(SECONDARY_HEADER_HEIGHT + PAGE_TOP_PADDING)).abs() <=\n"
        "    px(2.)");
  }
  if (!le(heading.bottom(), toolbar.top())) return fail("assertion failed: heading.bottom() <= toolbar.origin.y");
  if (!le(toolbar.bottom(), table.top())) return fail("assertion failed: toolbar.bottom() <= table.origin.y");
  if (!gt(table.height, 100.0f)) return fail("assertion failed: table.size.height > px(100.)");
  // The table is held to the window's bottom edge, not to its own content: in an 800 px window it
  // must end at 776, give or take 2, however few accounts it lists.
  if (!le(std::fabs(table.bottom() - (viewport.height - 24.0f)), 2.0f)) {
    return fail(
        "assertion failed: (table.bottom() - (window.viewport_size().height - px(24.))).abs() <= px(2.)");
  }
  return std::nullopt;
}

Outcome check_accounts_toolbar(Bounds b) {
  if (b.size() != 3) return fail("Expected search, creation group and default server");
  const Rect& search = b[0];
  // The search field is included so that its height is tested too; comparing its top with itself
  // always passes.
  for (const Rect& child : b) {
    if (child.top() != search.top()) return unequal(child.top(), search.top());
    if (child.height != 32.0f) return unequal(child.height, 32.0f);
  }
  if (!le(std::fabs(b[1].left() - search.right() - 12.0f), 1.0f)) {
    return fail("assertion failed: (creation.origin.x - search.right() - px(12.)).abs() <= px(1.)");
  }
  if (!le(std::fabs(b[2].left() - b[1].right() - 12.0f), 1.0f)) {
    return fail("assertion failed: (server.origin.x - creation.right() - px(12.)).abs() <= px(1.)");
  }
  return std::nullopt;
}

// The two buttons must touch, give or take 1, and be 30 high, two less than check_accounts_toolbar
// asks of its creation group.
Outcome check_creation_group(Bounds b) {
  if (b.size() != 2) return fail("Expected two creation buttons");
  if (b[0].top() != b[1].top()) return unequal(b[0].top(), b[1].top());
  for (const Rect& button : b) {
    if (button.height != 30.0f) return unequal(button.height, 30.0f);
  }
  if (!le(std::fabs(b[1].left() - b[0].right()), 1.0f)) {
    return fail("assertion failed: (list.origin.x - account.right()).abs() <= px(1.)");
  }
  return std::nullopt;
}

Outcome check_account_table(Bounds b, std::optional<Rect> first_tab, std::optional<Rect> last_tab,
                            Rect tabs_scroll) {
  // Further children are allowed; only the tabs, the column header and the rows are measured.
  if (b.size() < 3) return fail("Expected tabs, columns, and account rows");
  if (!first_tab) return fail("Missing main tab");
  if (!last_tab) return fail("Missing last tab");
  // Equal tops show that the tabs stay on one line, since a wrapped last tab would sit lower. The
  // first and last tab may be the same one.
  if (first_tab->top() != last_tab->top()) return unequal(first_tab->top(), last_tab->top());
  // The scroll area may be taller than a tab only by the room kept for its scrollbar.
  if (!le(tabs_scroll.height, first_tab->height + kAccountTabsScrollbarSpace)) {
    return fail(
        "assertion failed: tabs_scroll.bounds().size.height <=\n"
        "    first.size.height + px(ACCOUNT_TABS_SCROLLBAR_SPACE)");
  }
  if (!le(b[0].bottom(), b[1].top())) return fail("assertion failed: tabs.bottom() <= header.top()");
  if (!le(b[1].bottom(), b[2].top())) return fail("assertion failed: header.bottom() <= rows.top()");
  if (!gt(b[2].height, 100.0f)) return fail("assertion failed: rows.size.height > px(100.)");
  return std::nullopt;
}

Outcome check_account_row_actions(Bounds b) {
  if (b.size() != 4) return fail("Expected four account actions");
  const Rect& binding = b[1];
  // The binding action at index 1 is left out because its width is free. The other three must be
  // 32 x 32 and start level with it.
  for (std::size_t i : {0u, 2u, 3u}) {
    if (b[i].width != 32.0f || b[i].height != 32.0f) {
      return unequal(fmt::format("{} x {}", b[i].width, b[i].height), "32 x 32");
    }
    if (b[i].top() != binding.top()) return unequal(b[i].top(), binding.top());
  }
  if (binding.height != 32.0f) return unequal(binding.height, 32.0f);
  return std::nullopt;
}

// The caller works out the expected number, so a child it did not count on, such as an extra
// message, fails here.
Outcome check_editor_fields(Bounds b, std::size_t expected_children) {
  if (b.size() != expected_children) return unequal(b.size(), expected_children, "Unexpected account form message");
  return std::nullopt;
}

Outcome check_labelled_field(Bounds b) {
  if (b.size() < 2) return fail("Missing field layout");
  // The second child is the input; a height of 31.5 passes and 31 fails. Later children are not
  // measured.
  if (!lt(std::fabs(b[1].height - 32.0f), 1.0f)) return fail("Input was squeezed: " + describe_size(b[1]));
  return std::nullopt;
}

Outcome check_picker_row(Bounds b) {
  if (b.size() != 2) return unequal(b.size(), std::size_t{2});
  // The columns may differ by 1 in width, which leaves room for an odd pixel when the row is
  // divided in two.
  if (!le(std::fabs(b[0].width - b[1].width), 1.0f)) {
    return fail("assertion failed: (columns[0].size.width - columns[1].size.width).abs() <= px(1.)");
  }
  if (b[0].top() != b[1].top()) return unequal(b[0].top(), b[1].top());
  if (!le(std::fabs(b[1].left() - b[0].right() - 12.0f), 1.0f)) {
    return fail("assertion failed: (columns[1].origin.x - columns[0].right() - px(12.)).abs() <= px(1.)");
  }
  return std::nullopt;
}

Outcome check_editor_footer(Bounds b) {
  if (b.size() != 1) return unequal(b.size(), std::size_t{1}, "Expected only the account submit button");
  return std::nullopt;
}

Outcome check_dropdown_in_viewport(Bounds items, Viewport viewport) {
  if (items.empty()) return fail("Missing dropdown options");
  const Rect& first = items[0];
  // Only the first option is held to the window's height; later ones may lie below its bottom
  // edge. The sides are tested for each option.
  if (!(ge(first.top(), 0.0f) && le(first.bottom(), viewport.height))) {
    return fail("assertion failed: first.origin.y >= px(0.) && first.bottom() <= viewport.height");
  }
  for (const Rect& item : items) {
    if (!(ge(item.left(), 0.0f) && le(item.right(), viewport.width))) {
      return fail("assertion failed: item.origin.x >= px(0.) && item.right() <= viewport.width");
    }
    if (item.left() != first.left()) return unequal(item.left(), first.left());
    if (item.width != first.width) return unequal(item.width, first.width);
    // 28 is the fixed height menu_item in kit.cpp gives its rows, so changing one means changing
    // the other.
    if (item.height != 28.0f) return unequal(item.height, 28.0f);
  }
  return std::nullopt;
}

}  // namespace mirval::ui::layout_check
