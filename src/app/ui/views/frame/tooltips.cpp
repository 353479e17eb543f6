#include "app/ui/views/frame/tooltips.h"

#include <QTextDocument>
#include <QVariant>
#include <QWidget>

namespace mirval::ui {
namespace {

constexpr const char* kTooltipProperty = "tooltipText";

struct Pair {
  const char* russian;
  const char* english;
};

Pair pair_of(TooltipKind kind) {
  switch (kind) {
    case TooltipKind::Site: return {"Сайт MIRVAL", "MIRVAL website"};
    case TooltipKind::Support: return {"Поддержка", "Support"};
    case TooltipKind::CancelUpdate: return {"Отменить обновление", "Cancel update"};
    case TooltipKind::Language: return {"Switch to English", "Переключить на русский"};
    case TooltipKind::Minimize: return {"Свернуть в трей", "Minimize to tray"};
    case TooltipKind::Close: return {"Закрыть", "Close"};
    case TooltipKind::LaunchAccount: return {"Запустить аккаунт", "Launch with this account"};
    case TooltipKind::EditAccount: return {"Редактировать аккаунт", "Edit account"};
    case TooltipKind::MoreActions: return {"Другие действия", "More actions"};
    case TooltipKind::AccountsHelp: return {"Как управлять аккаунтами", "How to manage accounts"};
    case TooltipKind::CloseWithoutSaving: return {"Закрыть без сохранения", "Close without saving"};
  }
  return {"", ""};
}

}  // namespace

QString pick(launch::Language language, const char* russian, const char* english) {
  return QString::fromUtf8(language == launch::Language::English ? english : russian);
}

QString fixed_tooltip_text(TooltipKind kind, launch::Language language) {
  const Pair p = pair_of(kind);
  return pick(language, p.russian, p.english);
}

void fixed_tooltip(QWidget* widget, TooltipKind kind, launch::Language language) {
  text_tooltip(widget, fixed_tooltip_text(kind, language));
}

void text_tooltip(QWidget* widget, const QString& text) {
  widget->setProperty(kTooltipProperty, text);
  // The toolkit takes text that looks like markup for rich text: such text is escaped first.
  widget->setToolTip(Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text);
}

QString tooltip_text(const QWidget* widget) { return widget->property(kTooltipProperty).toString(); }

}  // namespace mirval::ui
