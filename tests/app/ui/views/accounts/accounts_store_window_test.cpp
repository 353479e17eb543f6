// The accounts page in the real main window over the launcher wired as the start wires it
// (the window's timers, executor and store worker): what the interface thread goes through
// while another process holds the account store, and with thousands of accounts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QMetaEnum>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_start.h"
#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "app/tray/qt_tray.h"
#include "app/tray/tray_pump.h"
#include "app/ui/kit/box.h"
#include "app/ui/main_window.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/accounts/account_field.h"
#include "app/ui/views/accounts/accounts_parts.h"
#include "app/ui/views/feed/window_launcher.h"
#include "app/ui/views/frame/text.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "platform/fault_injection.h"
#include "support/event_limit.h"
#include "support/stopped_holder.h"
#include "support/temp_dir.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest event the window may take while the store is held or the list is long: a
// redraw a player sees as immediate, 100 ms in the build as shipped. The sanitizer build runs
// the window's own code (its paints included) a few times slower, and is held to three times
// that; a widget per row, the fault this guards against, costs over half a second even as
// shipped. Where the list is long the bound is on the interface thread's own running time in
// the event (a slow change), which a loaded machine's turns and caches do not stretch as they
// stretch the wall clock; where the store is held, on the time it spent blocked.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kLongestEvent = 3 * 100ms;
#else
constexpr auto kLongestEvent = 100ms;
#endif

// How long this thread has waited for a processor since it started (the kernel's run-queue
// wait): a loaded machine's share, which the event's own time leaves out.
std::chrono::nanoseconds run_queue_wait() {
  std::ifstream in("/proc/thread-self/schedstat");
  std::uint64_t ran = 0;
  std::uint64_t waited = 0;
  in >> ran >> waited;
  EXPECT_TRUE(in) << "the test needs the kernel's scheduler statistics (/proc/thread-self/schedstat)";
  return std::chrono::nanoseconds(waited);
}

// Times every event the application delivers from the outside (nested deliveries are part of
// the one that made them): its own time is its wall time less the thread's wait for a
// processor meanwhile, so a wait on a lock, a disk or a child counts, and a busy machine's
// turns do not.
class ProbedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || !probing_) return QApplication::notify(receiver, event);
    ++depth_;
    const int type = event->type();
    const char* class_name = receiver->metaObject()->className();
    const auto started = Clock::now();
    const auto queued = run_queue_wait();
    const auto ran = thread_cpu();
    const bool handled = QApplication::notify(receiver, event);
    const auto own = (Clock::now() - started) - (run_queue_wait() - queued);
    const auto running = thread_cpu() - ran;
    // What of it the thread spent neither running nor waiting for a processor: blocked.
    longest_blocked_ = std::max(longest_blocked_, own - running);
    --depth_;
    const auto what = [&] {
      const char* type_name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
      return fmt::format("{} to {}; {:.1f} ms of it running", type_name != nullptr ? type_name : std::to_string(type),
                         class_name, std::chrono::duration<double, std::milli>(running).count());
    };
    if (own > longest_) {
      longest_ = own;
      what_ = what();
    }
    if (running > longest_running_) {
      longest_running_ = running;
      running_what_ = what();
    }
    return handled;
  }

  void start() {
    longest_ = {};
    longest_blocked_ = {};
    longest_running_ = {};
    what_.clear();
    running_what_.clear();
    probing_ = true;
  }
  void stop() { probing_ = false; }
  std::chrono::nanoseconds longest() const { return longest_; }
  std::chrono::nanoseconds longest_blocked() const { return longest_blocked_; }
  // The event the thread spent longest running: the thread's own processor time, which a
  // loaded machine does not stretch as it stretches the wall clock's.
  std::chrono::nanoseconds longest_running() const { return longest_running_; }
  std::string longest_text() const {
    return fmt::format("{:.1f} ms ({})", std::chrono::duration<double, std::milli>(longest_).count(), what_);
  }
  std::string longest_running_text() const {
    return fmt::format("{:.1f} ms ({}); longest event {}", std::chrono::duration<double, std::milli>(longest_running_).count(),
                       running_what_, longest_text());
  }

 private:
  int depth_ = 0;
  bool probing_ = false;
  static std::chrono::nanoseconds thread_cpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  std::chrono::nanoseconds longest_{};
  std::chrono::nanoseconds longest_blocked_{};
  std::chrono::nanoseconds longest_running_{};
  std::string what_;
  std::string running_what_;
};

ProbedApplication& probe() { return *static_cast<ProbedApplication*>(qApp); }

// What a signal's end leaves the store's wait: the end's bound less the exit's allowance and
// the margin the start keeps for the last change and the refusals to be told.
constexpr std::chrono::milliseconds kSignalStoreWait{1500};

// Counts the application's requests to end its run (a quit, however asked) while it lives.
class QuitWatch : public QObject {
 public:
  QuitWatch() { qApp->installEventFilter(this); }
  ~QuitWatch() override { qApp->removeEventFilter(this); }
  int quits() const { return quits_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::Quit) ++quits_;
    return false;
  }

 private:
  int quits_ = 0;
};

using mirval::test::StoppedHolder;

// One change the player makes from the page: the steps before it (which touch no store), the
// click that sends it, the notice it ends with and what the store then holds.
struct Change {
  const char* name;
  std::function<void()> prepare;
  const char* control;
  std::string control_key;
  std::string landed;
  std::function<void(const accounts::AccountsStore&)> check;
};

class AccountsStoreWindowTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    mirval::test::ensure_ui_app([](int& argc, char** argv) { return new ProbedApplication(argc, argv); });
    // The toolkit's notes (a platform that cannot raise a window) are not the launcher's words
    // on standard error, as in the launcher itself.
    quiet_toolkit_messages();
  }
  void SetUp() override {
    ASSERT_NE(dynamic_cast<ProbedApplication*>(qApp), nullptr) << "another application object was made first";
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data_.path() / "config").c_str(), 1);
  }
  void TearDown() override { close(); }

  std::filesystem::path store() const { return data_.path() / "local" / std::string(kDataFolderName) / "accounts"; }

  // Accounts "u0001".. in the main list, ids "a-0001".., passwords "secret-0001"..
  void write_store(int count) const {
    accounts::AccountsStore saved = accounts::new_accounts_store();
    for (int i = 1; i <= count; ++i) {
      saved.accounts.push_back({fmt::format("a-{:04}", i), fmt::format("u{:04}", i), "2", "", "main",
                                fmt::format("secret-{:04}", i), false});
    }
    auto written = accounts::save_accounts_store(store(), saved);
    ASSERT_TRUE(written) << written.error();
  }
  accounts::AccountsStore on_disk() const {
    auto loaded = accounts::load_accounts_store(store(), accounts::AccountsReport::Keep);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(accounts::new_accounts_store());
  }

  // The window on the accounts page, every row drawn unless the store is not to be read yet.
  void open(bool rows_drawn = true) {
    window_ = std::make_unique<ui::MainWindow>(false);
    binding_ = std::make_unique<MainViewBinding>(*window_);
    launcher_ = launcher_in_window(*binding_, data_.path() / "local" / std::string(kDataFolderName), nullptr);
    binding_->attach(launcher_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    launcher_->set_page(LauncherPage::Accounts);
    launcher_->services().window->redraw();
    if (rows_drawn) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return find("account-row", "main/a-0001") != nullptr; },
                                  mirval::test::kEventLimitMs));
    }
    settle();
  }
  // The text of a text block of the page, empty when it is not there.
  std::string text_of(const char* name) const {
    const auto* label = qobject_cast<const QLabel*>(find(name));
    return label == nullptr ? std::string() : label->text().toStdString();
  }
  void close() {
    binding_.reset();
    window_.reset();
    launcher_.reset();
    settle();
  }
  static void settle() {
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  QWidget* find(const char* name, const std::string& key = {}) const {
    if (key.empty()) return window_->findChild<QWidget*>(QString::fromLatin1(name));
    return ui::accounts_view::find_named(window_.get(), QString::fromLatin1(name), key);
  }
  void click(const char* name, const std::string& key = {}, bool press_only = false) {
    QWidget* widget = find(name, key);
    ASSERT_NE(widget, nullptr) << name << " " << key;
    ASSERT_TRUE(widget->isVisible()) << name << " " << key;
    ASSERT_TRUE(widget->isEnabled()) << name << " " << key;
    if (press_only) {
      QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
      QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    } else {
      QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    }
    settle();
  }
  // The notice line as the page shows it.
  std::string shown_notice() const {
    const QWidget* notice = find("accounts-notice");
    if (notice == nullptr) return {};
    const auto* label = qobject_cast<const QLabel*>(notice);
    return label == nullptr ? std::string() : label->text().toStdString();
  }
  bool wait_for_notice(const std::string& text, std::chrono::milliseconds limit = mirval::test::kEventLimit) {
    return QTest::qWaitFor([&] { return shown_notice() == text; }, static_cast<int>(limit.count()));
  }

  // The four changes of the table, on account `id` ("u" and its number the login).
  std::vector<Change> changes(const std::string& id, const std::string& login) {
    return {
        {"star", [] {}, "favorite", id, "Аккаунт добавлен в избранное",
         [id](const accounts::AccountsStore& s) {
           ASSERT_FALSE(s.accounts.empty());
           EXPECT_EQ(s.accounts.front().id, id);
           EXPECT_TRUE(s.accounts.front().favorite);
         }},
        {"save",
         [this, id] {
           click("edit", id);
           launcher_->comment_input->set_value("твинк");
           launcher_->services().window->redraw();
           settle();
         },
         "remember", "", "Аккаунт сохранён",
         [id](const accounts::AccountsStore& s) {
           for (const auto& account : s.accounts) {
             if (account.id == id) {
               EXPECT_EQ(account.comment, "твинк");
             }
           }
         }},
        {"delete",
         [this, id] {
           click("more", id, true);
           click("delete", id);
         },
         "delete-account-confirm", "", fmt::format("Аккаунт {} удалён", login),
         [id](const accounts::AccountsStore& s) {
           for (const auto& account : s.accounts) {
             EXPECT_NE(account.id, id);
           }
         }},
        {"new list",
         [this] {
           click("add-list");
           launcher_->list_name_input->set_value("Твинки");
           launcher_->services().window->redraw();
           settle();
         },
         "create-tab-confirm", "", "Вкладка Твинки",
         [](const accounts::AccountsStore& s) {
           ASSERT_EQ(s.tabs.size(), 2u);
           EXPECT_EQ(s.tabs[1].name, "Твинки");
         }},
    };
  }

  QScrollArea* list() const { return window_->findChild<QScrollArea*>(QStringLiteral("accounts-list")); }
  // The rows that lie whole inside the list's view, top to bottom, by account id.
  std::vector<std::string> rows_in_view() const {
    QWidget* viewport = list()->viewport();
    std::vector<std::pair<int, std::string>> found;
    for (QWidget* row : window_->findChildren<QWidget*>(QStringLiteral("account-row"))) {
      if (!row->isVisible()) continue;
      const QRect at(row->mapTo(viewport, QPoint(0, 0)), row->size());
      if (!viewport->rect().contains(at)) continue;
      const std::string key = ui::accounts_view::named_key(row).toStdString();
      found.emplace_back(at.top(), key.substr(key.find('/') + 1));
    }
    std::ranges::sort(found);
    std::vector<std::string> ids;
    for (auto& [top, id] : found) ids.push_back(std::move(id));
    return ids;
  }
  // The player scrolls the list to a share of its length (by the wheel or the bar), once the
  // page's last frame is settled.
  void scroll_to(double share) {
    settle();
    QScrollBar* bar = list()->verticalScrollBar();
    bar->setValue(static_cast<int>(bar->maximum() * share));
    settle();
  }
  // The longest event's running time in microseconds, as recorded.
  static int longest_us() {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(probe().longest_running()).count());
  }

  // The tray's "Выход", as the popup's row and the native menu's item ask for it.
  void tray_exit() {
    QtTrayWindow tray(window_.get(), nullptr);
    run_tray_action(TrayAction{TrayAction::Exit{}}, tray, launcher_);
  }
  // Whether the window is in the player's sight: shown, not hidden to the tray nor minimised
  // (where no tray is, the minimise button minimises).
  bool in_sight() const { return window_->isVisible() && !window_->isMinimized(); }
  // The home page's status line as drawn (its whole text).
  std::string home_status() const {
    const auto* line = dynamic_cast<const ui::TextLine*>(window_->findChild<QWidget*>(QStringLiteral("client-status")));
    return line == nullptr ? std::string() : line->text().toStdString();
  }

  // The player ends the launcher by `road` ("window" its close box, "tray" the tray's "Выход",
  // "signal" the end SIGTERM asks for, its wait for the store bounded as the start bounds it;
  // any other, `after_close` alone),
  // and the application runs until it ends: at once where the window's close is allowed (the
  // last window gone ends it), else once the launcher quits. What the process wrote on
  // standard error meanwhile, and whether it ended before `limit`.
  struct Ended {
    bool in_time = false;
    std::string err;
    std::chrono::nanoseconds took{};
    // The log's warnings as they stood at the end.
    std::vector<std::string> warnings;
  };
  Ended end_by(const std::string& road, std::chrono::milliseconds limit,
               const std::function<void()>& after_close = nullptr) {
    Ended ended;
    const std::filesystem::path err_file = data_.path() / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    {
      std::FILE* to = std::fopen(err_file.c_str(), "w");
      ::dup2(::fileno(to), 2);
      std::fclose(to);
    }
    const auto started = Clock::now();
    QTimer::singleShot(0, qApp, [&] {
      if (road == "window") {
        window_->close();
        if (!window_->isVisible()) qApp->exit(0);
      } else if (road == "signal") {
        launcher_->request_exit_within(kSignalStoreWait);
      } else if (road == "tray") {
        tray_exit();
      }
      if (after_close) after_close();
    });
    QTimer limit_timer;
    limit_timer.setSingleShot(true);
    QObject::connect(&limit_timer, &QTimer::timeout, qApp, [] { qApp->exit(7); });
    limit_timer.start(limit);
    ended.in_time = qApp->exec() == 0;
    ended.took = Clock::now() - started;
    limit_timer.stop();
    ended.warnings = warnings();
    // What the process does after its loop: the window and the launcher go, and the store's
    // worker finishes the piece it runs.
    close();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(err_file);
    ended.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ended;
  }
  // The line edit of one of the editor's inputs.
  QLineEdit* field(const TextInput& input) const { return ui::line_edit_of(window_.get(), &input); }
  // The log's lines at level 2, without their time.
  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    for (const LogEntry& entry : launcher_->operation_log) {
      if (entry.level == 2) lines.push_back(entry.text.substr(11));
    }
    return lines;
  }

  mirval::test::TempDir data_;
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<MainViewBinding> binding_;
  std::shared_ptr<Launcher> launcher_;
};

