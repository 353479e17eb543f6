#include "app/ui/views/frame/rail.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/model/launcher.h"
#include "app/ui/icons.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/main_actions.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/show_rebuilt.h"
#include "app/ui/views/frame/view_support.h"

namespace mirval::ui {
namespace {

using app::Launcher;
using launch::Language;

// The logo image, scaled to fit its square without cropping: once for the size drawn, and
// again only when that size changes.
class LogoImage : public QWidget {
 public:
  explicit LogoImage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("rail-logo-image"));
    setFixedSize(26, 26);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (scaled_.size() != pixels || scaled_.devicePixelRatioF() != ratio) {
      scaled_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      scaled_.setDevicePixelRatio(ratio);
      scaled_.fill(Qt::transparent);
      QPainter scaler(&scaled_);
      scaler.setRenderHint(QPainter::SmoothPixmapTransform);
      scaler.drawImage(QRectF(rect()), rail_logo_image());
    }
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), scaled_);
  }

 private:
  QImage scaled_;
};

}  // namespace

std::uint64_t rail_unread_count(const Launcher& model, const RailItem& item) {
  if (item.page != app::LauncherPage::GameUpdates) return 0;
  if (model.ui.check_layout) return 100;
  return model.feed_unread_count();
}

QString unread_badge_text(std::uint64_t count) {
  return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

const QImage& rail_logo_image() {
  static const QImage image = launcher_logo();
  return image;
}

Box* unread_badge(std::uint64_t count) {
  Box* badge = ui::badge(unread_badge_text(count), true);
  badge->setObjectName(QStringLiteral("unread-badge"));
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  return badge;
}

RailView::RailView(std::weak_ptr<Launcher> launcher, QWidget* parent) : ModelView(std::move(launcher), parent) {
  setObjectName(QStringLiteral("rail"));
  setFixedWidth(64);
}

Box* RailView::rail_nav_item(const Launcher& model, const RailItem& item) {
  const bool selected = model.ui.page == item.page;
  Box* button = ui::button(QString::fromLatin1(item.id), QString(), selected ? ButtonVariant::Rose : ButtonVariant::Subtle,
                           true);
  button->setFixedSize(32, 32);
  button->row()->setContentsMargins(0, 0, 0, 0);
  auto* icon = new BoxIcon(button, item.icon, 17);
  button->row()->addWidget(icon, 0, Qt::AlignCenter);
  on_click(button, launcher(), [page = item.page](Launcher& l) { rail_switch(l, page); });
  return button;
}

void RailView::mark_unread(const Launcher& model, std::size_t at) {
  const RailItem& item = kRailItems[at];
  Box* button = items_[at];
  const std::uint64_t count = rail_unread_count(model, item);
  const QString label = pick(model.language, item.russian, item.english);
  text_tooltip(button, count > 0 ? label + QStringLiteral(" · ") + pick(model.language, "Непрочитано", "Unread") +
                                       QStringLiteral(": ") + QString::number(count)
                                 : label);
  if (badge_owner_ == button) {
    // Deleted at once: the badge takes no input, so no handler of its own is under way, and
    // taking it out of the window first would have the toolkit walk every widget of the
    // window (a long news list's cards among them) to rethread its focus chain.
    button->removeEventFilter(this);
    delete badge_;
    badge_ = nullptr;
    badge_owner_ = nullptr;
  }
  if (count == 0) {
    layout_check::detach_layout_check(button);
    return;
  }
  badge_ = unread_badge(count);
  badge_->setParent(this);
  badge_owner_ = button;
  button->installEventFilter(this);
  // The item's check looks at its icon and the badge, which the rail itself holds.
  auto* icon = button->findChild<BoxIcon*>();
  layout_check::set_layout_check(
      button, model.ui.check_layout,
      [](const layout_check::Frame& frame) { return layout_check::check_rail_badge(frame.children); },
      [icon, badge = badge_](QWidget*) { return std::vector<QWidget*>{icon, badge}; });
  badge_->show();
  badge_->raise();
  place_badge();
}

void RailView::render(const Launcher& model) {
  const QString key = QString::number(static_cast<int>(model.language)) + QLatin1Char('/') +
                      QString::number(static_cast<int>(model.ui.page));
  std::array<std::uint64_t, kRailItems.size()> counts{};
  for (std::size_t i = 0; i < kRailItems.size(); ++i) counts[i] = rail_unread_count(model, kRailItems[i]);
  if (key == built_) {
    // Only a count changed (a push brought news): its item's badge and tooltip change, and
    // nothing is rebuilt, whatever else the window holds.
    for (std::size_t i = 0; i < kRailItems.size(); ++i) {
      if (counts[i] != counts_[i]) mark_unread(model, i);
    }
    counts_ = counts;
    return;
  }
  built_ = key;
  counts_ = counts;
  clear_widget(this);
  badge_ = nullptr;
  badge_owner_ = nullptr;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, rem(1), 0, rem(1));
  column->setSpacing(rem(0.75));
  column->setAlignment(Qt::AlignHCenter);

  Box* logo = button(QStringLiteral("rail-logo"), QString(), ButtonVariant::Subtle, true);
  logo->setFixedSize(32, 32);
  logo->row()->setContentsMargins(0, 0, 0, 0);
  logo->row()->addWidget(new LogoImage(logo), 0, Qt::AlignCenter);
  fixed_tooltip(logo, TooltipKind::Site, model.language);
  on_click(logo, launcher(), [](Launcher& l) { l.open_external_link(app::fixed_link_url(app::FixedLink::Root)); });
  column->addWidget(logo, 0, Qt::AlignHCenter);
  column->addSpacing(rem(1.5) - rem(0.75));
  column->addStretch(1);
  for (std::size_t i = 0; i < kRailItems.size(); ++i) {
    items_[i] = rail_nav_item(model, kRailItems[i]);
    column->addWidget(items_[i], 0, Qt::AlignHCenter);
  }
  column->addStretch(1);

  const bool english = model.language == Language::English;
  Box* language = button(QStringLiteral("rail-language"), english ? QStringLiteral("RU") : QStringLiteral("EN"),
                         ButtonVariant::Subtle, true);
  language->setFixedSize(32, 32);
  language->row()->setContentsMargins(0, 0, 0, 0);
  fixed_tooltip(language, TooltipKind::Language, model.language);
  on_click(language, launcher(), [english](Launcher& l) { l.set_language(english ? Language::Russian : Language::English); });
  column->addWidget(language, 0, Qt::AlignHCenter);

  Box* support = icon_button(QStringLiteral("rail-support"), "info", ButtonVariant::Subtle);
  fixed_tooltip(support, TooltipKind::Support, model.language);
  on_click(support, launcher(), [](Launcher& l) { l.open_external_link(app::fixed_link_url(app::FixedLink::Support)); });
  column->addWidget(support, 0, Qt::AlignHCenter);
  show_rebuilt(this);
  for (std::size_t i = 0; i < kRailItems.size(); ++i) mark_unread(model, i);
}

bool RailView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == badge_owner_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) place_badge();
  return ModelView::eventFilter(watched, event);
}

void RailView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), qcolor(rgb(0x101014)));
}

void RailView::place_badge() {
  if (badge_ == nullptr || badge_owner_ == nullptr) return;
  const QRect item = badge_owner_->geometry();
  const QSize size = badge_->sizeHint();
  badge_->setGeometry(item.x() + item.width() + 12 - size.width(), item.y() - 13, size.width(), 20);
}

}  // namespace mirval::ui
