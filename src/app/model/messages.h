#pragma once

// The Russian messages the launcher state writes into the status line, the notices and the
// operation log. The English interface finds each of them in the translation table, so
// they are spelled once, here; a test holds every one against the table.

#include <array>
#include <string_view>

namespace mirval::app::msg {

inline constexpr std::string_view kSettingsUnreadable = "Настройки не прочитаны: {}";
inline constexpr std::string_view kChooseGameFolder = "Выберите папку игры";
inline constexpr std::string_view kAccountsUnreadable = "Аккаунты не прочитаны: {}";
inline constexpr std::string_view kLanguageNotSaved = "Не удалось сохранить язык: {}";
inline constexpr std::string_view kSettingsNotSaved = "Настройки не сохранены: {}";
inline constexpr std::string_view kTrayNotUpdated = "Меню трея не обновлено: {}";
inline constexpr std::string_view kSelfUpdateUnavailable = "Обновление лаунчера недоступно в этой сборке";

// Every message above, for the test that holds them against the translation table.
inline constexpr std::array kAll{
    kSettingsUnreadable, kChooseGameFolder,  kAccountsUnreadable,    kLanguageNotSaved,
    kSettingsNotSaved,   kTrayNotUpdated,    kSelfUpdateUnavailable,
};

}  // namespace mirval::app::msg