// A store held by a stopped process: each change says the store is busy while it waits and
// lands once the holder is gone, and the window takes no event over 100 ms meanwhile, a
// click on the rail included.
TEST_F(AccountsStoreWindowTest, AHeldStoreHoldsNoEventAndEachChangeLandsOnceFree) {
  for (const Change& change : changes("a-0002", "u0002")) {
    SCOPED_TRACE(change.name);
    std::filesystem::remove_all(store());
    write_store(2);
    open();
    change.prepare();
    // The frames of the steps before the change (a dialog opened) are painted first.
    QTest::qWait(300);
    StoppedHolder holder(store() / std::string(accounts::kLockFileName));
    probe().start();
    click(change.control, change.control_key);
    EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
    EXPECT_TRUE(launcher_->store_change_pending());
    // The window goes on: the rail takes the player to the home page and back at once.
    click("rail-home");
    EXPECT_EQ(launcher_->ui.page, LauncherPage::Home);
    click("rail-accounts");
    EXPECT_EQ(launcher_->ui.page, LauncherPage::Accounts);
    QTest::qWait(500);
    EXPECT_TRUE(launcher_->store_change_pending());
    holder.end();
    EXPECT_TRUE(wait_for_notice(change.landed)) << shown_notice();
    probe().stop();
    // No event waits: the store's lock (10 s) or anything else would show here whole. The
    // events' own time, drawing the dialogs included, is recorded as a figure.
    EXPECT_LT(probe().longest_blocked(), kLongestEvent) << probe().longest_text();
    std::printf("held store, %s: longest event %s\n", change.name, probe().longest_text().c_str());
    RecordProperty(fmt::format("held_{}_longest_event_us", change.name),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(probe().longest()).count()));
    EXPECT_FALSE(launcher_->store_change_pending());
    change.check(on_disk());
    close();
  }
}

// The player comes back to an account whose save waits on a held store: the editor opened
// again shows the comment on its way and says a change waits; a second save, of the password,
// carries only that. Once the holder is gone both are on disk, each told once.
TEST_F(AccountsStoreWindowTest, ASecondSaveOfAnAccountWhoseSaveWaitsKeepsTheFirst) {
  write_store(2);
  open();
  const auto typed = [&](const TextInput& input, const char* text) {
    QLineEdit* line = field(input);
    ASSERT_NE(line, nullptr);
    line->selectAll();
    QTest::keyClicks(line, QString::fromUtf8(text));
    settle();
    ASSERT_EQ(input.value(), text);
  };
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  ASSERT_TRUE(holder.stopped());
  click("edit", "a-0001");
  typed(*launcher_->comment_input, "A-new");
  click("remember");
  EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
  ASSERT_TRUE(launcher_->editor_save_waits());
  click("editor-close");
  ASSERT_TRUE(launcher_->ui.editor_closed);

  click("edit", "a-0001");
  ASSERT_FALSE(launcher_->ui.editor_closed);
  EXPECT_EQ(field(*launcher_->comment_input)->text().toStdString(), "A-new");
  EXPECT_EQ(field(*launcher_->password_input)->text().toStdString(), "secret-0001");
  EXPECT_EQ(text_of("editor-change-waits"), "Изменения аккаунта ещё сохраняются: форма уже показывает их");
  typed(*launcher_->password_input, "p-new");
  click("remember");
  ASSERT_TRUE(launcher_->editor_save_waits());

  holder.end();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher_->store_change_pending(); }, mirval::test::kEventLimitMs));
  settle();
  EXPECT_EQ(shown_notice(), "Аккаунт сохранён");
  EXPECT_TRUE(launcher_->ui.editor_closed);
  int told = 0;
  for (const LogEntry& entry : launcher_->operation_log) {
    if (entry.text.substr(11) == "Аккаунт сохранён (логин=u0001, сервер=2)") ++told;
  }
  EXPECT_EQ(told, 2);
  for (const accounts::AccountsStore& held : {launcher_->accounts, on_disk()}) {
    const auto archer = std::ranges::find(held.accounts, std::string("a-0001"), &accounts::StoredAccount::id);
    ASSERT_NE(archer, held.accounts.end());
    EXPECT_EQ(archer->comment, "A-new");
    EXPECT_EQ(archer->password, "p-new");
  }
}

