#pragma once

// The layout promises of the launcher's views, each a pure function of the element's child
// rectangles (in the order the view added them) and the values the view hands over. Each
// gives nothing when its conditions hold, or the first broken one with its exact message.
// Attach them to widgets with `attach_layout_check` (attach.h).

#include <cstddef>
#include <optional>
#include <span>

#include "app/ui/layout_check/geometry.h"

namespace mirval::ui::layout_check {

using Bounds = std::span<const Rect>;

inline constexpr float kSidebarWidth = 64;
inline constexpr float kHeaderHeight = 64;
inline constexpr float kSettingsColumnGap = 16;
inline constexpr float kUpdateProgressWidth = 300;
// The secondary header's height plus the page's top padding.
inline constexpr float kPageContentTop = 56;
inline constexpr float kAccountTabsScrollbarSpace = 16;

// Main window and home page.
// The game-updates rail item while it shows the unread badge: (icon, badge).
Outcome check_rail_badge(Bounds bounds);
// The window header: (drag area, accounts, minimize, close).
Outcome check_window_header(Bounds bounds, float header_height);
// The artwork backdrop: (artwork, background gradient, top fade).
Outcome check_artwork_backdrop(Bounds bounds);
// The home page's server heading: (server name, rate).
Outcome check_server_heading(Bounds bounds);
// The content of the home page's update button: (icon, label).
Outcome check_update_button_content(Bounds bounds);
// "client-actions": (play button, update button or progress block).
Outcome check_client_actions(Bounds bounds, bool job_running);

// Game-updates page.
// The page's column: its first child starts below the page's header.
Outcome check_game_updates_column(Bounds bounds);
// The feed list: no block overlaps the one before it by more than 0.5.
Outcome check_feed_list(Bounds bounds);
// A "game-update" card: as the feed list; leaves the bottom of its last block (or none)
// in `cell` for the wrapper's check of the same frame.
Outcome check_game_update_card(Bounds bounds, std::optional<float>& cell);
// The card's wrapper: (card); the card's blocks end within it.
Outcome check_game_update_wrapper(Bounds bounds, std::optional<float> cell);
// A "game-update-block" with text: (text); `last_character_y` is where the text layout
// puts the last character, or none when it places it nowhere; `laid_out_height`, when
// known, is the height the text takes laid out at the block's width, which the block must have.
Outcome check_game_update_block(Bounds bounds, std::optional<float> last_character_y,
                                std::optional<float> laid_out_height = std::nullopt);

// Settings page.
// "settings-overview": (game client card, launcher card).
Outcome check_settings_overview(Bounds bounds, Viewport viewport, float column_width, float gutter);
// The card of the two start-up toggle rows: (row, row).
Outcome check_toggle_rows(Bounds bounds, float card_width, float rem);
// The log tab: (toolbar, log scroll area).
Outcome check_log_tab(Bounds bounds, Viewport viewport);

// Accounts page.
// "accounts-page": (heading, toolbar, table).
Outcome check_accounts_page(Bounds bounds, Viewport viewport);
// The toolbar: (search, creation group, default-server button).
Outcome check_accounts_toolbar(Bounds bounds);
// The creation group: ("new-account", "add-list").
Outcome check_creation_group(Bounds bounds);
// The account table: (tab strip "account-tabs-scroll", column header, rows, ...), with the
// tab strip's first and last tabs (none when it has none) and its scroll area's bounds.
Outcome check_account_table(Bounds bounds, std::optional<Rect> first_tab, std::optional<Rect> last_tab,
                            Rect tabs_scroll);
// An account row's actions: (play, key binding, edit, more).
Outcome check_account_row_actions(Bounds bounds);
// "account-editor-fields": 4 children, or 5 while the editor shows an error.
Outcome check_editor_fields(Bounds bounds, std::size_t expected_children);
// A labelled field: (label, input).
Outcome check_labelled_field(Bounds bounds);
// The row of the list and server pickers: (column, column).
Outcome check_picker_row(Bounds bounds);
// The editor's footer: (submit button).
Outcome check_editor_footer(Bounds bounds);
// An open dropdown menu: its items inside the viewport, aligned, each 28 high.
Outcome check_dropdown_in_viewport(Bounds items, Viewport viewport);

}  // namespace mirval::ui::layout_check
