#include "app/ui/views/frame/toast.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/model/launcher.h"
#include "app/ui/kit/kit.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/main_actions.h"
#include "app/ui/views/frame/rebuild_keys.h"
#include "app/ui/views/frame/text.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/view_support.h"

namespace mirval::ui {

using app::Launcher;

QString update_toast_title(const Launcher& model) {
  const std::uint64_t count = model.feed.toast_count;
  if (count != 1) {
    return pick(model.language, "Новых записей", "New entries") + QStringLiteral(": ") + QString::number(count);
  }
  const feed::Entry* newest = nullptr;
  for (const feed::Entry& entry : model.feed.entries) {
    if (newest == nullptr || feed::mark_of(entry) > feed::mark_of(*newest)) newest = &entry;
  }
  if (newest != nullptr && newest->version) {
    const QString version = QString::fromStdString(*newest->version).trimmed();
    if (!version.isEmpty()) return pick(model.language, "Новое обновление", "New update") + QLatin1Char(' ') + version;
  }
  return pick(model.language, "Новое обновление игры", "New game update");
}

UpdateToast::UpdateToast(std::weak_ptr<Launcher> launcher, QWidget* parent) : ModelView(std::move(launcher), parent) {
  setObjectName(QStringLiteral("feed-toast"));
}

void UpdateToast::render(const Launcher& model) {
  const QString title = update_toast_title(model);
  const QString key = QString::number(static_cast<int>(model.language)) + QLatin1Char('/') + title;
  if (key == built_) return;
  built_ = key;
  clear_widget(this);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  Box* surface = inset_card();
  surface->setParent(this);
  outer->addWidget(surface);
  QHBoxLayout* row = surface->row();
  row->setContentsMargins(rem(0.75), rem(0.75), rem(0.75), rem(0.75));
  row->setSpacing(rem(0.75));
  row->setAlignment(Qt::AlignVCenter);

  auto* texts = new QWidget(surface);
  texts->setObjectName(QStringLiteral("feed-toast-text"));
  texts->setMaximumWidth(kTextWidth);
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* heading = new TextLine(QStringLiteral("feed-toast-title"), ui_font(15, 600), 22, qcolor(color::kText), true, texts);
  heading->set_text(title);
  heading->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  heading->setMinimumWidth(0);
  heading->setMaximumWidth(kTextWidth);
  auto* server = new TextLine(QStringLiteral("feed-toast-server"), ui_font(14, 400), 21, qcolor(color::kMutedText), true,
                              texts);
  server->set_text(pick(model.language, "Соррел x3", "Sorrel x3"));
  server->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(heading);
  column->addWidget(server);
  row->addWidget(texts);

  Box* open = button(QStringLiteral("feed-toast-open"), pick(model.language, "Посмотреть", "View"), ButtonVariant::Primary,
                     true);
  on_click(open, launcher(), [](Launcher& l) { open_toast(l); });
  open->reach_by_tab();
  row->addWidget(open, 0, Qt::AlignVCenter);
  Box* close = small_icon_button(QStringLiteral("feed-toast-close"), "close");
  fixed_tooltip(close, TooltipKind::Close, model.language);
  on_click(close, launcher(), [](Launcher& l) { close_toast(l); });
  close->reach_by_tab();
  row->addWidget(close, 0, Qt::AlignVCenter);
  adjustSize();
  hand_keys_on(this);
}

}  // namespace mirval::ui