// A store another process holds when the window starts is never drawn as an empty store: at
// every turn of the window while it is held (its polls, a page switch and back included) the
// page says it reads the accounts, with no count; once the holder is gone the accounts show.
TEST_F(AccountsStoreWindowTest, AStoreHeldAtTheStartIsNeverDrawnEmpty) {
  write_store(30);
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  ASSERT_TRUE(holder.stopped());
  open(false);
  ASSERT_TRUE(launcher_->accounts_unread());
  // What the page showed at each look, and the first look that drew the store otherwise.
  int looks = 0;
  std::string first_wrong;
  const auto look = [&] {
    ++looks;
    const std::string title = text_of("empty-title");
    const std::string counts = text_of("accounts-counts");
    const bool reading = title == "Загружаем аккаунты…" && counts == "Аккаунты ещё не прочитаны" &&
                         find("empty-new-account") == nullptr;
    if (!reading && first_wrong.empty()) first_wrong = fmt::format("look {}: «{}», «{}»", looks, title, counts);
  };
  // Held over several of the window's polls of the store, and across a visit to another page.
  const auto watch = [&](std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      QTest::qWait(10);
      look();
    }
  };
  watch(4 * kUnreadStorePoll);
  launcher_->set_page(LauncherPage::Home);
  launcher_->services().window->redraw();
  settle();
  launcher_->set_page(LauncherPage::Accounts);
  launcher_->services().window->redraw();
  settle();
  watch(4 * kUnreadStorePoll);
  EXPECT_EQ(first_wrong, "");
  EXPECT_GT(looks, 2);
  EXPECT_TRUE(launcher_->accounts_unread());

  holder.end();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("account-row", "main/a-0001") != nullptr; },
                              mirval::test::kEventLimitMs));
  settle();
  EXPECT_FALSE(launcher_->accounts_unread());
  EXPECT_EQ(text_of("accounts-counts"), "Аккаунты: 30  ·  Списки: 1");
  EXPECT_EQ(find("accounts-unread"), nullptr);
}

// The new-list dialog while its list waits on a held store: the keys the player types after
// Enter go nowhere unseen. The field keeps the name on its way, shown muted and read-only, and
// the "Добавить" button is drawn disabled; once the store is free that very name is the list.
TEST_F(AccountsStoreWindowTest, TheNewListDialogTakesNoKeysWhileItsListWaits) {
  write_store(2);
  open();
  click("add-list");
  auto* field = qobject_cast<QLineEdit*>(ui::line_edit_of(window_.get(), launcher_->list_name_input.get()));
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }, mirval::test::kEventLimitMs));
  QTest::keyClicks(field, "Twinks");
  settle();
  ASSERT_EQ(field->text().toStdString(), "Twinks");
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  ASSERT_TRUE(holder.stopped());
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  ASSERT_TRUE(launcher_->store_change_pending_of("list"));
  QTest::keyClicks(field, "-2");
  QTest::keyClick(field, Qt::Key_Backspace);
  settle();
  // Still the same dialog and field, as the player sees it.
  field = qobject_cast<QLineEdit*>(ui::line_edit_of(window_.get(), launcher_->list_name_input.get()));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->text().toStdString(), "Twinks");
  EXPECT_EQ(launcher_->list_name_input->value(), "Twinks");
  EXPECT_TRUE(field->isReadOnly());
  const QColor ink = mirval::test::painted_ink(window_.get(), field);
  EXPECT_TRUE(mirval::test::near(ink, QColor(0xB7B7C2), 6)) << ink.name().toStdString();
  QWidget* confirm = find("create-tab-confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->isVisible());
  EXPECT_FALSE(confirm->isEnabled());
  // Painted at half over the dialog's ground beside it, not left out: in the window's own
  // picture, as the window paints itself.
  const QPoint at = confirm->mapTo(window_.get(), QPoint(0, confirm->height() / 2));
  window_->repaint();
  const QImage picture = window_->screen()->grabWindow(window_->winId()).toImage();
  const QColor ground = mirval::test::pixel(picture, at.x() - 4, at.y());
  const QColor fill = mirval::test::pixel(picture, at.x() + 3, at.y());
  const QColor half((0xC9 + ground.red()) / 2, (0x17 + ground.green()) / 2, (0x49 + ground.blue()) / 2);
  EXPECT_TRUE(mirval::test::near(fill, half, 3)) << fill.name().toStdString() << " over " << ground.name().toStdString();

  holder.end();
  EXPECT_TRUE(wait_for_notice("Вкладка Twinks")) << shown_notice();
  const accounts::AccountsStore saved = on_disk();
  ASSERT_EQ(saved.tabs.size(), 2u);
  EXPECT_EQ(saved.tabs[1].name, "Twinks");
  EXPECT_EQ(find("create-tab-confirm"), nullptr);
}

// A holder that stays past the store's wait: the change ends in words once that wait is over,
// a single wait of the store's after the brief first try, and the window stays free.
TEST_F(AccountsStoreWindowTest, AChangeTheHolderOutlastsEndsInWordsAfterOneWait) {
  write_store(2);
  open();
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  probe().start();
  const auto clicked = Clock::now();
  click("favorite", "a-0002");
  EXPECT_TRUE(wait_for_notice("Звезда для «u0002» не сохранена: аккаунты заняты другим процессом")) << shown_notice();
  const auto took = Clock::now() - clicked;
  probe().stop();
  EXPECT_GE(took, accounts::kStoreLockWait);
  EXPECT_LT(took, kStoreChangeFirstWait + accounts::kStoreLockWait + mirval::test::kLoadAllowance);
  EXPECT_LT(probe().longest_blocked(), kLongestEvent) << probe().longest_text();
  EXPECT_FALSE(launcher_->store_change_pending());
  EXPECT_FALSE(launcher_->accounts.accounts[0].favorite);
  holder.end();
  EXPECT_FALSE(on_disk().accounts[0].favorite);
}

