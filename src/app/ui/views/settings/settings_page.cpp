/*
 * Shows the settings page: a heading, a strip of two tabs, and a stack with the General tab and
 * the log. The constructor makes the lasting frame, and render compares what should be shown with
 * what Parts remembers, redoing the frame's texts, the General tab's cards or the cards' sizes as
 * needed. The steps depend on each other: new cards void the remembered fit, so they are sized
 * before they are placed. While the log is chosen, render passes on to LogTab and leaves the
 * General tab alone; it catches up on the next render that shows it.
 */
#include "app/ui/views/settings/settings_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>

#include "app/model/launcher.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/qt_text.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/show_rebuilt.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/view_support.h"
#include "app/ui/views/settings/log_tab.h"
#include "app/ui/views/settings/settings_parts.h"

namespace mirval::ui {
namespace {


// The least height of a card in pixels, applied by fit_cards even when the content needs less.
constexpr int kCardMinHeight = 184;
constexpr Rgba kWell = rgb(0x101014);
constexpr const char* kLauncherVersion = "v0.1.5";

// What the General tab shows; it is built anew only when this changes.
struct GeneralView {
  launch::Language language = launch::Language::Russian;
  std::optional<std::string> folder;
  bool check_on_startup = false;
  bool auto_download = false;
  bool job_running = false;
  std::optional<std::string> prepared_version;
  bool self_update_running = false;
  int percent = 0;
  bool retirement_available = false;
  bool retirement_pending = false;

  // Compares the fields one by one, so a new field counts by itself. Something the tab shows that
  // is missing from this struct would not cause a rebuild and would stay stale.
  friend bool operator==(const GeneralView&, const GeneralView&) = default;
};

// Copies the values out of the launcher, so the snapshot can be kept and compared at a later
// render, when the launcher has moved on.
GeneralView general_view(const app::Launcher& launcher) {
  GeneralView view;
  view.language = launcher.language;
  if (launcher.client_folder) view.folder = launcher.client_folder->string();
  view.check_on_startup = launcher.check_on_startup;
  view.auto_download = launcher.auto_download;
  view.job_running = launcher.job_running();
  if (launcher.self_update) view.prepared_version = launcher.self_update->version;
  view.self_update_running = launcher.self_update_running;
  view.percent = launcher.job_percent;
  view.retirement_available = launcher.retirement_available;
  // While the removal dialog is open, build_general disables the button that opens it.
  view.retirement_pending = launcher.retirement_dialog_open;
  return view;
}

// A card of the General tab: a column with 1 rem padding and 0.75 rem gaps.
std::pair<Box*, QVBoxLayout*> settings_card(const QString& id) {
  Box* box = card();
  box->setObjectName(id);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(rem(1), rem(1), rem(1), rem(1));
  column->setSpacing(rem(0.75));
  box->row()->addLayout(column);
  return {box, column};
}

// A row to nest in a card's column: without margins its ends line up with the column's other
// parts. It has no parent until addLayout takes it in.
QHBoxLayout* row_layout(int spacing) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

}  // namespace

// What the page keeps between renders. The frame's widgets and the log are made once, while
// client_card, launcher_card and switches are replaced by each build_general: they are null before
// the first one, and a copy of them must not be held across a rebuild. The optionals with what was
// last shown start empty, which differs from any value, so the first render does the full work.
struct SettingsPage::Parts {
  QLabel* heading = nullptr;
  QWidget* tab_row = nullptr;
  QStackedLayout* body = nullptr;
  QScrollArea* general = nullptr;
  QWidget* overview = nullptr;
  Box* client_card = nullptr;
  Box* launcher_card = nullptr;
  Box* switches = nullptr;
  LogTab* log = nullptr;
  // Handed in through set_main_layout; while it is unset, render works the layout out from the
  // page itself.
  std::optional<MainLayout> given;
  // The language and whether the log tab is chosen: the two things the heading and the tab strip
  // depend on.
  std::optional<std::pair<launch::Language, bool>> frame_shown;
  std::optional<GeneralView> general_shown;
  // The layout the present cards were sized for; empty means they still have to be sized.
  std::optional<MainLayout> fitted;

