// ui_gallery <folder>: draws the kit and the main window offscreen and writes one PNG each:
// every page, the home page in each job state, the toast with the unread badge and both
// prompts, in both languages and both window sizes.
#include <QApplication>
#include <QTemporaryDir>
#include <QDir>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "accounts_gallery.h"
#include "gallery_articles.h"
#include "app/ui/icons.h"
#include "app/ui/kit/kit.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_translations.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/ui/views/frame/main_view.h"
#include "app/ui/theme.h"
#include "app/ui/views/tray/tray_popup.h"
#include "pages_gallery.h"
#include "app/ui/views/feed/feed_cards.h"

namespace {

using namespace mirval::ui;

// Language 1 picks the English text and any other value the Russian one, the same 0 and 1 that the
// loops in main() pass. Both literals are read as UTF-8, so this source has to stay in UTF-8 for
// the Cyrillic to come out right.
QString pick(int language, const char* russian, const char* english) {
  return QString::fromUtf8(language == 1 ? english : russian);
}

// The switch has no default, so a variant added to the enum without a case here falls through to
// the empty string and its row in the button grid gets a blank heading. The names are shown as
// they are in both languages.
const char* variant_name(ButtonVariant v) {
  switch (v) {
    case ButtonVariant::Primary: return "Primary";
    case ButtonVariant::Secondary: return "Secondary";
    case ButtonVariant::Tonal: return "Tonal";
    case ButtonVariant::Subtle: return "Subtle";
    case ButtonVariant::Plain: return "Plain";
    case ButtonVariant::Rose: return "Rose";
    case ButtonVariant::DangerSubtle: return "DangerSubtle";
    case ButtonVariant::Danger: return "Danger";
  }
  return "";
}

// The palette is copied, changed and set back, so only the text colour differs from the label's
// own. The label has no parent until a layout takes it.
QLabel* heading(const QString& text) {
  auto* label = new QLabel(text);
  label->setFont(ui_font(12, 600));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, qcolor(color::kMutedText));
  label->setPalette(p);
  return label;
}

// One look forced on an element (and every kit element inside it).
template <typename W>
W* with_look(W* widget, std::optional<Look> look) {
  // An empty look leaves the widget as it was built, which gives the rest state. Returning the
  // same pointer with its own type lets the call sit inside addWidget().
  if (look) widget->force_look(look);
  return widget;
}