// A change among thousands of accounts costs the interface thread what it costs among five:
// a star, a save through the editor and a delete, each on a row the player scrolled to, take
// no event over 100 ms, and each shows on the page as it lands.
TEST_F(AccountsStoreWindowTest, AChangeAmongThousandsOfAccountsHoldsNoLongEvent) {
  for (const int count : {5, 6000}) {
    SCOPED_TRACE(count);
    close();
    std::filesystem::remove_all(store());
    write_store(count);
    open();
    ASSERT_EQ(launcher_->accounts.accounts.size(), static_cast<std::size_t>(count));
    const auto record = [&](const char* change) {
      std::printf("%d accounts, %s: longest running event %s\n", count, change, probe().longest_running_text().c_str());
      RecordProperty(fmt::format("accounts_{}_{}_longest_running_event_us", count, change), longest_us());
    };

    // A star on a row in the middle of the list: its row goes first, its star filled.
    scroll_to(0.5);
    std::vector<std::string> shown = rows_in_view();
    ASSERT_GE(shown.size(), 2u);
    const std::string starred = shown[1];
    probe().start();
    click("favorite", starred);
    EXPECT_TRUE(wait_for_notice("Аккаунт добавлен в избранное")) << shown_notice();
    probe().stop();
    EXPECT_LT(probe().longest_running(), kLongestEvent) << probe().longest_running_text();
    record("star");
    scroll_to(0);
    shown = rows_in_view();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), starred);
    const auto* star_icon = find("favorite", starred)->findChild<ui::BoxIcon*>();
    ASSERT_NE(star_icon, nullptr);
    EXPECT_EQ(star_icon->name(), "star-filled");

    // A comment saved through the editor on a row further down: the row shows it.
    scroll_to(0.75);
    shown = rows_in_view();
    ASSERT_GE(shown.size(), 2u);
    const std::string edited = shown[1];
    click("edit", edited);
    launcher_->comment_input->set_value("твинк");
    launcher_->services().window->redraw();
    settle();
    probe().start();
    click("remember");
    EXPECT_TRUE(wait_for_notice("Аккаунт сохранён")) << shown_notice();
    probe().stop();
    EXPECT_LT(probe().longest_running(), kLongestEvent) << probe().longest_running_text();
    record("save");
    const QWidget* edited_row = find("account-row", "main/" + edited);
    ASSERT_NE(edited_row, nullptr);
    const auto* comment = edited_row->findChild<QLabel*>(QStringLiteral("comment"));
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment->text().toStdString(), "твинк");

    // A delete the player cancels at the prompt leaves the row where it stands; one confirmed
    // takes the row away and the count follows.
    shown = rows_in_view();
    ASSERT_GE(shown.size(), 3u);
    const std::string deleted = shown[2];
    click("more", deleted, true);
    click("delete", deleted);
    click("account-prompt-cancel");
    EXPECT_EQ(rows_in_view(), shown);
    click("more", deleted, true);
    click("delete", deleted);
    probe().start();
    click("delete-account-confirm");
    // The login of "a-0042" is "u0042".
    EXPECT_TRUE(wait_for_notice(fmt::format("Аккаунт u{} удалён", deleted.substr(2)))) << shown_notice();
    probe().stop();
    EXPECT_LT(probe().longest_running(), kLongestEvent) << probe().longest_running_text();
    record("delete");
    EXPECT_EQ(find("account-row", "main/" + deleted), nullptr);
    const auto* counts = qobject_cast<const QLabel*>(find("accounts-counts"));
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->text().toStdString(), fmt::format("Аккаунты: {}  ·  Списки: 1", count - 1));
    close();
  }
}

// A star among thousands that the store refuses (held past its wait by another process) ends
// in words with the row as it was drawn, its star open to another try, and no long event.
TEST_F(AccountsStoreWindowTest, AStarRefusedAmongThousandsLeavesItsRowAsDrawn) {
  write_store(6000);
  open();
  scroll_to(0.5);
  const std::vector<std::string> shown = rows_in_view();
  ASSERT_GE(shown.size(), 2u);
  const std::string starred = shown[1];
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  probe().start();
  click("favorite", starred);
  EXPECT_TRUE(wait_for_notice(fmt::format("Звезда для «u{}» не сохранена: аккаунты заняты другим процессом",
                                          starred.substr(2))))
      << shown_notice();
  probe().stop();
  EXPECT_LT(probe().longest_running(), kLongestEvent) << probe().longest_running_text();
  std::printf("6000 accounts, refused star: longest running event %s\n", probe().longest_running_text().c_str());
  RecordProperty("accounts_6000_refused_star_longest_running_event_us", longest_us());
  settle();
  EXPECT_EQ(rows_in_view(), shown);
  const QWidget* star = find("favorite", starred);
  ASSERT_NE(star, nullptr);
  EXPECT_TRUE(star->isEnabled());
  const auto* icon = star->findChild<ui::BoxIcon*>();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->name(), "star");
}

// The list's bar dragged by the mouse to its end: the last account's row is drawn in the view,
// and Tab from it moves the focus as anywhere on the page.
TEST_F(AccountsStoreWindowTest, TheBarDraggedToTheEndShowsTheLastRow) {
  write_store(6000);
  open();
  QScrollBar* bar = list()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  QStyleOptionSlider option;
  option.initFrom(bar);
  option.orientation = Qt::Vertical;
  option.minimum = bar->minimum();
  option.maximum = bar->maximum();
  option.sliderPosition = bar->sliderPosition();
  option.sliderValue = bar->value();
  option.singleStep = bar->singleStep();
  option.pageStep = bar->pageStep();
  option.subControls = QStyle::SC_All;
  const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
  ASSERT_TRUE(handle.isValid());
  // Pressed on the handle and moved down past the bar's end in steps, as a hand drags it.
  const QPoint grip = handle.center();
  QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, grip);
  for (int step = 1; step <= 10; ++step) {
    const QPoint at(grip.x(), grip.y() + (bar->height() + 50) * step / 10);
    QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    settle();
  }
  QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(grip.x(), bar->height() + 50));
  settle();
  EXPECT_EQ(bar->value(), bar->maximum());

  const std::vector<std::string> shown = rows_in_view();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "a-6000");
  QWidget* last = find("account-row", "main/a-6000");
  ASSERT_NE(last, nullptr);
  // Painted there: the view's picture holds the login's light text where the row stands.
  const QWidget* login = last->findChild<QWidget*>(QStringLiteral("login"));
  ASSERT_NE(login, nullptr);
  const QImage picture = list()->viewport()->grab().toImage();
  const QRect text_box(login->mapTo(list()->viewport(), QPoint(0, 0)), login->size());
  int light = 0;
  for (int y = text_box.top(); y <= text_box.bottom(); ++y) {
    for (int x = text_box.left(); x <= text_box.right(); ++x) {
      if (picture.rect().contains(x, y) && qGray(picture.pixel(x, y)) > 160) ++light;
    }
  }
  EXPECT_GT(light, 20) << "the last row's login is not drawn in the view";

  // A click on the row (which takes no focus) and Tab: the focus goes to the page's one tab
  // stop, the search, as it does from anywhere on the page.
  window_->activateWindow();
  QTest::mouseClick(last, Qt::LeftButton, Qt::NoModifier, QPoint(last->width() / 2, 4));
  settle();
  QTest::keyClick(window_.get(), Qt::Key_Tab);
  settle();
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused, ui::line_edit_of(window_.get(), launcher_->search_input.get()));
}


