#pragma once

// The accounts page alone in an offscreen top-level host, over the real launcher model and
// the real account store in a temporary folder; game start and tray are fakes.

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/qt_services.h"
#include "app/ui/kit/box.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/views/accounts/account_field.h"
#include "app/ui/views/accounts/accounts_page.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/frame/focus_guard.h"
#include "app/ui/views/frame/text.h"
#include "core/accounts/account_operations.h"
#include "core/common/unicode.h"
#include "launcher_fixture.h"
#include "app/ui/ui_test_app.h"

namespace mirval::app::test {

class AccountsPageTest : public LauncherTest {
 public:
  void SetUp() override {
    LauncherTest::SetUp();
    mirval::test::ensure_ui_app();
  }
  void TearDown() override {
    close_page();
    LauncherTest::TearDown();
  }
  // The key observer and the focus guard are children of the host: they go first, before the
  // host deletes them.
  void close_page() {
    key_observer_.reset();
    focus_guard_.reset();
    page_ = nullptr;
    host_.reset();
    launcher_.reset();
  }

  std::filesystem::path store_dir() const { return data_ / "accounts"; }

  // Saves an account straight into the store and gives its id.
  std::string add(std::string login, std::string server = "2", std::string list = "main", std::string comment = "",
                  std::string password = "pw") {
    accounts::AccountForm form{login, password, server, comment, list};
    auto saved = accounts::save_account(store_dir(), std::nullopt, form);
    EXPECT_TRUE(saved) << saved.error();
    for (const auto& account : saved->accounts) {
      if (account.login == to_lower(login)) return account.id;
    }
    return {};
  }
  std::string add_list(std::string name) {
    auto saved = accounts::add_tab(store_dir(), name);
    EXPECT_TRUE(saved) << saved.error();
    return saved->tabs.back().id;
  }
  accounts::AccountsStore on_disk() const {
    auto store = accounts::load_accounts_store(store_dir());
    EXPECT_TRUE(store) << store.error();
    return store.value_or(accounts::AccountsStore{});
  }

  // Builds the launcher and the page in a host of the window's size, on the Accounts page.
  // A second call replaces the first page, host and model.
  Launcher& open(bool english = false, QSize size = {1050, 700}) {
    close_page();
    host_ = std::make_unique<QWidget>();
    host_->resize(size);
    auto* layout = new QVBoxLayout(host_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    qt_window_ = std::make_shared<QtWindowServices>([this] {
      ++renders_;
      if (launcher_ && page_) page_->render(*launcher_);
    });
    qt_window_->set_window(host_.get());
    LauncherServices s = services();
    s.window = qt_window_;
    LauncherStart start;
    start.data_folder = data_;
    start.tray_menu = tray_;
    launcher_ = Launcher::create(std::move(start), std::move(s));
    launcher_->language = english ? Language::English : Language::Russian;
    launcher_->ui.page = LauncherPage::Accounts;
    page_ = new ui::AccountsPage(launcher_, host_.get());
    layout->addWidget(page_);
    key_observer_ = std::make_unique<ui::KeyObserver>(host_.get(), [this](const ui::KeyStroke& k) {
      return launcher_ && launcher_->on_key_down(KeyPress{k.key, k.ctrl, k.alt, k.shift, k.meta, k.repeat});
    });
    focus_guard_ = std::make_unique<ui::FocusGuard>(host_.get(), launcher_);
    host_->show();
    page_->render(*launcher_);
    settle();
    return *launcher_;
  }

  // Runs every queued redraw and deferred update until none is left.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }
  void redraw() {
    launcher_->services().window->redraw();
    settle();
  }

  QWidget* find(const char* name, const std::string& key = {}) const {
    if (key.empty()) return host_->findChild<QWidget*>(QString::fromLatin1(name));
    return ui::accounts_view::find_named(host_.get(), QString::fromLatin1(name), key);
  }
  template <class T>
  T* find_as(const char* name, const std::string& key = {}) const {
    return dynamic_cast<T*>(find(name, key));
  }
  // The visible text of a kit element or text block.
  static std::string text_of(const QWidget* widget) {
    if (widget == nullptr) return "<missing>";
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
    if (auto* block = dynamic_cast<const ui::TextBlock*>(widget)) return block->text().toStdString();
    if (auto* box_label = widget->findChild<ui::BoxLabel*>()) return box_label->text().toStdString();
    if (auto* block = widget->findChild<QLabel*>()) return block->text().toStdString();
    return "";
  }
  std::string text(const char* name, const std::string& key = {}) const { return text_of(find(name, key)); }
  void click(const char* name, const std::string& key = {}) {
    QWidget* widget = find(name, key);
    ASSERT_NE(widget, nullptr) << name << " " << key;
    ASSERT_TRUE(widget->isVisible()) << name << " " << key;
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    settle();
  }
  void press(const char* name, const std::string& key = {}) {
    QWidget* widget = find(name, key);
    ASSERT_NE(widget, nullptr) << name << " " << key;
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    settle();
  }
  void key(int qt_key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& typed = {}) {
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr || target->window() != host_.get()) target = host_.get();
    QTest::keyClick(target, static_cast<Qt::Key>(qt_key), modifiers);
    (void)typed;
    settle();
  }
  // The player's click into a text field: the way the keys get there.
  void click_into(QWidget* field) {
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, field->rect().center());
    settle();
  }
  ui::AccountField* field_of(const std::shared_ptr<TextInput>& input) const {
    return static_cast<ui::AccountField*>(ui::line_edit_of(host_.get(), input.get()));
  }
  std::string notice() const { return launcher_->ui.accounts_notice.value_or(""); }

  std::shared_ptr<QtWindowServices> qt_window_;
  std::unique_ptr<QWidget> host_;
  ui::AccountsPage* page_ = nullptr;
  std::shared_ptr<Launcher> launcher_;
  std::unique_ptr<ui::KeyObserver> key_observer_;
  std::unique_ptr<ui::FocusGuard> focus_guard_;
  int renders_ = 0;
};

}  // namespace mirval::app::test
