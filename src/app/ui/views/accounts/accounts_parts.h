#pragma once

// The building blocks shared by the accounts page, its rows and its dialogs.

#include <QLabel>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ui/colors.h"
#include "app/ui/kit/kit.h"
#include "app/ui/qt_text.h"

class QBoxLayout;

namespace mirval::app {
class Launcher;
}
namespace mirval::accounts {
struct StoredTab;
}

namespace mirval::ui::accounts_view {

// A one-line text that ends in "…" when its box is narrower than the text.
class TextBlock : public QLabel {
 public:
  TextBlock(const QString& text, int pixel_size, int weight, Rgba color, bool elide);
  QSize minimumSizeHint() const override;
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool elide_;
};

// A repeated element's identity: the fixed name as object name, the key as a property.
void set_named_child_id(QWidget* widget, const QString& name, const std::string& key);
QString named_key(const QWidget* widget);
// The first child of `root` named `name` with the key `key`.
QWidget* find_named(const QWidget* root, const QString& name, const std::string& key);

// 14 px text in 0xB7B7C2.
TextBlock* muted_text(const QString& text);
// A 15 px one-line text that takes the rest of its row and ends in "…".
TextBlock* page_text(const QString& text);

// A widget with a vertical or horizontal box layout and the given gap and margins.
QWidget* column(int gap, QMargins margins = {});
QWidget* line(int gap, QMargins margins = {});
QBoxLayout* box_layout(QWidget* widget);

// A plain filled surface (no reaction to the pointer).
Box* surface(const QString& id, Rgba fill, qreal radius);

// Fixed texts by language.
QString tr2(const app::Launcher& launcher, const char* russian, const char* english);
bool english(const app::Launcher& launcher);
// "Основной" / "Main" for the main list named "Основной"; every other list by its name.
QString list_display_name(const app::Launcher& launcher, const accounts::StoredTab& tab);
// The server label of a stored server id.
QString server_label(const app::Launcher& launcher, std::string_view server);
// A notice or error as shown: translated in the English interface when it is not ASCII.
QString shown_message(const app::Launcher& launcher, const std::string& text);

// Runs an action on the launcher if it is still there, then asks for a redraw.
using Act = std::function<void(std::function<void(app::Launcher&)>)>;

// Turns a kit button's fill to 0x282830 (an open picker or dialog).
void fill_open(Box* box);

}  // namespace mirval::ui::accounts_view
