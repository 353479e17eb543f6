#pragma once

// Texts of the model (UTF-8) as Qt's strings.

#include <QString>

#include <string_view>

namespace mirval::ui {

inline QString to_qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace mirval::ui