  void build_general(const GeneralView& view, const std::weak_ptr<app::Launcher>& context);
  void fit_cards(const MainLayout& layout);
};

// Replaces both cards, working from the snapshot and not from the launcher, so whatever is shown
// here has to be a field of GeneralView. While a job runs, the folder, switch, update and removal
// controls are made disabled and get no click handler; the language button stays usable. The new
// cards have no final size yet: fit_cards must follow.
void SettingsPage::Parts::build_general(const GeneralView& v, const std::weak_ptr<app::Launcher>& context) {
  const launch::Language l = v.language;
  pages::clear_layout(overview->layout());

  auto [client, client_column] = settings_card(QStringLiteral("settings-client-card"));
  client_column->addWidget(section_title(pick(l, "Клиент игры", "Game client")));
  client_column->addWidget(pages::text_label(pick(l, "Папка клиента", "Client folder"), 14, 400, color::kMutedText));
  QHBoxLayout* folder_row = row_layout(rem(0.5));
  Box* path = pages::panel(QStringLiteral("settings-game-path"), kWell, 8);
  path->setFixedHeight(32);
  // Ignored across and a minimum of 0: a long path does not widen the card. The box takes what the
  // Change button leaves, through its stretch factor of 1.
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  path->setMinimumWidth(0);
  path->row()->setContentsMargins(rem(0.75), 0, rem(0.75), 0);
  const QString path_text =
      v.folder ? to_qt(*v.folder) : pick(l, "Папка не выбрана", "No folder selected");
  const QFont path_font = ui_font(14, 400);
  path->row()->addWidget(new BoxLabel(path, path_text, path_font, QFontMetrics(path_font).height(), true));
  // The box can be narrower than the path, so the tooltip carries the whole text.
  path->setToolTip(pages::plain_tooltip(path_text));
  folder_row->addWidget(path, 1);
  Box* change = button(QStringLiteral("game-directory"), pick(l, "Изменить", "Change"), ButtonVariant::Secondary,
                       !v.job_running);
  if (!v.job_running) on_click(change, context, [](app::Launcher& self) { self.pick_game_folder(); });
  folder_row->addWidget(change);
  client_column->addLayout(folder_row);
  QHBoxLayout* server_row = row_layout(rem(0.5));
  server_row->addWidget(pages::text_label(pick(l, "Сервер:", "Server:"), 14, 400, color::kMutedText));
  QLabel* server = pages::text_label(pick(l, "Соррел", "Sorrel"), 14, 400, color::kText);
  server->setObjectName(QStringLiteral("settings-server"));
  server_row->addWidget(server);
  server_row->addStretch(1);
  client_column->addLayout(server_row);
  // Takes up the spare height when the card is made taller than its content, which keeps the
  // switches at the bottom edge.
  client_column->addStretch(1);
  Box* switches = pages::panel(QStringLiteral("settings-switches"), kWell, 8);
  auto* switch_column = new QVBoxLayout;
  switch_column->setContentsMargins(0, 0, 0, 0);
  switch_column->setSpacing(0);
  switches->row()->addLayout(switch_column);
  Box* startup = toggle_row(QStringLiteral("startup-check"), pick(l, "Проверять при запуске", "Check at startup"),
                            v.check_on_startup, !v.job_running);
  Box* download = toggle_row(QStringLiteral("auto-download"), pick(l, "Автозагрузка", "Download automatically"),
                             v.auto_download, !v.job_running);
  if (!v.job_running) {
    on_click(startup, context, [](app::Launcher& self) { self.toggle_check_on_startup(); });
    on_click(download, context, [](app::Launcher& self) { self.toggle_auto_download(); });
  }
  switch_column->addWidget(startup);
  switch_column->addWidget(download);
  client_column->addWidget(switches);
  // The local variable hides the member of the same name, hence this->. render needs the member
  // for the layout check of the switch rows.
  this->switches = switches;

  auto [launcher, launcher_column] = settings_card(QStringLiteral("settings-launcher-card"));
  QHBoxLayout* header = row_layout(rem(0.75));
  header->addWidget(section_title(pick(l, "Лаунчер", "Launcher")));
  header->addStretch(1);
  header->addWidget(badge(QString::fromLatin1(kLauncherVersion), false));
  launcher_column->addLayout(header);
  QHBoxLayout* language_row = row_layout(rem(0.75));
  language_row->addWidget(pages::text_label(pick(l, "Язык интерфейса", "Interface language"), 14, 400,
                                            color::kMutedText));
  language_row->addStretch(1);
  Box* language = button(QStringLiteral("settings-language"), pick(l, "Русский", "English"),
                         ButtonVariant::Secondary, true);
  // Worded in the language it switches to: in a Russian interface the button reads "Русский" and
  // its tooltip "Switch to English", so a player who cannot read the current language still
  // understands it.
  language->setToolTip(pick(l, "Switch to English", "Переключить на русский"));
  on_click(language, context, [](app::Launcher& self) {
    // Reads the language at the click, not the one captured when the card was built.
    self.set_language(self.language == launch::Language::English ? launch::Language::Russian
                                                                  : launch::Language::English);
  });
  language_row->addWidget(language);
  launcher_column->addLayout(language_row);

  launcher_column->addWidget(pages::rule(QStringLiteral("settings-updates-rule")));
  auto* updates = new QVBoxLayout;
  updates->setContentsMargins(0, 0, 0, 0);
  updates->setSpacing(rem(0.5));
  updates->addWidget(section_title(pick(l, "Обновления", "Updates")));
  QString status;
  // A prepared version wins over a running download, so once an update is ready the label names it
  // whatever self_update_running says.
  if (v.prepared_version) {
    status = pick(l, "Готова к перезапуску версия", "Ready to restart into version") + QLatin1Char(' ') +
             to_qt(*v.prepared_version);
  } else if (v.self_update_running) {
    // Only %1 is a placeholder and the last percent sign stays: 42 gives "Downloading update:
    // 42%".
    status = pick(l, "Загрузка обновления", "Downloading update") + QStringLiteral(": %1%").arg(v.percent);
  } else {
    status = pick(l, "Обновления проверяются автоматически", "Updates are checked automatically");
  }
  QLabel* status_label = pages::text_label(status, 14, 400, color::kMutedText);
  status_label->setObjectName(QStringLiteral("settings-update-status"));
  status_label->setWordWrap(true);
  updates->addWidget(status_label);
  Box* self_update =
      button(QStringLiteral("self-update"),
             v.prepared_version ? pick(l, "Перезапустить", "Restart") : pick(l, "Проверить обновления", "Check for updates"),
             ButtonVariant::Secondary, !v.job_running);
  self_update->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // One handler serves both captions; whether the click checks or restarts is left to the model.
  if (!v.job_running) on_click(self_update, context, [](app::Launcher& self) { self.self_update_button(); });
  updates->addWidget(self_update);
  if (v.retirement_available) {
    // Locked by a running job as the others are, and also while its own dialog is open.
    const bool enabled = !v.job_running && !v.retirement_pending;
    Box* remove = button(QStringLiteral("remove-electron"), pick(l, "Удалить старый лаунчер", "Remove legacy launcher"),
                         ButtonVariant::Danger, enabled);
    remove->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (enabled) on_click(remove, context, [](app::Launcher& self) { self.show_retirement_dialog(false); });
    updates->addWidget(remove);
  }
  // The column's 0.75 rem gap below the rule stands for the update block's top padding.
  launcher_column->addLayout(updates);
  // Keeps the content at the top when the card is stretched to the client card's height.
  launcher_column->addStretch(1);

  // The client card goes in first; the layout check in render takes the children in this order.
  overview->layout()->addWidget(client);
  overview->layout()->addWidget(launcher);
  client_card = client;
  launcher_card = launcher;
}

// Gives both cards the column's width and then the height they need at that width. It does nothing
// before the first build, and has to run again after a rebuild or a change of layout, because the
// minimum heights it sets belong to one content and one width.
void SettingsPage::Parts::fit_cards(const MainLayout& layout) {
  if (!client_card || !launcher_card) return;
  const int width = layout.settings_column_width;
  // A card's own height at that width: its wrapped texts measured there, or its preferred
  // height when that is taller.
  auto natural_height = [width](Box* card) {
    // Lifts the minimum set by the last fit, so that it has no part in the new measurement.
    card->setMinimumHeight(0);
    QLayout* layout = card->layout();
    // A layout without height-for-width has no wrapped height to give; 0 then lets the size hint
    // win in the maximum below.
    const int wrapped = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : 0;
    return std::max(wrapped, card->sizeHint().height());
  };
  // Side by side, the two cards end level: both take the taller one's height.
  const bool side_by_side = width < layout.content_width;
  // The width is fixed before measuring, so the heights below belong to the width the cards will
  // really have.
  for (Box* card : {client_card, launcher_card}) card->setFixedWidth(width);
  const int client_height = natural_height(client_card);
  const int launcher_height = natural_height(launcher_card);
  const int level = std::max(client_height, launcher_height);
  // Example: a column of 400 in a content width of 820 is side by side, so heights of 210 and 260
  // both become 260. With the column as wide as the content the cards are stacked and keep 210 and
  // 260. A height of 150 on its own is raised to 184.
  client_card->setMinimumHeight(std::max(kCardMinHeight, side_by_side ? level : client_height));
  launcher_card->setMinimumHeight(std::max(kCardMinHeight, side_by_side ? level : launcher_height));
  // Tells the enclosing layout that the overview's size may have changed, so the scroll area's
  // content is laid out anew.
  overview->updateGeometry();
}

SettingsPage::SettingsPage(std::weak_ptr<app::Launcher> launcher, QWidget* parent)
    : ModelView(std::move(launcher), parent), parts_(std::make_unique<Parts>()) {
  setObjectName(QStringLiteral("settings-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(rem(0.75));
  // Left empty: the first render finds frame_shown unset and sets the text.
  parts_->heading = pages::text_label(QString(), 26, 600, color::kText);
  parts_->heading->setObjectName(QStringLiteral("settings-heading"));
  column->addWidget(parts_->heading);
  parts_->tab_row = tab_strip(true);
  parts_->tab_row->setObjectName(QStringLiteral("settings-tabs"));
  column->addWidget(parts_->tab_row);

  auto* body_host = new QWidget;
  parts_->body = new QStackedLayout(body_host);
  parts_->general = pages::vertical_scroll_area(QStringLiteral("settings-general"));
  pages::reach_scroll_by_tab(parts_->general);
  auto* general_content = new QWidget;
  auto* general_column = new QVBoxLayout(general_content);
  general_column->setContentsMargins(0, 0, 0, 0);
  parts_->overview = new QWidget;
  parts_->overview->setObjectName(QStringLiteral("settings-overview"));
  // The parent passed in owns the layout; build_general and render reach it through
  // overview->layout().
  new FlowLayout(parts_->overview, kSettingsColumnGap, kSettingsColumnGap, true);
  general_column->addWidget(parts_->overview);
  // Keeps the cards at the top when the page is taller than they are.
  general_column->addStretch(1);
  pages::set_scroll_content(parts_->general, general_content);
  parts_->body->addWidget(parts_->general);
  // Without a launcher the tab gets an empty weak pointer, and its button handlers then do
  // nothing. The stack takes ownership of the tab in the next line.
  parts_->log = new LogTab(this->launcher() ? this->launcher()->weak() : std::weak_ptr<app::Launcher>());
  parts_->body->addWidget(parts_->log);
  column->addWidget(body_host, 1);
}

// Defined here because deleting the unique_ptr needs the complete Parts, which this file alone
// defines.
SettingsPage::~SettingsPage() = default;

// Just stores the layout; the cards follow at the next render that shows the General tab.
void SettingsPage::set_main_layout(const MainLayout& layout) { parts_->given = layout; }

void SettingsPage::render(const app::Launcher& launcher) {
  const std::shared_ptr<app::Launcher> self = this->launcher();
  // The click handlers get a weak pointer, so the page's buttons do not keep the launcher alive.
  const std::weak_ptr<app::Launcher> context = self ? self->weak() : std::weak_ptr<app::Launcher>();
  const launch::Language l = launcher.language;
  const std::pair frame{l, launcher.ui.settings_log_tab};
  if (parts_->frame_shown != frame) {
    parts_->frame_shown = frame;
    parts_->heading->setText(pick(l, "Настройки", "Settings"));
    // The strip is remade and not just retitled, because the chosen tab is part of the frame too.
    pages::clear_layout(parts_->tab_row->layout());
    for (Box* tab : settings_tabs({SettingsTab{QStringLiteral("settings-tab-general"), pick(l, "Общие", "General"), false},
                                   SettingsTab{QStringLiteral("settings-tab-log"), pick(l, "Журнал", "Log"), true}},
                                  launcher, context)) {
      parts_->tab_row->layout()->addWidget(tab);
    }
  }
  if (launcher.ui.settings_log_tab) {
    parts_->body->setCurrentWidget(parts_->log);
    parts_->log->render(launcher);
    // Leaves before the General tab is compared: general_shown and fitted keep their old values,
    // so changes made meanwhile are noticed when that tab is shown again.
    return;
  }
  parts_->body->setCurrentWidget(parts_->general);
  GeneralView view = general_view(launcher);
  const MainLayout layout = parts_->given.value_or(main_layout_of(this));
  // The snapshot is moved into general_shown only after the build has used it.
  if (parts_->general_shown != view) {
    parts_->build_general(view, context);
    parts_->general_shown = std::move(view);
    // The new cards have no sizes yet. Without this reset an unchanged layout would skip fit_cards
    // and leave them unfitted.
    parts_->fitted.reset();
  }
  // Also true when just the layout changed, for instance by a resize: the cards are then sized
  // anew without being rebuilt.
  if (parts_->fitted != layout) {
    parts_->fit_cards(layout);
    parts_->fitted = layout;
    // Placed at their final sizes before the next paint.
    show_rebuilt(parts_->overview);
  }
  // Children: the client card, then the launcher card; the switch group's two rows.
  const bool check = launcher.ui.check_layout;
  // The check gets its own copy of the layout, as it can run after this render has returned and
  // the local is gone. The switch group below exists by now, since the first render of this tab
  // has built it.
  layout_check::set_layout_check(parts_->overview, check, [layout](const layout_check::Frame& frame) {
    return layout_check::check_settings_overview(frame.children, frame.viewport,
                                                 static_cast<float>(layout.settings_column_width),
                                                 static_cast<float>(layout.gutter));
  });
  // The card's padding is the views' rem, the window's root text size.
  layout_check::set_layout_check(parts_->switches, check, [layout](const layout_check::Frame& frame) {
    // The same rem(1) that settings_card uses as padding, so the two have to change together.
    return layout_check::check_toggle_rows(frame.children, static_cast<float>(layout.settings_column_width),
                                           static_cast<float>(rem(1)));
  });
}

}  // namespace mirval::ui
