/*
 * Turns the launcher's finished Russian messages into English by matching them back against a
 * table of template pairs. A log line that needs English goes to translate_message, which first
 * peels off a time stamp or an "A/B: " counter, then takes the first row whose Russian template
 * fits and rebuilds the English around the captured values. Captures a row marks as nested go
 * through translate_message again, one level of depth less each time. A text without a match
 * yields nothing, and the log functions then keep it as it was. The split templates share their
 * indexes with the table, so both must stay in step.
 */
#include "app/model/translation.h"

#include <array>
#include <charconv>

namespace mirval::app {
namespace {

// Scan order matters: an exact text comes before a template that would also match it
// ("Ошибка аккаунта: аккаунт не найден" before "Ошибка аккаунта: {}", "Отменено." before
// "Отменено").
constexpr std::array<MessageRow, 269> kMessageTable{{
    {"Нет pipe helper", "The update helper output pipe is missing", Nest::None},
    {"Неверная последовательность handoff", "Invalid update handoff sequence", Nest::None},
    {"Helper завершился до COMMIT", "The update helper exited before commit", Nest::None},
    {"Нет stdin helper", "The update helper input pipe is missing", Nest::None},
    {"Pipe helper закрыт", "The update helper pipe was closed", Nest::None},
    {"Журнал аккаунтов слишком большой", "The account journal is too large", Nest::None},
    {"Повреждён журнал аккаунтов; требуется диагностика", "The account journal is corrupted and needs investigation", Nest::None},
    {"Недопустимый журнал аккаунтов", "Invalid account journal", Nest::None},
    {"Повреждён список в журнале", "The journal contains a corrupted account list", Nest::None},
    {"DPAPI вернул пустой ответ", "DPAPI returned an empty response", Nest::None},
    {"DPAPI доступен только в Windows", "DPAPI is available on Windows only", Nest::None},
    {"Сначала завершите обновление общих файлов клиента", "Finish updating the shared client files first", Nest::None},
    {"План обновления другого сервера отложен. Проверяем весь клиент.", "The other server’s update plan was set aside. Checking all client files.", Nest::None},
    {"Незавершённая установка относится к другому профилю. Выберите исходный сервер.", "An unfinished installation belongs to another profile. Select the original server.", Nest::None},
    {"Незавершённая загрузка относится к другому профилю. Выберите исходный сервер.", "An unfinished download belongs to another profile. Select the original server.", Nest::None},
    {"Восстановление отменено; незавершённая установка сохранена", "Recovery canceled. The unfinished installation was kept", Nest::None},
    {"На диске закончилось место — обновление остановлено. Освободите место и повторите обновление", "The update stopped because the disk is full. Free up space and try again", Nest::None},
    {"План восстановления превышает 32 MiB", "Recovery plan exceeds 32 MiB", Nest::None},
    {"План загрузки превышает 32 MiB", "Download plan exceeds 32 MiB", Nest::None},
    {"Пустой план загрузки", "The download plan is empty", Nest::None},
    {"Уже существует незавершённый план загрузки", "An unfinished download plan already exists", Nest::None},
    {"Не удалось убрать повреждённый план загрузки", "Could not remove the corrupted download plan", Nest::None},
    {"Недопустимый план загрузки", "Invalid download plan", Nest::None},
    {"Недопустимый recovery plan", "Invalid recovery plan", Nest::None},
    {"Папка восстановления недоступна: {}", "Recovery folder unavailable: {}", Nest::Last},
    {"Нельзя восстановить {}: {}", "Could not recover {}: {}", Nest::Last},
    {"Нельзя докачать {}: {}", "Could not resume downloading {}: {}", Nest::Last},
    {"Нельзя проверить staging: {}", "Could not check staging files: {}", Nest::Last},
    {"Не удалось отложить устаревший план обновления: {}", "Could not move the stale update plan aside: {}", Nest::Last},
    {"Не указан размер транспорта", "Download size is missing", Nest::None},
    {"Загрузка не завершена", "Download did not finish", Nest::None},
    {"Сервер отклонил диапазон", "The server rejected the byte range", Nest::None},
    {"Недопустимый Content-Encoding", "Invalid Content-Encoding", Nest::None},
    {"Неверный Content-Range", "Invalid Content-Range", Nest::None},
    {"Неверный Content-Length", "Invalid Content-Length", Nest::None},
    {"Оборванный HTTP-ответ", "The HTTP response was cut short", Nest::None},
    {"Транспорт превышает ожидаемый размер", "The download exceeds the expected size", Nest::None},
    {"Исчерпаны {} попытки: {} ({})", "All {} attempts failed: {} ({})", Nest::None},
    {"Ошибка при загрузке файла {} (попытка {}/{}): {}", "Could not download {} (attempt {}/{}): {}", Nest::Last},
    {"Перенос Electron не завершён. Исходный профиль сохранён; повторите запуск Korund", "Electron import did not finish. The original profile was kept. Restart the launcher to retry", Nest::None},
    {"Перед запуском выполните успешную полную проверку выбранной папки и сервера", "Run a successful full check for the selected folder and server before launching", Nest::None},
    {"Превышено время переноса. Исходный профиль сохранён; повторите запуск Korund", "Electron import timed out. The original profile was kept. Restart the launcher to retry", Nest::None},
    {"Найдены данные Electron. Автоперенос остановлен: в Korund уже есть данные", "Automatic Electron import stopped because the new launcher already has data", Nest::None},
    {"Аккаунты и настройки Electron перенесены. Подтвердите папку клиента.", "Electron accounts and settings were imported. Confirm the client folder.", Nest::None},
    {"Данные Electron защищены и готовы. Перезапустите Korund для переноса", "Electron data is protected and ready. Restart the launcher to import it", Nest::None},
    {"Overlay не содержит корректный system/l2.exe. Проверьте манифесты.", "The server overlay lacks a valid system/l2.exe. Check the manifests.", Nest::None},
    {"Подготовка обновления лаунчера. После проверки он перезапустится…", "Preparing the launcher update. The launcher will restart after verification…", Nest::None},
    {"Очистка клиента отложена: в общей папке ещё установлен Electron", "Client cleanup deferred because Electron is still installed in the shared folder", Nest::None},
    {"Обновление будет установлено при следующем выходе из лаунчера", "The update will install the next time you exit the launcher", Nest::None},
    {"Helper обновления завершился. Повторите проверку обновлений.", "The update helper stopped. Check for updates again.", Nest::None},
    {"В этой сборке не настроены доверенные feed и ключ обновлений", "This build has no trusted update feed or key configured", Nest::None},
    {"Выберите папку клиента. Манифесты будут получены с MIRVAL.", "Select the client folder. Manifests will be downloaded from MIRVAL.", Nest::None},
    {"Electron не подтвердил перенос. Исходные данные сохранены", "Electron did not confirm the import. The original data was kept", Nest::None},
    {"Вкладка удалена. Аккаунты перенесены в основной список.", "List removed. Accounts moved to the main list.", Nest::None},
    {"Аккаунт с таким логином уже существует на этом сервере", "An account with this login already exists on this server", Nest::None},
    {"Нет проверяемого system/l2.exe для выбранного сервера", "No verifiable system/l2.exe for the selected server", Nest::None},
    {"Обновление уже готово и будет установлено при выходе", "The update is ready and will install when you exit", Nest::None},
    {"Клиент обновляется или имеет незавершённую установку", "The client is updating or has an unfinished installation", Nest::None},
    {"Очистка пропущена: нет полного безопасного манифеста", "Cleanup skipped because a complete, safe manifest is unavailable", Nest::None},
    {"Закройте старый Electron-лаунчер и повторите перенос", "Close the old Electron launcher and retry the import", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля", "Could not read account credentials. Enter the password again", Nest::None},
    {"Для обновления требуется HTTPS feed без credentials", "Updates require an HTTPS feed without embedded credentials", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика", "The account list is corrupted and needs investigation", Nest::None},
    {"Открытие ссылки поддерживается только в Windows", "Opening links is supported on Windows only", Nest::None},
    {"Обновление лаунчера недоступно в этой сборке", "Launcher updates are unavailable in this build", Nest::None},
    {"Зашифрованный файл аккаунтов слишком большой", "The encrypted account file is too large", Nest::None},
    {"Повреждены настройки, требуется диагностика", "The settings file is corrupted and needs investigation", Nest::None},
    {"Helper должен находиться рядом с лаунчером", "The update helper must be in the launcher folder", Nest::None},
    {"Helper завершился до подготовки обновления", "The update helper exited before preparing the update", Nest::None},
    {"Журнал операций скопирован в буфер обмена", "Operation log copied to the clipboard", Nest::None},
    {"Подходящая установка Electron не найдена", "No matching Electron installation found", Nest::None},
    {"Перенос Electron восстановлен и проверен", "Electron import recovered and verified", Nest::None},
    {"Очистка пропущена: клиент игры не найден", "Cleanup skipped because the game client was not found", Nest::None},
    {"Worker обновления неожиданно завершился", "The update worker stopped unexpectedly", Nest::None},
    {"Установлена актуальная версия лаунчера", "The launcher is up to date", Nest::None},
    {"Не удалось открыть ссылку в браузере", "Could not open the link in your browser", Nest::None},
    {"Нажмите сочетание. Escape отменяет.", "Press a shortcut. Escape cancels.", Nest::None},
    {"Остановка операции перед закрытием…", "Stopping the operation before closing…", Nest::None},
    {"Начинается проверка файлов сервера…", "Checking server files…", Nest::None},
    {"Начинается проверка файлов клиента…", "Checking client files…", Nest::None},
    {"Ошибка аккаунта: аккаунт не найден", "Account not found", Nest::None},
    {"Проверка файлов сервера завершена.", "Server file check completed.", Nest::None},
    {"Эта папка клиента уже обновляется", "This client folder is already being updated", Nest::None},
    {"Не удалось открыть диалог выбора", "Could not open the selection dialog", Nest::None},
    {"Истёк срок подготовки обновления", "Update preparation timed out", Nest::None},
    {"Нужна клавиша кроме модификатора", "The shortcut needs a key in addition to modifiers", Nest::None},
    {"Основную вкладку нельзя удалить", "The main list cannot be deleted", Nest::None},
    {"Старый лаунчер Electron удалён", "Legacy Electron launcher removed", Nest::None},
    {"Данные Electron уже перенесены", "Electron data has already been imported", Nest::None},
    {"Файл аккаунтов слишком большой", "The account file is too large", Nest::None},
    {"Папка клиента уже обновляется", "The client folder is already being updated", Nest::None},
    {"Файл настроек слишком большой", "The settings file is too large", Nest::None},
    {"Аккаунт добавлен в избранное", "Account added to favorites", Nest::None},
    {"Проверка неожиданно прервана", "The check stopped unexpectedly", Nest::None},
    {"Сервер по умолчанию сохранён", "Default server saved", Nest::None},
    {"Манифест обновлений загружен", "Update manifest downloaded", Nest::None},
    {"Сначала выберите папку игры", "Select the game folder first", Nest::None},
    {"Аккаунт убран из избранного", "Account removed from favorites", Nest::None},
    {"Пароль не может быть пустым", "Password cannot be empty", Nest::None},
    {"Слишком длинный комментарий", "The comment is too long", Nest::None},
    {"Неизвестный сервер аккаунта", "Unknown account server", Nest::None},
    {"Полная проверка завершена.", "Full check completed.", Nest::None},
    {"Логин не может быть пустым", "Login cannot be empty", Nest::None},
    {"Логин и пароль обязательны", "Login and password are required", Nest::None},
    {"Аккаунт уже в этой вкладке", "The account is already in this list", Nest::None},
    {"Подтвердите папку клиента", "Confirm the client folder", Nest::None},
    {"Переполнение оценки места", "Disk space estimate overflow", Nest::None},
    {"Манифест превышает 32 MiB", "Manifest exceeds 32 MiB", Nest::None},
    {"Загрузка файлов клиента…", "Downloading client files…", Nest::None},
    {"Папка клиента не найдена", "Client folder not found", Nest::None},
    {"Не найден план установки", "Installation plan not found", Nest::None},
    {"Недопустимое имя вкладки", "Invalid list name", Nest::None},
    {"Привязка клавиш удалена", "Keyboard shortcut cleared", Nest::None},
    {"Меню трея заблокировано", "The tray menu is busy", Nest::None},
    {"Ярлык убран из вкладки", "Shortcut removed from list", Nest::None},
    {"Журнал операций очищен", "Operation log cleared", Nest::None},
    {"Нет каталога установки", "Installation folder not found", Nest::None},
    {"Неверная версия helper", "Unexpected update helper version", Nest::None},
    {"Остановка обновления…", "Stopping update…", Nest::None},
    {"Выберите manifest.xml", "Select manifest.xml", Nest::None},
    {"Комбинация уже занята", "This shortcut is already assigned", Nest::None},
    {"Измените имя вкладки", "Change the list name", Nest::None},
    {"Файлы клиента: Камбер", "Client files: Kamber", Nest::None},
    {"XML превышает 32 MiB", "XML exceeds 32 MiB", Nest::None},
    {"Недопустимая клавиша", "Invalid key", Nest::None},
    {"Ярлык уже существует", "This shortcut already exists", Nest::None},
    {"Выберите папку игры", "Select the game folder", Nest::None},
    {"Проверка завершена.", "Check completed.", Nest::None},
    {"Подготовка отменена", "Preparation canceled", Nest::None},
    {"Файлы клиента: Соррел", "Client files: Sorrel", Nest::None},
    {"Обновление отменено", "Update canceled", Nest::None},
    {"Привязка не найдена", "Keyboard shortcut not found", Nest::None},
    {"Недопустимая ссылка", "Invalid link", Nest::None},
    {"Чтение манифестов…", "Reading manifests…", Nest::None},
    {"Вкладка не найдена", "List not found", Nest::None},
    {"Привязка отменена", "Shortcut assignment canceled", Nest::None},
    {"Проверка отменена", "Check canceled", Nest::None},
    {"Аккаунт не найден", "Account not found", Nest::None},
    {"Аккаунт сохранён", "Account saved", Nest::None},
    {"Список не найден", "List not found", Nest::None},
    {"Нет manifest.xml", "manifest.xml is missing", Nest::None},
    {"Очистка отменена", "Cleanup canceled", Nest::None},
    {"Вкладка уже есть", "A list with this name already exists", Nest::None},
    {"Ярлык не найден", "Shortcut not found", Nest::None},
    {"Ярлык добавлен", "Shortcut added", Nest::None},
    {"Игра запущена", "Game launched", Nest::None},
    {"Запуск игры…", "Launching game…", Nest::None},
    {"Отменено.", "Canceled.", Nest::None},
    {"Отменено", "Canceled", Nest::None},
    {"Аккаунты и настройки Electron перенесены. Подтвердите папку клиента. Неподдерживаемых горячих клавиш: {}. Назначьте их заново.", "Electron accounts and settings were imported. Confirm the client folder. Unsupported shortcuts: {}. Assign them again.", Nest::None},
    {"Проверка завершена. Всего файлов: {}, требуется обновить: {} (отсутствует: {}, изменено: {})", "Check completed. Total files: {}, need updating: {} (missing: {}, changed: {})", Nest::None},
    // The store's words for a file that does not parse, set before the two rows below that
    // would take them with the fault left in Russian.
    {"Секреты аккаунтов не читаются, повторите ввод пароля: неверный JSON в байте {}", "Could not read account credentials. Enter the password again: invalid JSON at byte {}", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: нет поля «{}»{}", "Could not read account credentials. Enter the password again: missing field “{}”{}", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: поле «{}» неверного типа{}", "Could not read account credentials. Enter the password again: field “{}” has the wrong type{}", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: ожидался объект JSON{}", "Could not read account credentials. Enter the password again: a JSON object was expected{}", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: повторяющийся ключ{}", "Could not read account credentials. Enter the password again: duplicate key{}", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: слишком глубокая вложенность", "Could not read account credentials. Enter the password again: nested too deeply", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: число вне допустимого диапазона{}", "Could not read account credentials. Enter the password again: number out of range{}", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: неверный JSON в байте {}", "The account list is corrupted and needs investigation: invalid JSON at byte {}", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: нет поля «{}»{}", "The account list is corrupted and needs investigation: missing field “{}”{}", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: поле «{}» неверного типа{}", "The account list is corrupted and needs investigation: field “{}” has the wrong type{}", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: ожидался объект JSON{}", "The account list is corrupted and needs investigation: a JSON object was expected{}", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: повторяющийся ключ{}", "The account list is corrupted and needs investigation: duplicate key{}", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: слишком глубокая вложенность", "The account list is corrupted and needs investigation: nested too deeply", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: число вне допустимого диапазона{}", "The account list is corrupted and needs investigation: number out of range{}", Nest::None},
    {"Секреты аккаунтов не читаются, повторите ввод пароля: {}", "Could not read account credentials. Enter the password again: {}", Nest::None},
    {"Подготовлено {} файлов: {}. Установка не выполнялась.", "Staged {} files in {}. Installation has not started.", Nest::None},
    {"Повреждён список аккаунтов, требуется диагностика: {}", "The account list is corrupted and needs investigation: {}", Nest::None},
    {"Аккаунт {} перенесён. Ярлыки остались во вкладках {}", "Account {} moved. Shortcuts remain in lists {}", Nest::None},
    {"Контрольная проверка завершена. Проверено файлов: {}", "Final check completed. Files checked: {}", Nest::None},
    {"Аккаунт {} перенесён. Ярлык остался во вкладке {}", "Account {} moved. A shortcut remains in list {}", Nest::None},
    {"Предыдущее самообновление завершилось ошибкой: {}", "The previous launcher update failed: {}", Nest::None},
    {"Повреждены настройки, требуется диагностика: {}", "The settings file is corrupted and needs investigation: {}", Nest::None},
    {"Установлено {} файлов. Контрольная проверка…", "Installed {} files. Running a final check…", Nest::None},
    {"Установка завершена. Обновлено файлов: {}.", "Installation completed. Updated files: {}.", Nest::None},
    {"Не удалось открыть ссылку в браузере: {}", "Could not open the link in your browser: {}", Nest::Last},
    {"Аккаунт добавлен в избранное (логин={})", "Account added to favorites (login={})", Nest::None},
    {"Аккаунт сохранён (логин={}, сервер={})", "Account saved (login={}, server={})", Nest::None},
    {"Аккаунт убран из избранного (логин={})", "Account removed from favorites (login={})", Nest::None},
    {"Не удалось свернуть лаунчер в трей: {}", "Could not minimize the launcher to the tray: {}", Nest::Last},
    {"Аккаунт {} перенесён в другую вкладку", "Account {} moved to another list", Nest::None},
    {"Очистка: удалено {} файлов и {} папок", "Cleanup removed {} files and {} folders", Nest::None},
    {"Обновление лаунчера не выполнено: {}", "Launcher update failed: {}", Nest::Last},
    {"Критический файл {} требует проверки", "Critical file {} needs checking", Nest::None},
    {"И ещё {} файлов требуют обновления", "{} more files need updates", Nest::None},
    {"Загрузка обновления лаунчера: {}%", "Downloading launcher update: {}%", Nest::None},
    {"Сервер аккаунтов не сохранён: {}", "Could not save the account server: {}", Nest::Last},
    {"Обновление {} готово к установке", "Update {} is ready to install", Nest::None},
    {"Контроль после установки: {}: {}", "Post-install check: {}: {}", Nest::None},
    {"Не удалось удалить Electron: {}", "Could not remove Electron: {}", Nest::Last},
    {"Критический файл {} отсутствует", "Critical file {} is missing", Nest::None},
    {"Начинается загрузка файлов: {}", "Starting download of {} files", Nest::None},
    {"Не удалось сохранить язык: {}", "Could not save the language: {}", Nest::Last},
    {"{} Проверено: {}, проблем: {}", "{} Checked: {}, issues: {}", Nest::First},
    {"Повторный запуск через {} с", "You can launch again in {} seconds", Nest::None},
    {"Критический файл {} изменён", "Critical file {} has changed", Nest::None},
    {"Меню трея не обновлено: {}", "Could not update the tray menu: {}", Nest::None},
    {"Настройки не сохранены: {}", "Could not save settings: {}", Nest::Last},
    {"Подготовлено {} файлов: {}", "Staged {} files in {}", Nest::None},
    {"Настройки не прочитаны: {}", "Could not load settings: {}", Nest::Last},
    {"Изменения не сохранены: {}", "Could not save changes: {}", Nest::Last},
    {"Аккаунт удалён (логин={})", "Account deleted (login={})", Nest::None},
    {"Аккаунты не прочитаны: {}", "Could not load accounts: {}", Nest::Last},
    {"Нельзя подготовить {}: {}", "Could not stage {}: {}", Nest::Last},
    {"Не удалось удалить {}: {}", "Could not delete {}: {}", Nest::Last},
    {"Файл {} требует проверки", "File {} needs checking", Nest::None},
    {"Очистка не завершена: {}", "Cleanup did not finish: {}", Nest::Last},
    {"Ошибка запуска игры: {}", "Could not launch the game: {}", Nest::Last},
    {"Лаунчер обновлён до {}.", "Launcher updated to {}.", Nest::None},
    {"Ошибка получения {}: {}", "Could not fetch {}: {}", Nest::Last},
    {"Повторная загрузка: {}", "Downloading again: {}", Nest::None},
    {"Helper недоступен: {}", "Update helper unavailable: {}", Nest::Last},
    {"Папка не выбрана: {}", "Could not select the folder: {}", Nest::None},
    {"Аккаунт {} перенесён", "Account {} moved", Nest::None},
    {"Ошибка аккаунта: {}", "Account error: {}", Nest::Last},
    {"Файл {} отсутствует", "File {} is missing", Nest::None},
    {"Восстановление: {}", "Recovering: {}", Nest::None},
    {"Аккаунт {} удалён", "Account {} deleted", Nest::None},
    {"Выбран аккаунт {}", "Selected account {}", Nest::None},
    {"Нет пароля для {}", "Missing password for {}", Nest::None},
    {"Версия патча: {}", "Patch version: {}", Nest::None},
    {"Дата выпуска: {}", "Release date: {}", Nest::None},
    {"Файл {} изменён", "File {} has changed", Nest::None},
    {"Установка: {}", "Installing: {}", Nest::None},
    {"Загрузка: {}", "Downloading: {}", Nest::None},
    {"Контроль: {}", "Checking: {}", Nest::None},
    {"Привязка {}", "Shortcut assigned: {}", Nest::None},
    {"Докачка: {}", "Resuming: {}", Nest::None},
    {"Вкладка {}", "List: {}", Nest::None},
    {"Ошибка: {}", "Error: {}", Nest::Last},
    {"Повреждённый файл настроек не удалось отложить; удалите его: {}", "The corrupted settings file could not be moved aside. Delete it: {}", Nest::None},
    // This system's own texts, beyond the table above.
    {"Файл игры не является исполняемым: {}", "The game file is not executable: {}", Nest::None},
    {"Не удалось предложить удаление Electron: {}", "Could not offer to remove Electron: {}", Nest::Last},
    {"Установка Electron не совпадает с проверенной сборкой 1.5.5", "The Electron installation does not match the verified build 1.5.5", Nest::None},
    {"Не удалось скопировать журнал операций в буфер обмена", "Could not copy the operation log to the clipboard", Nest::None},
    {"xdg-open завершился с кодом {}", "xdg-open exited with code {}", Nest::None},
    {"Аккаунты заняты другим процессом", "The accounts are in use by another process", Nest::None},
    {"Пароли аккаунтов не прочитаны, введите их заново: {}", "Account passwords could not be read, enter them again: {}",
     Nest::Last},
    {"Пароль аккаунта {} не прочитан, введите его заново", "The password of account {} could not be read, enter it again",
     Nest::None},
    {"Папка аккаунтов доступна только для чтения: аккаунты загружены без исправлений, изменения не сохраняются",
     "The accounts folder is read-only: the accounts were loaded without repairs, and changes are not saved", Nest::None},
    {"Папка аккаунтов доступна только для чтения: изменения не сохранены",
     "The accounts folder is read-only: the changes were not saved", Nest::None},
    {"Аккаунты только для чтения: изменения не сохраняются", "Accounts are read-only: changes are not saved",
     Nest::None},
    {"Повреждение аккаунтов не исправлено: папка только для чтения, изменения не сохраняются: {}",
     "Account damage was not repaired: the folder is read-only, changes are not saved: {}", Nest::Last},
    {"Файл блокировки аккаунтов не является файлом", "The accounts lock file is not a file", Nest::None},
    {"DPAPI: {} должен принадлежать текущему пользователю и быть доступен только ему ({})",
     "DPAPI: {} must belong to the current user and be accessible to them only ({})", Nest::None},
    {"DPAPI: Папка ключа {} — ссылка не на личную папку текущего пользователя ({})",
     "DPAPI: The key folder {} is a link to a folder that is not the current user’s private folder ({})", Nest::None},
    {"Слишком много открытых файлов (os error {})", "Too many open files (os error {})", Nest::None},
    {"Слишком много открытых файлов в системе (os error {})", "Too many open files in the system (os error {})",
     Nest::None},
    {"Кэш проверенных файлов не сохранён: {}", "Could not save the verified-files cache: {}", Nest::Last},
    {"Не удалось запустить поток загрузки: {}", "Could not start a download thread: {}", Nest::Last},
    {"Некорректный URL: нет хоста", "Invalid URL: no host", Nest::None},
    {"Некорректный URL: пустой хост", "Invalid URL: empty host", Nest::None},
    {"Некорректный URL: недопустимый хост", "Invalid URL: invalid host", Nest::None},
    {"Некорректный URL: {}", "Invalid URL: {}", Nest::None},
    {"системные часы установлены раньше 1970 года", "the system clock is set before 1970", Nest::None},
    // The account store's refusals of a change, by its name.
    {"Сохраняем аккаунты…", "Saving accounts…", Nest::None},
    {"Изменения аккаунта ещё сохраняются: форма уже показывает их",
     "Changes to this account are still being saved: the form already shows them", Nest::None},
    {"Аккаунт «{}» удаляется: изменить его нельзя", "Account “{}” is being deleted: it cannot be edited", Nest::None},
    {"Аккаунт «{}» не сохранён: он удаляется", "Account “{}” was not saved: it is being deleted", Nest::None},
    {"Звезда для «{}» не сохранена: аккаунты заняты другим процессом",
     "The star of “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Удаление «{}» не сохранено: аккаунты заняты другим процессом",
     "Deleting “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Перенос «{}» не сохранён: аккаунты заняты другим процессом",
     "Moving “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Аккаунт «{}» не сохранён: аккаунты заняты другим процессом",
     "Account “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Не создана вкладка «{}»: аккаунты заняты другим процессом",
     "List “{}” was not created: the accounts are in use by another process", Nest::None},
    {"Удаление вкладки «{}» не сохранено: аккаунты заняты другим процессом",
     "Deleting list “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Ярлык «{}» не сохранён: аккаунты заняты другим процессом",
     "The shortcut of “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Не сохранена привязка для «{}»: аккаунты заняты другим процессом",
     "The key binding of “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Снятие привязки «{}» не сохранено: аккаунты заняты другим процессом",
     "Removing the key binding of “{}” was not saved: the accounts are in use by another process", Nest::None},
    {"Не сохранено: {} — аккаунты заняты (подробности в журнале)",
     "Not saved: {} — the accounts are in use (see the log)", Nest::None},
}};

// Only this bare pair counts as a placeholder, on the Russian and the English side alike. A form
// such as "{0}" or "{:d}" in a row would be taken as literal text and searched for as such.
constexpr std::string_view kPlaceholder = "{}";

// A Russian template cut at its placeholders once, so that a scan only searches.
struct SplitTemplate {
  // For a text without placeholders this is the whole text. It may also be empty, as in "{}
  // Проверено: {}, проблем: {}", and then any text passes the prefix test and the pieces alone
  // decide.
  std::string_view prefix;                // up to the first "{}"
  // There is one piece for each placeholder, so the size is also the number of captures a match
  // gives. A template that ends in "{}" has an empty last piece.
  std::vector<std::string_view> pieces;   // the literals after each "{}"; empty for an exact text
};

// Gives one part more than there are placeholders, empty parts included, so that part k + 1 is the
// literal that follows placeholder k. "Нельзя восстановить {}: {}" gives "Нельзя восстановить ",
// ": " and "". The parts are views into the given text and live only as long as it does.
std::vector<std::string_view> split_at_placeholders(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(kPlaceholder, start);
    if (at == std::string_view::npos) {
      // The tail is pushed even when empty: a template ending in "{}" would otherwise be one part
      // short, and its last placeholder would have no piece. It also means the result is never
      // empty, so callers may use front() without a check.
      parts.push_back(text.substr(start));
      return parts;
    }
    // The length is taken from the start of this literal, not of the text. A placeholder at the
    // very beginning gives an empty first part.
    parts.push_back(text.substr(start, at - start));
    start = at + kPlaceholder.size();
  }
}

// Builds the split form of the table on the first call and returns the same vector ever after. The
// language runs the initializer of a local static once, even when the first calls come from
// several threads at a time, and nothing changes the vector later.
const std::vector<SplitTemplate>& split_table() {
  static const std::vector<SplitTemplate> table = [] {
    std::vector<SplitTemplate> split;
    // The loop below adds one entry for each row, so the vector grows to exactly this size.
    split.reserve(kMessageTable.size());
    for (const MessageRow& row : kMessageTable) {
      // The views point into the texts of the constant table, which last as long as the program,
      // so keeping them in a static vector leaves nothing dangling.
      std::vector<std::string_view> parts = split_at_placeholders(row.ru);
      SplitTemplate entry{parts.front(), {}};
      // The first part went into the prefix; the others become the pieces. An exact text has one
      // part only, which leaves the pieces empty, and match_template tells the two cases apart by
      // that.
      entry.pieces.assign(parts.begin() + 1, parts.end());
      // Entries are added in table order and no row is skipped. translate_message pairs entry i
      // with row i, so leaving a row out here would match texts by one template and translate them
      // by another.
      split.push_back(std::move(entry));
    }
    return split;
  }();
  return table;
}

// The captures of `text` under a template, or nothing when it does not match.
std::optional<std::vector<std::string_view>> match_template(const MessageRow& row, const SplitTemplate& split,
                                                            std::string_view text) {
  // An exact text must equal the whole message, byte for byte. The empty vector returned on a
  // match is a success without captures, which differs from the empty optional of a mismatch.
  if (split.pieces.empty()) {
    if (text != row.ru) return std::nullopt;
    return std::vector<std::string_view>{};
  }
  // Templates are anchored at the start of the text. Wrappers such as a time stamp must therefore
  // be gone before this point, or hardly a row would fit.
  if (!text.starts_with(split.prefix)) return std::nullopt;
  std::string_view rest = text.substr(split.prefix.size());
  std::vector<std::string_view> captures;
  // One capture will be stored for each piece: the loop takes all but the last, and the code after
  // it takes the last.
  captures.reserve(split.pieces.size());
  // The last piece is left out here because it must stand at the end of the text and not merely
  // somewhere in the rest. With a single placeholder the loop does not run at all. The pieces are
  // known to be present by now, so back() below is valid.
  for (std::size_t i = 0; i + 1 < split.pieces.size(); ++i) {
    // Each middle literal is taken at its first occurrence, which makes the capture before it as
    // short as possible. For "Нельзя докачать {}: {}" the text "Нельзя докачать a.dat: Ошибка: x"
    // gives "a.dat" and "Ошибка: x". No second attempt with a later cut is needed: the earliest
    // cut leaves the longest rest, and a literal that is not found there would not be found in a
    // shorter one either.
    std::size_t at = rest.find(split.pieces[i]);
    if (at == std::string_view::npos) return std::nullopt;
    // A capture may be empty, when the literal follows at once. The captures are views into the
    // message, so they must be used while the message is still alive.
    captures.push_back(rest.substr(0, at));
    rest = rest.substr(at + split.pieces[i].size());
  }
  // The last literal is compared with the end of the text, so the last capture takes as much as it
  // can. For "Исчерпаны {} попытки: {} ({})" the text "Исчерпаны 3 попытки: a.dat (timeout (5 s))"
  // gives "3", "a.dat" and "timeout (5 s)": only the final bracket is cut off, while a search for
  // the first ")" would have stopped too early.
  std::string_view last = split.pieces.back();
  // A text that goes on after the last literal is no match, so extra words are not silently lost.
  // An empty last piece fits any ending, and the capture then takes the whole rest. The test also
  // makes sure that the subtraction of sizes below cannot wrap around.
  if (!rest.ends_with(last)) return std::nullopt;
  captures.push_back(rest.substr(0, rest.size() - last.size()));
  return captures;
}

// Puts the English literals and the captured values together in turn. The captures fill the
// placeholders from left to right, so the English of a row must name its values in the same order
// as the Russian. "И ещё 12 файлов требуют обновления" becomes an empty first literal, "12" and "
// more files need updates".
std::string build_result(const MessageRow& row, const std::vector<std::string_view>& captures, std::string_view text,
                         int depth) {
  // The English side is split only here, for the one row that matched, while the Russian side is
  // split beforehand because each scan goes through many rows.
  std::vector<std::string_view> english = split_at_placeholders(row.en);
  std::string result(english.front());
  for (std::size_t k = 0; k < captures.size(); ++k) {
    std::string_view capture = captures[k];
    // At most one capture of a row is a message in its own right: the last for Nest::Last, usually
    // the reason after a colon, or the first for Nest::First. The others are names, counts or
    // paths and are copied untouched, even if one happened to read like a message. For "Полная
    // проверка завершена. Проверено: 40, проблем: 2" the first capture is the sentence "Полная
    // проверка завершена.", and the result is "Full check completed. Checked: 40, issues: 2".
    bool nested = (row.nest == Nest::Last && k + 1 == captures.size()) || (row.nest == Nest::First && k == 0);
    // The nested part must be shorter than the text it came from, so each step works on less text.
    // A row whose capture was the whole message would otherwise match itself again until the depth
    // ran out.
    if (nested && capture.size() < text.size()) {
      // The same full lookup runs on the capture, wrappers and nesting included. "Ошибка: Не
      // удалось открыть ссылку в браузере: timeout" matches "Ошибка: {}", the capture matches the
      // row for the browser, and "timeout" matches nothing. The result is "Error: Could not open
      // the link in your browser: timeout".
      std::optional<std::string> inner = translate_message(capture, depth - 1);
      // A nested part without a translation stays as it is and does not undo the outer row: a
      // message half in English tells more than none. Text from the system, a file name or an
      // address usually ends up here.
      result += inner ? std::string_view(*inner) : capture;
    } else {
      result += capture;
    }
    // The check keeps the index in range should the English have fewer placeholders than the
    // Russian; the surplus captures are then appended one after another. In the opposite case the
    // English literals left over are dropped. Rows should have the same number on both sides.
    if (k + 1 < english.size()) result += english[k + 1];
  }
  return result;
}

// Accepts a decimal number that fits 64 bits, with one optional plus sign. "7" and "+7" pass; "",
// "+", "-7", "++7", "7a" and " 7" do not.
bool is_count(std::string_view text) {
  // std::from_chars takes no leading plus, so it is removed by hand, and only once: a second one
  // makes the parse fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. The error covers a text without leading digits and a number too large
  // for the type; the end position covers digits followed by something else, where from_chars
  // reports success for "7a" and stops at the "a".
  return error == std::errc{} && end == text.data() + text.size();
}

// "[" eight bytes of digits and colons "] " rest: the rest translated, the stamp kept.
std::optional<std::string> translate_time_prefixed(std::string_view text, int depth) {
  // The index of the closing bracket: the opening one is at 0 and the eight bytes of the stamp at
  // 1 to 8.
  constexpr std::size_t kStampEnd = 9;
  // The first "] " must stand exactly at index 9, so a shorter or longer bracket is not taken for
  // a stamp. The test also proves that the text has at least 11 bytes, which the indexing and the
  // substr calls below rely on.
  if (!text.starts_with('[') || text.find("] ", 1) != kStampEnd) return std::nullopt;
  for (std::size_t i = 1; i < kStampEnd; ++i) {
    // In ASCII the colon comes right after "9", so the one range from "0" to ":" covers the digits
    // and the colon. "[12:34:56] " passes and "[12.34.56] " does not. Only the characters are
    // checked, not their places or whether they make a real time.
    if (text[i] < '0' || text[i] > ':') return std::nullopt;
  }
  // The rest starts after the bracket and the space, at index 11. Peeling the stamp costs one
  // level of depth, so a stamped message needs one level more than the same message without a
  // stamp.
  std::optional<std::string> rest = translate_message(text.substr(kStampEnd + 2), depth - 1);
  // A stamp before an unknown text is reported as no translation, not as a half-done one. The
  // caller then goes on with its other attempts on the whole text.
  if (!rest) return std::nullopt;
  // The first 11 bytes are copied from the original, so the time reads the same in both languages.
  return std::string(text.substr(0, kStampEnd + 2)) + *rest;
}

// "A/B: rest", two unsigned counts before the first ": ": the rest translated.
std::optional<std::string> translate_counted(std::string_view text, int depth) {
  // Only the first ": " is looked at. Later ones belong to the message, as in "3/7: Загрузка:
  // a.dat", where the head is "3/7" and the rest "Загрузка: a.dat".
  std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, colon);
  std::size_t slash = head.find('/');
  // The slash is looked for in the head alone, so one in a path further on does not count. Both
  // sides must be whole numbers; a head with a second slash, such as "1/2/3", fails because "2/3"
  // is not a count. An ordinary message with a colon, such as "Ошибка: x", leaves here and goes to
  // the table.
  if (slash == std::string_view::npos || !is_count(head.substr(0, slash)) || !is_count(head.substr(slash + 1))) {
    return std::nullopt;
  }
  // The counter takes one level of depth as well. "3/7: Загрузка: a.dat" becomes "3/7: " followed
  // by the translation of the rest, "Downloading: a.dat".
  std::optional<std::string> rest = translate_message(text.substr(colon + 2), depth - 1);
  // As with the stamp, a counter alone is not worth a result: without a translated rest the whole
  // attempt fails.
  if (!rest) return std::nullopt;
  return std::string(text.substr(0, colon + 2)) + *rest;
}

// A cheap test for whether a text can be in the table at all. In UTF-8 each byte of a Cyrillic
// letter is 0x80 or above, while plain ASCII stays below.
bool has_non_ascii(std::string_view text) {
  for (char c : text) {
    // The cast matters: where char is signed, such bytes are negative, and a direct comparison
    // with 0x80 would never be true.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run. The rows
// come in scan order.
std::span<const MessageRow> message_table() { return kMessageTable; }

// Tells whether a Russian template reports a failure with its reason at the end. It expects the
// template with its "{}" still in place; a finished message, with the reason filled in, gives
// false unless it happens to end the same way. The decision rests on the wording alone, so
// rewording a row can change the answer.
bool is_error_template(std::string_view ru) {
  // Without a reason after a final colon the template does not count, however much it sounds like
  // a failure: "Не удалось открыть диалог выбора" gives false.
  if (!ru.ends_with(": {}")) return false;
  // These openings count only at the very start and with this capital letter. "Нельзя докачать {}:
  // {}" is accepted here, while the same words inside a sentence are not.
  for (std::string_view start : {"Ошибка", "Не удалось", "Нельзя"}) {
    if (ru.starts_with(start)) return true;
  }
  // These may stand anywhere, and most are cut short to cover several endings: "недоступ" finds
  // both "Helper недоступен: {}" and "Папка восстановления недоступна: {}", and "не прочитан" also
  // finds "Аккаунты не прочитаны: {}".
  for (std::string_view part : {"не сохран", "не прочитан", "не выполнено", "недоступ", "не завершена"}) {
    if (ru.find(part) != std::string_view::npos) return true;
  }
  // Other templates with a value after the colon end here, such as "Загрузка: {}". So does "Меню
  // трея не обновлено: {}", whose words are in neither list.
  return false;
}

// Looks up one message, or the part of one that a wrapper or an outer row left over. It calls
// itself through the two prefix helpers and through build_result, and each of these passes on a
// depth smaller by one, so the chain ends for any input. An empty result means that no English is
// known; it is not an error.
std::optional<std::string> translate_message(std::string_view text, int depth) {
  // Checked before any work. With a depth of 1 a plain row is still translated, but its nested
  // part, or a text behind a stamp or counter, already arrives here with 0 and stays in Russian.
  if (depth <= 0) return std::nullopt;
  // The wrappers come before the table because the rows describe the bare message. They may follow
  // one another: "[12:34:56] 3/7: Загрузка: a.dat" loses the stamp here, the counter in the next
  // call and meets its row in the third, giving "[12:34:56] 3/7: Downloading: a.dat".
  if (auto stamped = translate_time_prefixed(text, depth)) return stamped;
  // A stamped text cannot be mistaken for a counted one, since its head begins with "[", which
  // is_count refuses. If neither helper succeeds, the table is tried with the whole text, prefix
  // included.
  if (auto counted = translate_counted(text, depth)) return counted;
  const std::vector<SplitTemplate>& split = split_table();
  // The first row that fits wins, so a longer template must stand above a shorter one that also
  // fits. "Подготовлено 5 файлов: D:/stage. Установка не выполнялась." is taken by the row that
  // includes the last sentence. If "Подготовлено {} файлов: {}" came first, its last capture would
  // swallow that sentence and leave it in Russian.
  for (std::size_t i = 0; i < kMessageTable.size(); ++i) {
    // The optional itself is tested, not the number of captures: an exact text matches with an
    // empty list and must still count as found.
    if (auto captures = match_template(kMessageTable[i], split[i], text)) {
      // The whole text goes along with the captures so that build_result can see whether a nested
      // part is really shorter.
      return build_result(kMessageTable[i], *captures, text, depth);
    }
  }
  return std::nullopt;
}

// The entry for a line of the log. It always returns a string of its own: the English when there
// is one, otherwise a copy of the given text, so an unknown message is still shown and not
// dropped.
std::string translate_log_line(Language language, std::string_view text) {
  // Each Russian template in the table has Cyrillic letters in its literal parts, so a text of
  // ASCII alone can match no row. Skipping it here saves a scan of the table and changes no
  // result. A new row with a purely ASCII Russian side would not be reached from here.
  if (language == Language::English && has_non_ascii(text)) {
    // Each line starts with the full depth, whatever the lines before it used up. The move takes
    // the string out of the optional, which is about to go away, instead of copying it.
    if (auto english = translate_message(text, kTranslationDepth)) return std::move(*english);
  }
  return std::string(text);
}

// The result has one line for each text, in the same order, untranslated ones included, so a
// caller may match the two by index. The lines own their characters and do not depend on the views
// passed in.
std::vector<std::string> translate_log_lines(Language language, std::span<const std::string_view> texts) {
  std::vector<std::string> lines;
  lines.reserve(texts.size());
  for (std::string_view text : texts) lines.push_back(translate_log_line(language, text));
  return lines;
}

}  // namespace mirval::app