// The player's changes are the player's: an end asked while they wait (the window's close, the
// tray's exit, a signal) keeps the process, saying so, until each has landed, or names on
// standard error and in the log each one the store refused. Two stars and a delete on a disk
// whose flushes take 150 ms, or on a store another process holds and frees 0.3 s after the
// close, all land; a holder that stays past a signal's bounded wait has each change named,
// once, in the order asked.
TEST_F(AccountsStoreWindowTest, TheEndWaitsForEveryChangeToLandOrNamesIt) {
  struct Row {
    const char* name;
    std::string road;
    bool slow_disk = false;
    // The holder: none, freed this long after the close, or kept (`held_for_good`).
    std::optional<std::chrono::milliseconds> freed_after;
    bool held_for_good = false;
  };
  const Row rows[] = {
      {"slow disk, the window closed", "window", true, std::nullopt, false},
      {"slow disk, the tray's exit", "tray", true, std::nullopt, false},
      {"held, freed 0.3 s after the close", "window", false, 300ms, false},
      {"held for good, a signal's end", "signal", false, std::nullopt, true},
  };
  const std::vector<std::string> named = {
      "Звезда для «u0001» не сохранена: аккаунты заняты другим процессом",
      "Звезда для «u0002» не сохранена: аккаунты заняты другим процессом",
      "Удаление «u0003» не сохранено: аккаунты заняты другим процессом",
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data_.path() / "local");
    write_store(4);
    open();
    std::optional<StoppedHolder> holder;
    if (row.slow_disk) platform::fault::slow_down(platform::fault::Op::Flush, 150ms, "accounts");
    if (row.freed_after || row.held_for_good) holder.emplace(store() / std::string(accounts::kLockFileName));
    click("favorite", "a-0001");
    click("favorite", "a-0002");
    click("more", "a-0003", true);
    click("delete", "a-0003");
    click("delete-account-confirm");
    ASSERT_TRUE(launcher_->store_change_pending());
    const Ended ended = end_by(row.road, 30s, [&] {
      // The window stays and says why, while the changes wait.
      EXPECT_TRUE(window_->isVisible());
      EXPECT_EQ(launcher_->status_line(), "Сохраняем аккаунты…");
      if (row.freed_after) QTimer::singleShot(*row.freed_after, qApp, [&] { holder->end(); });
    });
    platform::fault::clear();
    if (holder) holder->end();
    EXPECT_TRUE(ended.in_time) << "the launcher did not end";
    const accounts::AccountsStore disk = on_disk();
    std::vector<std::string> ids;
    std::vector<std::string> starred;
    for (const auto& account : disk.accounts) {
      ids.push_back(account.id);
      if (account.favorite) starred.push_back(account.id);
    }
    std::ranges::sort(ids);
    std::ranges::sort(starred);
    if (row.held_for_good) {
      EXPECT_EQ(ids, (std::vector<std::string>{"a-0001", "a-0002", "a-0003", "a-0004"}));
      std::size_t after = 0;
      for (const std::string& words : named) {
        const std::size_t at = ended.err.find(words + "\n");
        EXPECT_NE(at, std::string::npos) << words << "\n" << ended.err;
        EXPECT_TRUE(at == std::string::npos || at >= after) << "named out of the order asked: " << words << "\n" << ended.err;
        if (at != std::string::npos) after = at;
        EXPECT_EQ(std::ranges::count(ended.warnings, words), 1) << words;
      }
      // One wait of the store's for the three, not one each.
      EXPECT_LT(ended.took, kStoreChangeFirstWait + accounts::kStoreLockWait + mirval::test::kLoadAllowance);
    } else {
      EXPECT_EQ(ids, (std::vector<std::string>{"a-0001", "a-0002", "a-0004"}));
      EXPECT_EQ(starred, (std::vector<std::string>{"a-0001", "a-0002"}));
      EXPECT_EQ(ended.err, "");
    }
    std::printf("%s: ended after %.2f s\n", row.name, std::chrono::duration<double>(ended.took).count());
    // The next row opens its own window over its own folder.
    std::filesystem::remove_all(data_.path() / "local");
  }
}

