#pragma once

#include <QString>

#include "core/launch/language.h"

class QWidget;

namespace mirval::ui {

// The fixed tooltips: each shows its pair's text in the language the element was built in.
enum class TooltipKind {
  Site,
  Support,
  CancelUpdate,
  Language,  // names the other language, in that language
  Minimize,
  Close,
  LaunchAccount,
  EditAccount,
  MoreActions,
  AccountsHelp,
  CloseWithoutSaving,
};

QString fixed_tooltip_text(TooltipKind kind, launch::Language language);
void fixed_tooltip(QWidget* widget, TooltipKind kind, launch::Language language);
// A tooltip showing `text` as plain text, whatever characters it holds.
void text_tooltip(QWidget* widget, const QString& text);
// The text a tooltip of either kind shows.
QString tooltip_text(const QWidget* widget);

// The Russian or English text of a pair.
QString pick(launch::Language language, const char* russian, const char* english);

}  // namespace mirval::ui