// Builds the page without a parent, so the caller owns it and deletes it. Each widget made here
// ends up in a layout under the page and is deleted along with it.
QWidget* kit_page(int l) {
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);

  // Three looks but four names: the disabled state is not a forced look, it comes from building
  // the button with its last argument false. Index c means the same state in both arrays, so their
  // order has to match.
  const std::optional<Look> looks[] = {std::nullopt, Look::Hover, Look::Pressed};
  const QString look_names[] = {pick(l, "покой", "rest"), pick(l, "наведение", "hover"),
                                pick(l, "нажата", "pressed"), pick(l, "выключена", "disabled")};

  column->addWidget(heading(pick(l, "Кнопки", "Buttons")));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  // Row 0 and column 0 hold the headings, which is why states are shifted by one column and
  // variants start at row 1. State 2, pressed, lands in column 3, and the disabled button goes to
  // column 4.
  for (int c = 0; c < 4; ++c) grid->addWidget(heading(look_names[c]), 0, c + 1);
  int r = 1;
  for (ButtonVariant v : kButtonVariants) {
    grid->addWidget(heading(QString::fromLatin1(variant_name(v))), r, 0);
    for (int c = 0; c < 3; ++c) {
      grid->addWidget(with_look(button("b", pick(l, "Играть", "Play"), v, true), looks[c]), r, c + 1);
    }
    grid->addWidget(button("b", pick(l, "Играть", "Play"), v, false), r, 4);
    auto* icons = new QHBoxLayout;
    icons->setSpacing(6);
    for (int c = 0; c < 3; ++c) icons->addWidget(with_look(icon_button("i", "settings", v), looks[c]));
    grid->addLayout(icons, r, 5);
    ++r;
  }
  // Column 6 is empty and takes all the spare width, so the columns with buttons keep their
  // natural size instead of spreading over the page.
  grid->setColumnStretch(6, 1);
  column->addLayout(grid);

  auto* narrow_row = new QHBoxLayout;
  Box* narrow = button("narrow", pick(l, "Очень длинная подпись, которая не помещается",
                                      "A very long label that does not fit"),
                       ButtonVariant::Secondary, true);
  // The limit is far narrower than the label, so the picture shows how a button handles text that
  // does not fit.
  narrow->setMaximumWidth(160);
  narrow_row->addWidget(narrow);
  for (int c = 0; c < 3; ++c) narrow_row->addWidget(with_look(small_icon_button("s", "close"), looks[c]));
  // Two buttons joined into one group, pressed: rounded on the group's outer corners only.
  narrow_row->addSpacing(24);
  auto* joined_pair = new QHBoxLayout;
  joined_pair->setSpacing(0);
  for (const bool first : {true, false}) {
    Box* joined = button("joined", first ? pick(l, "Аккаунт", "Account") : pick(l, "Новый список", "New list"),
                         ButtonVariant::Tonal, true);
    // The style is read back and only the two corner flags are changed, so everything the variant
    // set stays. The first button gets a square right side and the second a square left side, and
    // with zero spacing the square sides meet.
    BoxStyle s = joined->box_style();
    s.square_right = first;
    s.square_left = !first;
    joined->set_box_style(s);
    joined_pair->addWidget(with_look(joined, Look::Pressed));
  }
  narrow_row->addLayout(joined_pair);
  narrow_row->addStretch(1);
  column->addLayout(narrow_row);

  column->addWidget(heading(pick(l, "Значки", "Icons")));
  auto* icon_row = new QHBoxLayout;
  icon_row->setSpacing(4);
  for (std::string_view name : kIconNames) {
    // A string_view need not end in a zero byte, so the length is passed along with the pointer.
    icon_row->addWidget(icon_button(QString::fromUtf8(name.data(), qsizetype(name.size())), name,
                                    ButtonVariant::Subtle));
  }
  icon_row->addStretch(1);
  column->addLayout(icon_row);

  auto* middle = new QHBoxLayout;
  middle->setSpacing(24);
  // Menu rows on an inset surface, as the popup and the dropdowns show them.
  Box* menu = inset_card();
  menu->setFixedWidth(292);
  auto* menu_column = new QVBoxLayout;
  menu_column->setSpacing(0);
  menu->row()->addLayout(menu_column);
  menu->row()->setContentsMargins(4, 4, 4, 4);
  for (int c = 0; c < 3; ++c) {
    menu_column->addWidget(with_look(menu_item("m", pick(l, "Мои аккаунты", "My accounts") +
                                                       QStringLiteral(" · ") + look_names[c],
                                               false),
                                     looks[c]));
  }
  menu_column->addWidget(menu_item("m", pick(l, "Очень длинная строка меню, которая обрезается",
                                             "A very long menu row that gets cut at the end"),
                                   false));
  menu_column->addWidget(with_look(menu_option("o", pick(l, "Соррел", "Sorrel"), true), std::nullopt));
  menu_column->addWidget(menu_option("o", pick(l, "Прокси", "Proxy"), false));
  for (int c = 0; c < 3; ++c) {
    menu_column->addWidget(with_look(menu_item("x", pick(l, "Выход", "Exit"), true), looks[c]));
  }
  middle->addWidget(menu, 0, Qt::AlignTop);

  auto* right = new QVBoxLayout;
  right->setSpacing(12);
  QWidget* strip = tab_strip();
  // Tabs are added through the strip's own layout, so tab_strip() has to return a widget that
  // already has one.
  strip->layout()->addWidget(tab_button("t1", pick(l, "Журнал", "Log"), true));
  strip->layout()->addWidget(tab_button("t2", pick(l, "Настройки", "Settings"), false));
  strip->layout()->addWidget(with_look(tab_button("t3", pick(l, "Наведение", "Hovered"), false), Look::Hover));
  right->addWidget(strip);
  Box* toggles = card();
  auto* toggle_column = new QVBoxLayout;
  toggles->row()->addLayout(toggle_column);
  toggles->row()->setContentsMargins(12, 12, 12, 12);
  toggle_column->addWidget(toggle_row("t-on", pick(l, "Проверять при запуске", "Check at start-up"), true, true));
  toggle_column->addWidget(toggle_row("t-off", pick(l, "Скачивать автоматически", "Download automatically"), false, true));
  toggle_column->addWidget(with_look(toggle_row("t-hover", pick(l, "Наведение", "Hovered"), true, true), Look::Hover));
  // The last argument tells whether the row is enabled. This one is switched on yet disabled, a
  // pair the rows above do not show.
  toggle_column->addWidget(toggle_row("t-dis", pick(l, "Выключено", "Disabled"), true, false));
  toggles->setFixedWidth(360);
  right->addWidget(toggles);
  auto* badges = new QHBoxLayout;
  badges->setSpacing(8);
  badges->addWidget(badge(QStringLiteral("v1.4.2"), false));
  badges->addWidget(badge(pick(l, "Соррел", "Sorrel"), false));
  badges->addWidget(badge(QStringLiteral("3"), true));
  badges->addWidget(badge(QStringLiteral("128"), true));
  badges->addWidget(badge(pick(l, "Русский оригинал — очень длинная метка", "Russian original — a very long mark"), false));
  badges->addStretch(1);
  right->addLayout(badges);
  right->addStretch(1);
  middle->addLayout(right, 1);
  column->addLayout(middle);
  column->addStretch(1);
  return page;
}

