#pragma once

// The main window over the real launcher model with a stored account bound to "z", and keys
// as the platform hands them to the window.

#include "support/event_limit.h"
#include "main_window_fixture.h"

#include <QLineEdit>

#include "app/ui/views/accounts/account_field.h"
#include "core/accounts/account_operations.h"
#include "core/common/data_folder.h"

namespace mirval::app::test {

using mirval::test::send_now;

// A stored account bound to "z".
class BoundHeroTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (HasFatalFailure()) return;
    const std::filesystem::path folder = *accounts_store_dir();
    auto saved = accounts::save_account(folder, std::nullopt, accounts::AccountForm{"hero", "pw", "2", "", "main"});
    ASSERT_TRUE(saved) << saved.error();
    hero_ = saved->accounts.front().id;
    auto bound = accounts::bind_key_combo(folder, hero_, "z");
    ASSERT_TRUE(bound) << bound.error();
    launcher_->accounts = *bound;
  }
  void activate() {
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), mirval::test::kEventLimitMs));
    settle();
  }
  // The player's click into a text field: the way the keys get there.
  void click_into(QLineEdit* edit) {
    ASSERT_NE(edit, nullptr);
    QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, edit->rect().center());
    settle();
  }
  // Whether the account bound to "z" was started (no client folder: the page or the status
  // line says so).
  bool hero_started() const {
    return launcher_->ui.accounts_notice == "Сначала выберите папку игры" ||
           launcher_->status == "Сначала выберите папку игры";
  }

  std::string hero_;
};

}  // namespace mirval::app::test