// An end the player asks for keeps the player in sight. A star waits on a store another
// process holds for good; the player closes the window (its ×, on the accounts page) or takes
// the tray's "Выход" with the window hidden (from the settings page, which has no status line).
// While the end waits, the window is shown and the page in view says it saves, the accounts
// page and the home page alike; once the store's wait refuses the star, the window stays,
// shown again where the player hid it meanwhile, with the refusal naming the account; the next
// close ends at once. A signal's end keeps its bound: the window stays hidden, and the end
// comes with the refusal told on standard error.
TEST_F(AccountsStoreWindowTest, AnEndThePlayerAskedForWaitsInSightAndKeepsTheWindowForARefusal) {
  struct Row {
    const char* name;
    std::string road;
    LauncherPage page;
    bool hidden;
  };
  const Row rows[] = {
      {"the window's ×, the accounts page", "window", LauncherPage::Accounts, false},
      {"the tray's exit, the window hidden on the settings page", "tray", LauncherPage::Settings, true},
      {"a signal, the window hidden", "signal", LauncherPage::Accounts, true},
  };
  const std::string saving(msg::kSavingAccounts);
  const std::string refused = "Звезда для «u0001» не сохранена: аккаунты заняты другим процессом";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data_.path() / "local");
    write_store(2);
    open();
    StoppedHolder holder(store() / std::string(accounts::kLockFileName));
    click("favorite", "a-0001");
    // The star waits the store's own wait from here on.
    ASSERT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
    if (row.page == LauncherPage::Settings) click("rail-settings");
    if (row.hidden) {
      click("minimize");
      ASSERT_FALSE(in_sight());
    }
    QuitWatch watch;
    int quits_before_next = -1;
    bool next_ended_at_once = false;
    const auto ask = [&] {
      if (row.road == "window") {
        QWidget* close_box = window_->findChild<QWidget*>(QStringLiteral("header"))->findChild<QWidget*>(QStringLiteral("close"));
        ASSERT_NE(close_box, nullptr);
        QTest::mouseClick(close_box, Qt::LeftButton, Qt::NoModifier, close_box->rect().center());
      } else if (row.road == "tray") {
        tray_exit();
      } else {
        launcher_->request_exit_within(kSignalStoreWait);
      }
      settle();
    };
    const Ended ended = end_by("none", 30s, [&] {
      ask();
      if (row.road == "signal") {
        EXPECT_FALSE(in_sight()) << "a signal's end showed the window";
        EXPECT_TRUE(QTest::qWaitFor([&] { return watch.quits() > 0; },
                                    static_cast<int>(std::chrono::milliseconds(kSignalStoreWait + mirval::test::kLoadAllowance).count())));
        EXPECT_FALSE(in_sight()) << "a signal's end kept the window";
        return;
      }
      EXPECT_TRUE(in_sight()) << "the end waits out of sight";
      // The page in view says it saves, the page without a status line given way to the home page.
      if (row.page == LauncherPage::Accounts) {
        EXPECT_TRUE(wait_for_notice(saving)) << shown_notice();
        click("rail-home");
        EXPECT_EQ(home_status(), saving);
        click("rail-accounts");
        EXPECT_EQ(shown_notice(), saving);
      } else {
        EXPECT_EQ(launcher_->ui.page, LauncherPage::Home);
        EXPECT_TRUE(QTest::qWaitFor([&] { return home_status() == saving; }, mirval::test::kEventLimitMs)) << home_status();
        click("rail-accounts");
        EXPECT_EQ(shown_notice(), saving);
        click("rail-home");
        // Hidden again while the end waits: the refusal brings the window back.
        click("minimize");
        EXPECT_FALSE(in_sight());
      }
      EXPECT_EQ(watch.quits(), 0);
      // The refusal, on a window shown, on the page in view.
      const auto told = [&] {
        return in_sight() &&
               (launcher_->ui.page == LauncherPage::Accounts ? shown_notice() : home_status()) == refused;
      };
      const auto refusal_due = kStoreChangeFirstWait + accounts::kStoreLockWait + mirval::test::kLoadAllowance;
      const bool refusal_shown = QTest::qWaitFor(told, static_cast<int>(std::chrono::milliseconds(refusal_due).count()));
      EXPECT_TRUE(refusal_shown) << "in sight " << in_sight() << ", home: " << home_status() << ", accounts: " << shown_notice();
      // It stays: the end is called off.
      QTest::qWait(300);
      settle();
      EXPECT_TRUE(told());
      EXPECT_FALSE(launcher_->saving_before_exit());
      quits_before_next = watch.quits();
      // The next close ends at once: in its own turn, nothing to wait for.
      ask();
      next_ended_at_once = watch.quits() > 0;
    });
    holder.end();
    EXPECT_TRUE(ended.in_time) << "the launcher did not end";
    EXPECT_GE(watch.quits(), 1);
    EXPECT_NE(ended.err.find(refused + "\n"), std::string::npos) << ended.err;
    if (row.road != "signal") {
      EXPECT_EQ(quits_before_next, 0) << "the end went with the refusal out of sight";
      EXPECT_TRUE(next_ended_at_once);
    }
    std::filesystem::remove_all(data_.path() / "local");
  }
}

// A save lands on the editor it came from and nowhere else, with what that editor showed: the
// player closes the editor while its save waits for a held store and opens a new one, which
// the save leaves as it is; a password typed while the save waits is not taken by the
// editor (its inputs wait with it), so what lands is what was shown.
TEST_F(AccountsStoreWindowTest, ASaveLandsOnItsOwnEditorWithWhatItShowed) {
  {
    SCOPED_TRACE("a new editor opened while the save waits");
    write_store(2);
    open();
    StoppedHolder holder(store() / std::string(accounts::kLockFileName));
    click("new-account");
    QTest::keyClicks(field(*launcher_->login_input), "newbie");
    QTest::keyClicks(field(*launcher_->password_input), "pw-newbie");
    click("remember");
    EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
    click("editor-close");
    click("new-account");
    QTest::keyClicks(field(*launcher_->login_input), "second");
    holder.end();
    EXPECT_TRUE(wait_for_notice("Аккаунт сохранён")) << shown_notice();
    settle();
    EXPECT_FALSE(launcher_->ui.editor_closed) << "the save closed the editor opened after it";
    EXPECT_EQ(field(*launcher_->login_input)->text().toStdString(), "second");
    EXPECT_EQ(launcher_->login_input->value(), "second");
    EXPECT_FALSE(launcher_->ui.editor_error.has_value());
    bool saved = false;
    for (const auto& account : on_disk().accounts) saved = saved || (account.login == "newbie" && account.password == "pw-newbie");
    EXPECT_TRUE(saved);
    close();
  }
  {
    SCOPED_TRACE("a password typed while the save waits");
    std::filesystem::remove_all(data_.path() / "local");
    write_store(2);
    open();
    StoppedHolder holder(store() / std::string(accounts::kLockFileName));
    click("edit", "a-0002");
    QLineEdit* password = field(*launcher_->password_input);
    ASSERT_NE(password, nullptr);
    password->selectAll();
    QTest::keyClicks(password, "first-choice");
    click("remember");
    EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
    password = field(*launcher_->password_input);
    password->setFocus();
    QTest::keyClicks(password, "-changed");
    settle();
    // What the editor shows when the save lands is what the store gets.
    const std::string shown = password->text().toStdString();
    holder.end();
    EXPECT_TRUE(wait_for_notice("Аккаунт сохранён")) << shown_notice();
    std::string stored;
    for (const auto& account : on_disk().accounts) {
      if (account.id == "a-0002") stored = account.password;
    }
    EXPECT_EQ(stored, shown) << "the editor showed a password the store never got";
    EXPECT_EQ(stored, "first-choice");
  }
}

// Whether a control or row is drawn dimmed, as a disabled element is: at half opacity.
bool dimmed(const QWidget* widget) {
  const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
  return !widget->isEnabled() && effect != nullptr && effect->opacity() == 0.5;
}

