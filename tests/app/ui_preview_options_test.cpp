/*
 * Checks how a command line becomes UiPreviewOptions and which command lines are refused. The two
 * parsing tests are tables: a row pairs an argument list with the options or the error text
 * expected, and a loop feeds it to parse_ui_preview_args, whose result holds either a value or an
 * error. The last test covers two separate predicates that look for a single flag. No state passes
 * between rows, so a new case needs just a new row.
 */
#include "app/ui_preview_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirval::app {
namespace {

using Args = std::vector<std::string>;

// Starts from default options and lets the callable alter them, so a row names just the fields its
// arguments should change. A default that shifts in UiPreviewOptions therefore shifts in the
// expectations too.
UiPreviewOptions options(auto change) {
  UiPreviewOptions o;
  change(o);
  return o;
}

TEST(UiPreviewOptions, ReadsEveryOptionIntoItsField) {
  struct Case {
    Args args;
    UiPreviewOptions expected;
  };
  // The first rows show that a command line without preview arguments is accepted and gives the
  // defaults, and that repeating the bare flag does no harm. The accounts row puts the page before
  // "--ui-preview", so the order of the two is free.
  const std::vector<Case> cases = {
      {{"bg"}, {}},
      {{"bg", "--ui-preview"}, {}},
      {{"bg", "--ui-preview", "--ui-preview"}, {}},
      {{"bg", "--ui-preview", "--ui-preview-page=home"}, {}},
      {{"bg", "--ui-preview", "--ui-preview-page=game-updates"},
       options([](auto& o) { o.page = LauncherPage::GameUpdates; })},
      {{"bg", "--ui-preview-page=accounts", "--ui-preview"}, options([](auto& o) { o.page = LauncherPage::Accounts; })},
      {{"bg", "--ui-preview", "--ui-preview-page=settings"}, options([](auto& o) { o.page = LauncherPage::Settings; })},
      {{"bg", "--ui-preview", "--ui-preview-page=settings-log"}, options([](auto& o) {
         // "settings-log" is a page name that sets two fields: the settings page and the log shown
         // on it.
         o.page = LauncherPage::Settings;
         o.show_log = true;
       })},
      {{"bg", "--ui-preview", "--ui-preview-compact", "--ui-preview-compact", "--ui-preview-tray-menu",
        "--ui-preview-check-layout", "--ui-preview-cancel-client", "--ui-preview-close-self-update"},
       options([](auto& o) {
         // "--ui-preview-compact" appears twice in this row and is still accepted; repeating is an
         // error for the options that take a value.
         o.compact = o.tray_menu = o.check_layout = o.cancel_client = o.close_self_update = true;
       })},
      {{"bg", "--ui-preview", "--ui-preview-update=running"}, options([](auto& o) { o.update = PreviewUpdate::Running; })},
      {{"bg", "--ui-preview", "--ui-preview-update=paused"}, options([](auto& o) { o.update = PreviewUpdate::Paused; })},
      {{"bg", "--ui-preview", "--ui-preview-update=cancelling"},
       options([](auto& o) { o.update = PreviewUpdate::Cancelling; })},
      {{"bg", "--ui-preview", "--ui-preview-dialog=new-list"},
       options([](auto& o) { o.dialog = PreviewDialog::NewList; })},
      {{"bg", "--ui-preview", "--ui-preview-dialog=server"}, options([](auto& o) { o.dialog = PreviewDialog::Server; })},
      {{"bg", "--ui-preview", "--ui-preview-dialog=help"}, options([](auto& o) { o.dialog = PreviewDialog::Help; })},
      {{"bg", "--ui-preview", "--ui-preview-dialog=editor"}, options([](auto& o) { o.dialog = PreviewDialog::Editor; })},
      {{"bg", "--ui-preview", "--ui-preview-dialog=list-menu"},
       options([](auto& o) { o.dialog = PreviewDialog::ListMenu; })},
      {{"bg", "--ui-preview", "--ui-preview-dialog=server-menu"},
       options([](auto& o) { o.dialog = PreviewDialog::ServerMenu; })},
      // Ignored: unknown names under the prefix, names without "=", other spellings, and
      // arguments that are not UTF-8.
      {{"bg", "--ui-preview-bogus", "--ui-preview-page", "--ui-preview-dialog", "--UI-PREVIEW-COMPACT",
        "--ui-preview-compact=1", "--ui-preview-page=\xff", "x"},
       {}},
  };
  for (const Case& c : cases) {
    // Rows have no name, so a failure is labelled with the last argument. This needs a non-empty
    // list, as back() on an empty vector is undefined.
    SCOPED_TRACE(c.args.back());
    auto parsed = parse_ui_preview_args(c.args);
    // The fatal check must come before the dereference below, because a failed result holds no
    // options to compare.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(UiPreviewOptions, TheFirstFaultEndsTheReading) {
  struct Case {
    Args args;
    std::string error;
  };
  // Values are case-sensitive, so "Home" is unknown, and so is an empty value. Giving an option
  // twice fails even when both values agree. In the last row "y" is no known dialog, yet the error
  // is "Duplicate", so repetition is checked before the name.
  const std::vector<Case> cases = {
      {{"bg", "--ui-preview-compact"}, "Explicit --ui-preview required"},
      {{"bg", "--ui-preview-page=home"}, "Explicit --ui-preview required"},
      {{"bg", "--ui-preview-update=paused"}, "Explicit --ui-preview required"},
      {{"bg", "--ui-preview-dialog=help"}, "Explicit --ui-preview required"},
      {{"bg", "--ui-preview", "--ui-preview-page=Home"}, "Unknown UI preview page"},
      {{"bg", "--ui-preview", "--ui-preview-page="}, "Unknown UI preview page"},
      {{"bg", "--ui-preview", "--ui-preview-page=home", "--ui-preview-page=home"}, "Duplicate UI preview page"},
      {{"bg", "--ui-preview", "--ui-preview-dialog=Editor"}, "Unknown UI preview dialog"},
      {{"bg", "--ui-preview", "--ui-preview-dialog=help", "--ui-preview-dialog=server"}, "Duplicate UI preview dialog"},
      {{"bg", "--ui-preview", "--ui-preview-update=stopped"}, "Unknown UI preview update"},
      {{"bg", "--ui-preview", "--ui-preview-update=paused", "--ui-preview-update=paused"},
       "Duplicate UI preview update"},
      // The first fault met wins, before the missing "--ui-preview" is noticed.
      {{"bg", "--ui-preview-page=x", "--ui-preview-dialog=y"}, "Unknown UI preview page"},
      {{"bg", "--ui-preview-dialog=help", "--ui-preview-dialog=y"}, "Duplicate UI preview dialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto parsed = parse_ui_preview_args(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(UiPreviewOptions, FlagsMatchWholeArgumentsOnly) {
  EXPECT_TRUE(is_ui_preview(Args{"bg", "--ui-preview"}));
  // A value, another letter case or a longer flag with the same beginning must not switch the
  // preview on.
  EXPECT_FALSE(is_ui_preview(Args{"bg", "--ui-preview=1", "--UI-preview", "--ui-preview-compact"}));
  EXPECT_TRUE(has_electron_transition_flag(Args{"bg", "x", "--electron-transition"}));
  EXPECT_FALSE(has_electron_transition_flag(Args{"bg", "--electron-transition=1", "--Electron-transition"}));
}

}  // namespace
}  // namespace mirval::app
