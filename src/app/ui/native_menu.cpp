/*
 * Keeps a Qt popup menu whose items are addressed by string ids. An item is created first and
 * shown only once appended; the map from id to action owns it in both states. A triggered action
 * puts its id at the back of a bounded queue, which the caller drains from the front by polling.
 */
#include "app/ui/native_menu.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include <atomic>

namespace mirval::ui {
namespace {

std::atomic<unsigned long long> next_item_number{1};

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QtNativeMenu::QtNativeMenu() : menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("tray-menu"));
}

QtNativeMenu::~QtNativeMenu() {
  // The actions have no parent and QMenu does not own those added to it, so they are released
  // here.
  for (auto& [id, action] : actions_) delete action;
}

std::string QtNativeMenu::create_item(std::string_view text) {
  std::string id = "tray-item-" + std::to_string(next_item_number.fetch_add(1));
  auto* action = new QAction(qtext(text));
  action->setEnabled(true);
  // items() reads the id back from the object name.
  action->setObjectName(QString::fromStdString(id));
  QObject::connect(action, &QAction::triggered, [this, id] {
    // With 64 ids waiting, the new click is lost and the older ones stay.
    if (clicks_.size() < kMaxQueuedClicks) clicks_.push_back(id);
  });
  actions_.emplace(id, action);
  return id;
}

void QtNativeMenu::set_text(const std::string& item_id, std::string_view text) {
  if (auto it = actions_.find(item_id); it != actions_.end()) it->second->setText(qtext(text));
}

std::expected<void, std::string> QtNativeMenu::append(const std::string& item_id) {
  const auto it = actions_.find(item_id);
  if (it == actions_.end()) return std::unexpected("Нет пункта меню " + item_id);
  menu_->addAction(it->second);
  return {};
}

std::expected<void, std::string> QtNativeMenu::remove(const std::string& item_id) {
  const auto it = actions_.find(item_id);
  if (it == actions_.end()) return std::unexpected("Нет пункта меню " + item_id);
  menu_->removeAction(it->second);
  // Ids of this item already in clicks_ stay there, so take_triggered can still return them.
  delete it->second;
  actions_.erase(it);
  return {};
}

std::optional<std::string> QtNativeMenu::take_triggered() {
  if (clicks_.empty()) return std::nullopt;
  std::string id = std::move(clicks_.front());
  clicks_.pop_front();
  return id;
}

void QtNativeMenu::show_at(QPoint physical) {
  // A point on none of the screens is used unscaled.
  QPoint logical = physical;
  for (QScreen* screen : QGuiApplication::screens()) {
    const qreal scale = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    // Only the size is scaled, not the origin. A 1280 x 720 screen at (1920, 0) with scale 1.5
    // covers 1920 x 1080 here, and physical (2220, 300) becomes (1920 + 300 / 1.5, 300 / 1.5) =
    // (2120, 200).
    const QRect device(g.topLeft(), g.size() * scale);
    if (device.contains(physical)) {
      logical = g.topLeft() + (physical - g.topLeft()) / scale;
      break;
    }
  }
  menu_->popup(logical);
}

std::vector<std::pair<std::string, std::string>> QtNativeMenu::items() const {
  std::vector<std::pair<std::string, std::string>> result;
  for (const QAction* action : menu_->actions()) {
    result.emplace_back(action->objectName().toStdString(), action->text().toStdString());
  }
  return result;
}

}  // namespace mirval::ui
