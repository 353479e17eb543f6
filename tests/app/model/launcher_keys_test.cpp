// Which text input has the keys is the launcher's: its own choices (Ctrl+F, Escape), the
// player's acts the window reports, and an input whose page or dialog went holds none.

#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

class KeysInputTest : public LauncherTest {};

TEST_F(KeysInputTest, TheInputWithTheKeysIsTheLaunchersChoice) {
  auto launcher = build();
  EXPECT_EQ(launcher->input_with_keys(), nullptr);  // at start the keys go to the window
  // Ctrl+F puts them into the search, and the window is asked to show it; Escape takes them out.
  EXPECT_TRUE(launcher->on_key_down({"f", true}));
  EXPECT_EQ(launcher->input_with_keys(), launcher->search_input.get());
  EXPECT_EQ(window_->focused, launcher->search_input.get());
  EXPECT_FALSE(launcher->on_key_down({"escape"}));
  EXPECT_EQ(launcher->input_with_keys(), nullptr);
  EXPECT_EQ(window_->focused, nullptr);

  // A click in the search, as the window reports it: the search holds the keys while its page
  // is shown; once the page is left they are nobody's, also when it is shown again.
  launcher->set_page(LauncherPage::Accounts);
  launcher->keys_moved(launcher->search_input.get());
  EXPECT_EQ(launcher->input_with_keys(), launcher->search_input.get());
  launcher->set_page(LauncherPage::Home);
  EXPECT_EQ(launcher->input_with_keys(), nullptr);

  // A dialog's input holds them only while its dialog is open.
  launcher->set_page(LauncherPage::Accounts);
  launcher->ui.create_list_open = true;
  launcher->give_keys(launcher->list_name_input.get());
  EXPECT_EQ(launcher->input_with_keys(), launcher->list_name_input.get());
  launcher->ui.create_list_open = false;
  EXPECT_EQ(launcher->input_with_keys(), nullptr);
  launcher->open_new_account_editor();
  launcher->keys_moved(launcher->login_input.get());  // the window showed the editor's request
  EXPECT_EQ(launcher->input_with_keys(), launcher->login_input.get());
  launcher->ui.close_editor();
  EXPECT_EQ(launcher->input_with_keys(), nullptr);
}

}  // namespace
}  // namespace mirval::app::test