// One state of the launcher that the gallery draws.
struct Scene {
  // Becomes the last part of the PNG's name, so two scenes with the same name would overwrite each
  // other's picture. It is read as Latin-1, so keep it to plain ASCII.
  const char* name;
  // Runs on a new launcher before the window and the view exist, so the first frame already shows
  // this state.
  std::function<void(mirval::app::Launcher&)> set;
  // A change after the first frame, drawn in a second one.
  std::function<void(mirval::app::Launcher&)> then = nullptr;
};

// Puts the launcher into a running job without starting any work. The percent is narrowed to eight
// bits, so callers keep it within 0 to 100. A new cancel flag is assigned before it is written, so
// the store goes to the flag this launcher now holds.
void job(mirval::app::Launcher& l, int percent, bool paused, bool stopping, bool self_update) {
  l.job_phase = mirval::app::JobPhase::Running;
  l.job_percent = static_cast<std::uint8_t>(percent);
  l.paused = paused;
  l.cancel_flag = mirval::app::Launcher::new_flag();
  l.cancel_flag->store(stopping);
  l.self_update_running = self_update;
}

// The list is built anew for every language and window size. The lambdas outlive this function, so
// those that use the folder helper capture it by copy; a reference to it would dangle after the
// return.
std::vector<Scene> scenes() {
  using mirval::app::Launcher;
  using mirval::app::LauncherPage;
  const auto folder = [](Launcher& l) { l.client_folder = "/home/player/Games/MIRVAL"; };
  return {
      {"home-no-folder", [](Launcher& l) { l.status = "Сначала выберите папку игры"; }},
      {"home-folder", [=](Launcher& l) { folder(l); l.status = "Полная проверка завершена. Проверено: 20001, проблем: 0"; }},
      {"home-job", [=](Launcher& l) { folder(l); job(l, 57, false, false, false); l.status = "1200/2000: system/l2.exe"; }},
      {"home-paused", [=](Launcher& l) { folder(l); job(l, 57, true, false, false); }},
      {"home-stopping", [=](Launcher& l) { folder(l); job(l, 40, true, true, false); l.status = "Остановка обновления…"; }},
      {"home-self-update", [=](Launcher& l) { folder(l); job(l, 100, false, false, true); }},
      {"home-kamber", [=](Launcher& l) { folder(l); l.server = 1; }},
      {"toast-badge", [=](Launcher& l) {
         folder(l);
         // The clock is read when the scene is applied, not when the list is built, so the time
         // spent drawing earlier scenes does not make it stale.
         l.feed.toast_deadline = std::chrono::steady_clock::now();
         l.feed.toast_count = 3;
         l.ui.check_layout = true;
       }},
      {"page-game-updates", [](Launcher& l) { l.ui.page = LauncherPage::GameUpdates; }},
      {"page-accounts", [](Launcher& l) { l.ui.page = LauncherPage::Accounts; }},
      {"page-settings", [](Launcher& l) { l.ui.page = LauncherPage::Settings; }},
      {"prompt-restart", [](Launcher& l) {
         l.update_prompt_open = true;
         l.update_prompt_version = "0.1.6";
       }},
      {"prompt-folder", [](Launcher& l) {
         l.update_prompt_open = true;
         // The middle part is 120 letters with no space or slash, so the prompt has to cope with a
         // path that offers no natural place to break.
         l.pending_folder = "/home/player/Games/" + std::string(120, 'x') + "/MIRVAL client";
       }},
      {"log-levels", [](Launcher& l) {
         l.ui.page = LauncherPage::Settings;
         l.ui.settings_log_tab = true;
         // One line for each level from 0 to 3, so that the picture shows them next to each other.
         l.append_log(0, "Начинается проверка файлов клиента…");
         l.append_log(1, "Игра запущена");
         l.append_log(2, "Очистка не завершена: Отменено");
         l.append_log(3, "Ошибка запуска игры: Файл игры не является исполняемым: "
                         "/home/player/Games/MIRVAL/system/l2.exe");
       }},
      // The account editor open, then the tray popup's Settings row: the editor goes with
      // its page.
      {"tray-settings-after-editor",
       [](Launcher& l) {
         // Goes through set_page() where the other scenes write the page field directly, because
         // this scene is about what the page change itself does to an open editor.
         l.set_page(LauncherPage::Accounts);
         l.ui.open_editor(nullptr, "main", "2");
       },
       [](Launcher& l) { l.set_page(LauncherPage::Settings); }},
  };
}

