/*
 * Holds the launcher's Russian texts as compile-time constants, some plain and some fmt patterns
 * whose "{}" places are filled by the code that reports an event. launcher_tray.cpp and links.cpp
 * pass patterns through fmt::runtime, so the compiler does not match places with arguments: a
 * pattern that asks for more than it is given throws fmt::format_error when the message is due,
 * and a surplus argument is silently dropped. Change a pattern together with its callers. kAll is
 * filled by hand and its size follows from its entries, so a new message needs its own entry there
 * to reach the test.
 */
#pragma once

// The Russian messages the launcher state writes into the status line, the notices and the
// operation log. The English interface finds each of them in the translation table, so
// they are spelled once, here; a test holds every one against the table.

#include <array>
#include <string_view>

#include "core/launch/client_paths.h"

namespace mirval::app::msg {

// The cause goes last, after the colon, so the player reads what failed before why. The other
// patterns here that end in ": {}" for a failure keep the same order.
inline constexpr std::string_view kSettingsUnreadable = "Настройки не прочитаны: {}";
inline constexpr std::string_view kChooseGameFolder = "Выберите папку игры";
inline constexpr std::string_view kAccountsUnreadable = "Аккаунты не прочитаны: {}";
// The advice to enter the passwords again stands before the cause, so a long cause cannot push it
// out of view.
inline constexpr std::string_view kPasswordsUnreadable = "Пароли аккаунтов не прочитаны, введите их заново: {}";
// A store read from a folder that refuses writing: short enough for the home status line.
inline constexpr std::string_view kAccountsReadOnly = "Аккаунты только для чтения: изменения не сохраняются";
// Unlike kAccountsReadOnly, this one also says that damage remains in the store, and it needs an
// argument for the cause.
inline constexpr std::string_view kAccountsUnrepaired =
    "Повреждение аккаунтов не исправлено: папка только для чтения, изменения не сохраняются: {}";
inline constexpr std::string_view kLanguageNotSaved = "Не удалось сохранить язык: {}";
inline constexpr std::string_view kSettingsNotSaved = "Настройки не сохранены: {}";
// Launcher::rebuild_tray_accounts() logs this with the menu's error. By then refresh_tray_menu()
// has already put the new store in place, so a failure here leaves the accounts current and just
// the menu behind.
inline constexpr std::string_view kTrayNotUpdated = "Меню трея не обновлено: {}";
inline constexpr std::string_view kSelfUpdateUnavailable = "Обновление лаунчера недоступно в этой сборке";

// Play and game start.
inline constexpr std::string_view kChooseFolderFirst = "Сначала выберите папку игры";
inline constexpr std::string_view kStartingGame = "Запуск игры…";
inline constexpr std::string_view kGameStarted = "Игра запущена";
inline constexpr std::string_view kGameStartError = "Ошибка запуска игры: {}";
// An account waiting for its password (damage took it) cannot start until it is entered again.
inline constexpr std::string_view kPasswordToEnterAgain = "Пароль аккаунта {} не прочитан, введите его заново";
inline constexpr std::string_view kConfirmClientFolder = "Подтвердите папку клиента";
inline constexpr std::string_view kServerNotStored = "Сервер аккаунтов не сохранён: {}";

// The check job.
inline constexpr std::string_view kChooseManifest = "Выберите manifest.xml";
inline constexpr std::string_view kReadingManifests = "Чтение манифестов…";
inline constexpr std::string_view kClientCheckStarts = "Начинается проверка файлов клиента…";
inline constexpr std::string_view kServerCheckStarts = "Начинается проверка файлов сервера…";
inline constexpr std::string_view kStoppingUpdate = "Остановка обновления…";
// Differs from kStoppingUpdate in telling the player that the launcher closes once the operation
// has stopped.
inline constexpr std::string_view kStoppingBeforeExit = "Остановка операции перед закрытием…";
inline constexpr std::string_view kSavingAccounts = "Сохраняем аккаунты…";
// Reports a stage, not the end: the files are in place, but the control check is still to come.
// kInstallDone is the text for the finished installation.
inline constexpr std::string_view kInstalledControlCheck = "Установлено {} файлов. Контрольная проверка…";
// The number follows a colon, so the Russian noun need not agree with it: "файлов: 1" and "файлов:
// 25" both read correctly.
inline constexpr std::string_view kInstallDone = "Установка завершена. Обновлено файлов: {}.";
// The file count comes first and the detail after the colon second. kPreparedFiles takes the same
// two in the same order but does not say that installation was left out.
inline constexpr std::string_view kPreparedNotInstalled = "Подготовлено {} файлов: {}. Установка не выполнялась.";
inline constexpr std::string_view kPreparedFiles = "Подготовлено {} файлов: {}";
inline constexpr std::string_view kCheckError = "Ошибка: {}";
inline constexpr std::string_view kCheckBrokenOff = "Проверка неожиданно прервана";
// The first place takes a whole sentence, the other two take numbers. With kTitleCheckDone, 120
// and 3 it gives "Проверка завершена. Проверено: 120, проблем: 3".
inline constexpr std::string_view kCheckResult = "{} Проверено: {}, проблем: {}";
// This title and the three after it carry their own full stop because kCheckResult puts only a
// space after its first place.
inline constexpr std::string_view kTitleCancelled = "Отменено.";
inline constexpr std::string_view kTitleFullCheckDone = "Полная проверка завершена.";
inline constexpr std::string_view kTitleCheckDone = "Проверка завершена.";
inline constexpr std::string_view kTitleServerCheckDone = "Проверка файлов сервера завершена.";

// The game folder.
inline constexpr std::string_view kPickerFailed = "Не удалось открыть диалог выбора";
// Takes a cause, whereas kPickerFailed has no place for one: a FolderChoice of kind Failed carries
// no error text.
inline constexpr std::string_view kFolderRefused = "Папка не выбрана: {}";

// Self-update and the older launcher.
inline constexpr std::string_view kSelfUpdateStarting = "Подготовка обновления лаунчера. После проверки он перезапустится…";
// Fits the percent of SelfUpdateEvent::Progress. fmt prints a std::uint8_t as a number and treats
// "%" as plain text, so 42 gives "42%".
inline constexpr std::string_view kSelfUpdateProgress = "Загрузка обновления лаунчера: {}%";
// The place is in mid-sentence and suits PreparedUpdate::version; an empty version would leave two
// spaces in a row.
inline constexpr std::string_view kSelfUpdateReady = "Обновление {} готово к установке";
inline constexpr std::string_view kSelfUpdateCurrent = "Установлена актуальная версия лаунчера";
inline constexpr std::string_view kSelfUpdateFailed = "Обновление лаунчера не выполнено: {}";
inline constexpr std::string_view kSelfUpdateWorkerGone = "Worker обновления неожиданно завершился";
inline constexpr std::string_view kSelfUpdateAlreadyPrepared = "Обновление уже готово и будет установлено при выходе";
inline constexpr std::string_view kSelfUpdateLater = "Обновление будет установлено при следующем выходе из лаунчера";
// Once the updater process has ended, nothing waits to install at exit, so the text sends the
// player back to a new update check.
inline constexpr std::string_view kUpdaterEnded = "Helper обновления завершился. Повторите проверку обновлений.";
inline constexpr std::string_view kMigrationPending = "Данные Electron защищены и готовы. Перезапустите Korund для переноса";
// For a confirmed removal, true from retire_legacy_launcher() matches this text, false matches
// kLegacyNotFound and an error matches kLegacyRemoveFailed. Without confirmation false says
// nothing about whether an installation exists.
inline constexpr std::string_view kLegacyRemoved = "Старый лаунчер Electron удалён";
inline constexpr std::string_view kLegacyNotFound = "Подходящая установка Electron не найдена";
inline constexpr std::string_view kLegacyRemoveFailed = "Не удалось удалить Electron: {}";
inline constexpr std::string_view kLegacyNotOffered = "Не удалось предложить удаление Electron: {}";

// Accounts and key combinations.
inline constexpr std::string_view kAccountError = "Ошибка аккаунта: {}";
// Lower case and without a full stop, so that it can follow a colon, as in "Ошибка аккаунта:
// аккаунт не найден".
inline constexpr std::string_view kAccountNotFoundLower = "аккаунт не найден";
inline constexpr std::string_view kFavoriteAdded = "Аккаунт добавлен в избранное";
inline constexpr std::string_view kFavoriteRemoved = "Аккаунт убран из избранного";
// The log variant adds the login, since a log line is read later, without the account in view. The
// short kFavoriteAdded takes no argument.
inline constexpr std::string_view kFavoriteAddedLog = "Аккаунт добавлен в избранное (логин={})";
inline constexpr std::string_view kFavoriteRemovedLog = "Аккаунт убран из избранного (логин={})";
inline constexpr std::string_view kMoved = "Аккаунт {} перенесён";
// The account comes first, then the tab that still holds its shortcut. kMovedShortcutsLeft is the
// plural: its second place takes several tab names already joined into one text.
inline constexpr std::string_view kMovedShortcutLeft = "Аккаунт {} перенесён. Ярлык остался во вкладке {}";
inline constexpr std::string_view kMovedShortcutsLeft = "Аккаунт {} перенесён. Ярлыки остались во вкладках {}";
inline constexpr std::string_view kMovedLog = "Аккаунт {} перенесён в другую вкладку";
inline constexpr std::string_view kDeleted = "Аккаунт {} удалён";
inline constexpr std::string_view kDeletedLog = "Аккаунт удалён (логин={})";
inline constexpr std::string_view kListCreated = "Вкладка {}";
inline constexpr std::string_view kAccountSaved = "Аккаунт сохранён";
// Login first, server second. Both places accept text, so swapped arguments would still format and
// simply log the wrong pairs.
inline constexpr std::string_view kAccountSavedLog = "Аккаунт сохранён (логин={}, сервер={})";
inline constexpr std::string_view kAccountSelected = "Выбран аккаунт {}";
inline constexpr std::string_view kChangesNotSaved = "Изменения не сохранены: {}";
// The editor opened on an account whose change is on its way: the form shows it as it will be.
inline constexpr std::string_view kEditorChangeWaits = "Изменения аккаунта ещё сохраняются: форма уже показывает их";
// An account whose delete is on its way is not edited, nor saved back.
inline constexpr std::string_view kEditAfterDelete = "Аккаунт «{}» удаляется: изменить его нельзя";
inline constexpr std::string_view kSaveAfterDelete = "Аккаунт «{}» не сохранён: он удаляется";
// A change the store refused as busy (past its wait, or behind one that was), by the name the
// player knows it by.
inline constexpr std::string_view kStarRefused = "Звезда для «{}» не сохранена: аккаунты заняты другим процессом";
// The refusals are full sentences rather than one pattern with a changing noun, because the
// Russian verb form follows the subject: "сохранено" for a deletion, "сохранён" for a move.
inline constexpr std::string_view kDeleteRefused = "Удаление «{}» не сохранено: аккаунты заняты другим процессом";
inline constexpr std::string_view kMoveRefused = "Перенос «{}» не сохранён: аккаунты заняты другим процессом";
inline constexpr std::string_view kSaveRefused = "Аккаунт «{}» не сохранён: аккаунты заняты другим процессом";
// The name in the quotes is that of the tab, not of an account; the same holds for
// kDeleteListRefused.
inline constexpr std::string_view kNewListRefused = "Не создана вкладка «{}»: аккаунты заняты другим процессом";
inline constexpr std::string_view kDeleteListRefused =
    "Удаление вкладки «{}» не сохранено: аккаунты заняты другим процессом";
inline constexpr std::string_view kShortcutRefused = "Ярлык «{}» не сохранён: аккаунты заняты другим процессом";
inline constexpr std::string_view kBindRefused = "Не сохранена привязка для «{}»: аккаунты заняты другим процессом";
inline constexpr std::string_view kUnbindRefused = "Снятие привязки «{}» не сохранено: аккаунты заняты другим процессом";
// Several refused in a row: the page counts them, the log names each.
inline constexpr std::string_view kChangesRefused =
    "Не сохранено: {} — аккаунты заняты (подробности в журнале)";
inline constexpr std::string_view kBindingRemoved = "Привязка клавиш удалена";
// Names Escape as the key that cancels, so the text must change along with the key handling.
inline constexpr std::string_view kPressCombination = "Нажмите сочетание. Escape отменяет.";
inline constexpr std::string_view kBindingCancelled = "Привязка отменена";
inline constexpr std::string_view kBound = "Привязка {}";
// Promises that the accounts of a deleted tab move to the main list; it holds only while the
// deletion does so.
inline constexpr std::string_view kListDeleted = "Вкладка удалена. Аккаунты перенесены в основной список.";
inline constexpr std::string_view kShortcutAdded = "Ярлык добавлен";
inline constexpr std::string_view kShortcutRemoved = "Ярлык убран из вкладки";
inline constexpr std::string_view kDefaultServerSaved = "Сервер по умолчанию сохранён";

// External links.
inline constexpr std::string_view kLinkRefused = "Недопустимая ссылка";
// Has no place for a cause, so it suits a failure that brings none, such as a result channel
// closed without a value.
inline constexpr std::string_view kLinkOpenFailed = "Не удалось открыть ссылку в браузере";
// open_in_browser() fills this with a system error, the first non-blank line of the opener's
// standard error, or kOpenerExitCode.
inline constexpr std::string_view kLinkOpenFailedWith = "Не удалось открыть ссылку в браузере: {}";
// Used when xdg-open fails without a readable line. Exit code 3 then gives "Не удалось открыть
// ссылку в браузере: xdg-open завершился с кодом 3".
inline constexpr std::string_view kOpenerExitCode = "xdg-open завершился с кодом {}";

// The operation log.
inline constexpr std::string_view kLogCleared = "Журнал операций очищен";
inline constexpr std::string_view kLogCopied = "Журнал операций скопирован в буфер обмена";
// No cause is given because Clipboard::write_text() reports a refusal only as false.
inline constexpr std::string_view kLogNotCopied = "Не удалось скопировать журнал операций в буфер обмена";

// The game program that is no program (this system's own check before the start).
inline constexpr std::string_view kGameNotExecutable = launch::kGameNotExecutable;

// Every message above, for the test that holds them against the translation table.
inline constexpr std::array kAll{
    kSettingsUnreadable, kChooseGameFolder,  kAccountsUnreadable,    kPasswordsUnreadable, kAccountsReadOnly,
    kAccountsUnrepaired, kLanguageNotSaved,
    kSettingsNotSaved,   kTrayNotUpdated,    kSelfUpdateUnavailable,
    kChooseFolderFirst, kStartingGame, kGameStarted, kGameStartError, kPasswordToEnterAgain, kConfirmClientFolder, kServerNotStored,
    kChooseManifest, kReadingManifests, kClientCheckStarts, kServerCheckStarts, kStoppingUpdate,
    kStoppingBeforeExit, kInstalledControlCheck, kInstallDone, kPreparedNotInstalled, kPreparedFiles,
    kCheckError, kCheckBrokenOff, kCheckResult, kPickerFailed, kFolderRefused,
    kSelfUpdateStarting, kSelfUpdateProgress, kSelfUpdateReady, kSelfUpdateCurrent, kSelfUpdateFailed,
    kSelfUpdateAlreadyPrepared, kSelfUpdateLater, kUpdaterEnded, kMigrationPending, kLegacyRemoved, kLegacyNotFound, kLegacyRemoveFailed, kLegacyNotOffered,
    kAccountError, kFavoriteAdded, kFavoriteRemoved, kFavoriteAddedLog, kFavoriteRemovedLog, kMoved,
    kMovedShortcutLeft, kMovedShortcutsLeft, kMovedLog, kDeleted, kDeletedLog, kListCreated, kAccountSaved,
    kAccountSavedLog, kAccountSelected, kChangesNotSaved, kEditorChangeWaits, kEditAfterDelete, kSaveAfterDelete, kStarRefused, kDeleteRefused, kMoveRefused,
    kSaveRefused, kNewListRefused, kDeleteListRefused, kShortcutRefused, kBindRefused, kUnbindRefused, kChangesRefused, kSavingAccounts, kBindingRemoved, kPressCombination, kBindingCancelled,
    kBound, kListDeleted, kShortcutAdded, kShortcutRemoved, kDefaultServerSaved, kLinkRefused, kLinkOpenFailed,
    kLinkOpenFailedWith, kOpenerExitCode, kLogCleared, kLogCopied, kLogNotCopied, kGameNotExecutable,
};

}  // namespace mirval::app::msg