// A delete waiting for a held store marks its row as waiting, dimmed as a waiting star is, and
// the row takes no second ask; asked again all the same, it is not run twice: the player is
// never told the account was not found.
TEST_F(AccountsStoreWindowTest, ADeleteAskedTwiceWhileHeldRunsOnce) {
  write_store(3);
  open();
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  click("favorite", "a-0001");
  click("more", "a-0002", true);
  click("delete", "a-0002");
  click("delete-account-confirm");
  EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
  settle();
  QWidget* star = find("favorite", "a-0001");
  QWidget* row = find("account-row", "main/a-0002");
  ASSERT_NE(star, nullptr);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(dimmed(star));
  EXPECT_TRUE(dimmed(row)) << "the waiting delete's row looks untouched";
  EXPECT_FALSE(find("more", "a-0002")->isEnabled());
  EXPECT_FALSE(dimmed(find("account-row", "main/a-0003")));
  launcher_->delete_account("a-0002");
  settle();
  holder.end();
  EXPECT_TRUE(wait_for_notice("Аккаунт u0002 удалён")) << shown_notice();
  QTest::qWait(500);
  settle();
  EXPECT_EQ(shown_notice(), "Аккаунт u0002 удалён");
  for (const LogEntry& entry : launcher_->operation_log) {
    EXPECT_EQ(entry.text.find("не найден"), std::string::npos) << entry.text;
  }
  EXPECT_FALSE(launcher_->store_change_pending());
  EXPECT_EQ(on_disk().accounts.size(), 2u);
}

// The delete question closes once the account it asks about is gone from the store, never
// reading "Удалить аккаунт «»?" with its button on: here another process deleted the account
// while the window showed it, and a star that waited for the store lands with the store as it
// now is while the question is open.
TEST_F(AccountsStoreWindowTest, TheDeleteQuestionClosesOnceItsAccountIsGone) {
  write_store(3);
  open();
  const auto removed = accounts::remove_account(store(), "a-0002");
  ASSERT_TRUE(removed) << removed.error().text;
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  click("favorite", "a-0001");
  EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
  click("more", "a-0002", true);
  click("delete", "a-0002");
  const QWidget* asked = find("delete-account-confirm");
  ASSERT_NE(asked, nullptr);
  ASSERT_TRUE(asked->isVisible());
  holder.end();
  EXPECT_TRUE(wait_for_notice("Аккаунт добавлен в избранное")) << shown_notice();
  settle();
  EXPECT_FALSE(launcher_->ui.confirm_delete_account.has_value());
  const QWidget* question = find("delete-account-confirm");
  EXPECT_TRUE(question == nullptr || !question->isVisible()) << "the question stays over an account that is gone";
  EXPECT_EQ(find("account-row", "main/a-0002"), nullptr);
}

// The counted line of refusals fits the page's footer at the window's default size, its pointer
// to the log whole, in both languages and up to hundreds of refusals, measured by the font the
// page draws it in.
TEST_F(AccountsStoreWindowTest, TheCountedRefusalLineFitsTheDefaultWindow) {
  write_store(2);
  open();
  ASSERT_EQ(window_->size(), QSize(ui::kWindowWidth, ui::kWindowHeight));
  for (const Language language : {Language::Russian, Language::English}) {
    for (const int count : {2, 999}) {
      const std::string line = fmt::format(fmt::runtime(msg::kChangesRefused), count);
      SCOPED_TRACE(line);
      launcher_->language = language;
      launcher_->ui.accounts_notice = line;
      launcher_->services().window->redraw();
      settle();
      const auto* notice = dynamic_cast<const ui::accounts_view::TextBlock*>(find("accounts-notice"));
      ASSERT_NE(notice, nullptr);
      const QString whole = notice->text();
      EXPECT_TRUE(whole.contains(language == Language::Russian ? QStringLiteral("подробности в журнале")
                                                               : QStringLiteral("see the log")))
          << whole.toStdString();
      EXPECT_LE(notice->fontMetrics().horizontalAdvance(whole), notice->contentsRect().width()) << whole.toStdString();
      EXPECT_EQ(notice->shown_text().toStdString(), whole.toStdString());
    }
  }
  launcher_->language = Language::Russian;
}

// Three stars behind a store held for good are all told within one wait of the store's (14 s
// from the first click, where each waiting its own made it over 30 s), each login in the log;
// the page's words, the wait's and then the refusals', stay across a page switch.
TEST_F(AccountsStoreWindowTest, ThreeStarsBehindAHeldStoreAreAllToldAfterOneWait) {
  write_store(3);
  open();
  StoppedHolder holder(store() / std::string(accounts::kLockFileName));
  const auto first = Clock::now();
  click("favorite", "a-0001");
  click("favorite", "a-0002");
  click("favorite", "a-0003");
  EXPECT_TRUE(wait_for_notice("Аккаунты заняты другим процессом")) << shown_notice();
  click("rail-home");
  click("rail-accounts");
  EXPECT_EQ(shown_notice(), "Аккаунты заняты другим процессом");
  const std::string counted = "Не сохранено: 3 — аккаунты заняты (подробности в журнале)";
  EXPECT_TRUE(wait_for_notice(counted, 14s - (Clock::now() - first) > 0s
                                           ? std::chrono::duration_cast<std::chrono::milliseconds>(14s - (Clock::now() - first))
                                           : 0ms))
      << shown_notice();
  const auto told = Clock::now() - first;
  EXPECT_LT(told, 14s);
  std::printf("three stars behind a held store: all told after %.2f s\n", std::chrono::duration<double>(told).count());
  for (const char* login : {"u0001", "u0002", "u0003"}) {
    const std::string words = fmt::format("Звезда для «{}» не сохранена: аккаунты заняты другим процессом", login);
    EXPECT_EQ(std::ranges::count(warnings(), words), 1) << words;
  }
  click("rail-home");
  click("rail-accounts");
  EXPECT_EQ(shown_notice(), counted);
  holder.end();
}

// A change whose load meets damage (the per-user key lost while the window is open) lands
// with its own words and the damage notice after them, on the page and in the log.
TEST_F(AccountsStoreWindowTest, AChangeMeetingDamageKeepsItsOwnWordsBesideTheNotice) {
  write_store(2);
  open();
  std::filesystem::remove_all(data_.path() / "config");
  click("favorite", "a-0001");
  const std::string damage =
      "Пароли аккаунтов не прочитаны, введите их заново: DPAPI: The data is invalid. (0x8007004A)";
  EXPECT_TRUE(wait_for_notice("Аккаунт добавлен в избранное · " + damage)) << shown_notice();
  std::vector<std::string> logged;
  for (const LogEntry& entry : launcher_->operation_log) logged.push_back(entry.text.substr(11));
  EXPECT_EQ(std::ranges::count(logged, "Аккаунт добавлен в избранное (логин=u0001)"), 1);
  EXPECT_EQ(std::ranges::count(logged, damage), 1);
  EXPECT_TRUE(on_disk().accounts.front().favorite);
}

}  // namespace
}  // namespace mirval::app::test