// Game-updates cards: every Markdown construct, a fallback article, both empty states.
QWidget* feed_cards_page(int l, int width) {
  using mirval::launch::Language;
  const Language language = l == 1 ? Language::English : Language::Russian;
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  bool first = true;
  for (const mirval::feed::Entry& entry : mirval::gallery::feed_articles()) {
    column->addWidget(render_feed_entry(entry, language, first, {}));
    first = false;
  }
  column->addWidget(render_feed_empty_state(language, true));
  column->addWidget(render_feed_empty_state(language, false));
  column->addStretch(1);
  // heightForWidth() gives -1 when the layout has no height that depends on width, hence the
  // fallback of 1800. This height is only provisional: the next line replaces it with the size
  // hint, but never less than 1400, so a hint of 900 gives 1400 and one of 2600 stays.
  page->resize(width, page->heightForWidth(width) > 0 ? page->heightForWidth(width) : 1800);
  page->resize(width, std::max(page->sizeHint().height(), 1400));
  return page;
}

// Shows the widget and lets pending events run before grabbing it, so layout and first paint are
// done. It does not take ownership. A failed write is reported on stderr and returned as false,
// and the caller carries on; a written path goes to stdout.
bool save(QWidget* widget, const QDir& folder, const QString& name) {
  widget->show();
  QCoreApplication::processEvents();
  // Articles are laid out a slice at a time: the picture shows them at their final heights.
  wait_for_whole_articles(*widget);
  const QString path = folder.filePath(name);
  // The image format follows from the file name's suffix, so names passed in have to end in .png.
  if (!widget->grab().save(path)) {
    std::fprintf(stderr, "Could not write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

// Exits with 0 when every picture was written, 1 when the folder or any picture failed, and 2 on
// wrong arguments.
int main(int argc, char** argv) {
  // Has to come before QApplication, which loads the platform plugin in its constructor. A
  // platform already set in the environment is kept.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  // Counted after QApplication is built, because it removes the options Qt knows: "ui_gallery
  // -style fusion out" arrives here as two arguments.
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_gallery <folder>\n");
    return 2;
  }
  QDir folder(QString::fromLocal8Bit(argv[1]));
  // Creates the folder with any missing parents, and also succeeds when it already exists.
  if (!folder.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "Could not create %s\n", argv[1]);
    return 1;
  }
  setup_ui_fonts(app, false);
  // Results are gathered with &=, which always evaluates its right side, so one failed picture
  // does not stop the rest from being drawn.
  bool ok = true;
  for (int l : {0, 1}) {
    const QString lang = l == 1 ? QStringLiteral("en") : QStringLiteral("ru");
    QWidget* page = kit_page(l);
    page->resize(1100, 900);
    ok &= save(page, folder, QStringLiteral("kit-%1.png").arg(lang));
    delete page;
    for (int width : {640, 1000}) {
      QWidget* cards = feed_cards_page(l, width);
      ok &= save(cards, folder, QStringLiteral("feed-cards-%1-%2.png").arg(lang).arg(width));
      delete cards;
    }

    for (bool compact : {false, true}) {
      for (const Scene& scene : scenes()) {
        // Each scene gets its own empty data folder, so nothing stored by one can show up in the
        // next. It is declared before the launcher and the window, so it is removed after the
        // window is gone.
        QTemporaryDir data;
        qputenv("LOCALAPPDATA", data.path().toUtf8());
        mirval::app::LauncherStart start;
        start.ui_preview = true;
        start.data_folder = data.path().toStdString();
        start.tray_menu = *mirval::app::TrayMenu::build(std::make_shared<mirval::app::InMemoryMenu>());
        std::shared_ptr<mirval::app::Launcher> launcher = mirval::app::Launcher::create(std::move(start), {});
        // The language is set before the placeholders are applied, so that they are applied with
        // the scene's language in place.
        launcher->language = l == 1 ? mirval::app::Language::English : mirval::app::Language::Russian;
        launcher->apply_input_placeholders();
        scene.set(*launcher);
        MainWindow window(compact);
        auto* view = new MainView(launcher);
        window.set_root(view);
        window.show();
        QCoreApplication::processEvents();
        view->render(*launcher);
        if (scene.then) {
          // Lets the first frame be laid out and painted before the state changes. Without this
          // the second render would follow the first directly, and the picture would not show a
          // change made on a live page.
          QCoreApplication::processEvents();
          scene.then(*launcher);
          view->render(*launcher);
        }
        // The window's actual size is part of the name, and it is what keeps the compact and the
        // normal picture of a scene apart.
        ok &= save(&window, folder,
                   QStringLiteral("window-%1-%2x%3-%4.png")
                       .arg(lang)
                       .arg(window.width())
                       .arg(window.height())
                       .arg(QString::fromLatin1(scene.name)));
      }
    }

    // The tray popup, without and with favourites.
    for (bool favourites : {false, true}) {
      // Both lists are filled in step, one entry per login in the same order. Without favourites
      // both stay empty.
      std::vector<std::pair<std::string, std::string>> items;
      std::vector<mirval::app::TrayAccountItem> ids;
      if (favourites) {
        for (const char* login : {"player", "second", "a-very-long-login-name-that-does-not-fit"}) {
          items.emplace_back(login, std::string(login) + (l == 1 ? " — main (Sorrel)" : " — main (Соррел)"));
          ids.push_back({login, login});
        }
      }
      TrayPopup popup(mirval::app::tray_popup_content(
                          l == 1 ? mirval::app::Language::English : mirval::app::Language::Russian, items, ids),
                      nullptr);
      ok &= save(&popup, folder,
                 QStringLiteral("tray-popup-%1-%2.png").arg(lang, favourites ? "favourites" : "plain"));
    }
  }
  // Qt's own folder picker in each interface language, in a folder of a few game folders.
  QTemporaryDir games;
  // Three folders, the same number the wait loop below counts up to; change both together.
  for (const char* name : {"Games", "MIRVAL Interlude", "MIRVAL Test"}) QDir(games.path()).mkdir(QString::fromLatin1(name));
  // Keeps the default locale in force before the loop, so that it can be put back afterwards.
  const QLocale locale;
  for (int l : {0, 1}) {
    // As the window's language switch sets them: the default locale and Qt's own texts.
    QLocale::setDefault(QLocale(l == 1 ? QLocale::English : QLocale::Russian));
    // Done before the dialog is built, so its labels come up in the chosen language.
    use_qt_translations(l == 1);
    QFileDialog picker(nullptr, pick(l, "Выберите путь для проверки", "Choose the folder to check"));
    picker.setFileMode(QFileDialog::Directory);
    picker.setOption(QFileDialog::ShowDirsOnly);
    // A system dialog would have no Qt widgets to grab and no file system model to wait for.
    picker.setOption(QFileDialog::DontUseNativeDialog);
    picker.setDirectory(games.path());
    picker.resize(720, 460);
    picker.show();
    // The folder's entries arrive from the file system model's own thread.
    if (auto* model = picker.findChild<QFileSystemModel*>()) {
      const QModelIndex root = model->index(games.path());
      // Waits until all three folders are listed, but at most three seconds. After that the
      // picture is taken with whatever has arrived. Each pass handles events for up to 20 ms,
      // which is how the model's results get delivered.
      QDeadlineTimer deadline(3000);
      while (model->rowCount(root) < 3 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      }
    }
    ok &= save(&picker, folder, QStringLiteral("folder-picker-%1.png").arg(l == 1 ? "en" : "ru"));
  }
  // The default locale returns to its earlier value, while Qt's own texts stay English for the
  // pages drawn below.
  QLocale::setDefault(locale);
  use_qt_translations(true);
  ok &= draw_settings_and_updates_pages(folder);
  for (int l : {0, 1}) {
    // save() is handed over as a callback, so these pictures are written and reported the same way
    // as the ones above.
    for (bool compact : {false, true}) ok &= accounts_gallery(folder, l, compact, save);
  }
  return ok ? 0 : 1;
}
