#pragma once

#include <QDir>
#include <QWidget>

#include <functional>

namespace mirval::ui {

// Pictures of the accounts page and its dialogs in one language and window size.
bool accounts_gallery(const QDir& folder, int language, bool compact,
                      const std::function<bool(QWidget*, const QDir&, const QString&)>& save);

}  // namespace mirval::ui
