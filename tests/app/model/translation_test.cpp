#include "app/model/translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "app/model/messages.h"
#include "launcher_fixture.h"
#include "platform/io_error.h"

namespace mirval::app {
namespace {

std::size_t placeholders(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++count;
  return count;
}

TEST(MessageTable, HoldsTheRowsOfTheTableWithTheirCounts) {
  std::span<const MessageRow> table = message_table();
  // The 216 rows of the product's table and this system's own texts (53 rows): most of them
  // after it, the store's damage words before the two rows that would take them.
  ASSERT_EQ(table.size(), 269u);
  std::size_t exact = std::ranges::count_if(table, [](const MessageRow& row) { return placeholders(row.ru) == 0; });
  EXPECT_EQ(exact, 157u);
  EXPECT_EQ(table.size() - exact, 112u);

  std::set<std::size_t> last_rows;
  std::set<std::size_t> first_rows;
  std::set<std::string_view> russian;
  std::multiset<std::string_view> english;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const MessageRow& row = table[i];
    EXPECT_EQ(placeholders(row.ru), placeholders(row.en)) << "row " << i + 1;
    EXPECT_TRUE(russian.insert(row.ru).second) << "row " << i + 1 << " repeats " << row.ru;
    english.insert(row.en);
    if (row.nest == Nest::Last) last_rows.insert(i + 1);
    if (row.nest == Nest::First) first_rows.insert(i + 1);
  }
  EXPECT_EQ(last_rows, (std::set<std::size_t>{25,  26,  27,  28,  29,  39,  176, 180, 183, 187, 190, 193, 198, 200,
                                               201, 203, 204, 205, 207, 208, 210, 212, 215, 230, 233, 238, 243, 249, 250}));
  EXPECT_EQ(first_rows, std::set<std::size_t>{194});
  EXPECT_EQ(table[193].ru, "{} Проверено: {}, проблем: {}");
  EXPECT_EQ(english.count("Account not found"), 2u);
  EXPECT_EQ(english.count("List not found"), 2u);
  EXPECT_EQ(english.size() - std::set<std::string_view>(english.begin(), english.end()).size(), 2u);
}

TEST(MessageTable, NestedColumnFollowsTheErrorTemplateRule) {
  for (const MessageRow& row : message_table()) {
    Nest derived = is_error_template(row.ru) ? Nest::Last : row.ru.starts_with("{} ") ? Nest::First : Nest::None;
    EXPECT_EQ(row.nest, derived) << row.ru;
  }
}

// Every message the launcher can show has its English row, this system's own ones too.
TEST(MessageTable, EveryMessageOfTheLauncherStateIsARow) {
  for (std::string_view message : msg::kAll) {
    EXPECT_TRUE(std::ranges::any_of(message_table(), [&](const MessageRow& row) { return row.ru == message; }))
        << message;
  }
}

using test::has_cyrillic;

// A template's placeholders filled with plain words ("p1", "p2", ...).
std::string filled(std::string_view text) {
  std::string result;
  int n = 0;
  for (std::size_t at = 0;;) {
    std::size_t next = text.find("{}", at);
    result += text.substr(at, next == std::string_view::npos ? next : next - at);
    if (next == std::string_view::npos) return result;
    result += "p" + std::to_string(++n);
    at = next + 2;
  }
}

// Each row is the one that takes its own messages (no row before it takes them first: exact
// texts come before templates that would match them), and what it gives reads in English.
TEST(MessageTable, EachRowTakesItsOwnMessagesAndGivesEnglish) {
  for (const MessageRow& row : message_table()) {
    const std::string message = filled(row.ru);
    EXPECT_EQ(translate_log_line(Language::English, message), filled(row.en)) << message;
    EXPECT_FALSE(has_cyrillic(row.en)) << row.en;
  }
}

// Running out of open files is told in Russian words (the player can act on it), as the
// cause of a failure: in the English interface it reads in English.
TEST(MessageTable, TheSystemsOwnWordsForAnErrorReadInEnglish) {
  for (int code : {EMFILE, ENFILE}) {
    const std::string cause = platform::io_error_text(platform::os_error(code));
    ASSERT_TRUE(has_cyrillic(cause)) << cause;
    const std::string english = translate_log_line(Language::English, "Ошибка: Нельзя подготовить a.dat: " + cause);
    EXPECT_FALSE(has_cyrillic(english)) << english;
  }
}

struct Example {
  std::string_view input;
  std::optional<std::string_view> result;  // nothing: unchanged
};

void expect_translations(std::initializer_list<Example> examples) {
  for (const Example& example : examples) {
    std::optional<std::string> result = translate_message(example.input, kTranslationDepth);
    if (example.result) {
      EXPECT_EQ(result, std::optional<std::string>(*example.result)) << example.input;
    } else {
      EXPECT_EQ(result, std::nullopt) << example.input;
    }
  }
}

TEST(TranslateMessage, WorkedExamples) {
  expect_translations({
      {"Игра запущена", "Game launched"},
      {"[12:03:04] Игра запущена", "[12:03:04] Game launched"},
      {"[12:03:04]Игра запущена", std::nullopt},
      {"Ошибка: Настройки не сохранены: Файл настроек слишком большой",
       "Error: Could not save settings: The settings file is too large"},
      {"Полная проверка завершена. Проверено: 120, проблем: 2", "Full check completed. Checked: 120, issues: 2"},
      {"Ошибка при загрузке файла a.dat (попытка 2/5): Загрузка не завершена",
       "Could not download a.dat (attempt 2/5): Download did not finish"},
      {"12/40: Загрузка: system/l2.exe", "12/40: Downloading: system/l2.exe"},
      {"Настройки не сохранены: Access is denied. (os error 5)",
       "Could not save settings: Access is denied. (os error 5)"},
      {"Настройки не сохранены: Повреждённый файл настроек не удалось отложить; удалите его: /d/settings.json",
       "Could not save settings: The corrupted settings file could not be moved aside. Delete it: /d/settings.json"},
      {"Папка не выбрана: Нельзя выбрать корень диска как папку игры",
       "Could not select the folder: Нельзя выбрать корень диска как папку игры"},
      {"Ошибка: Ошибка: Ошибка: Отменено", "Error: Error: Error: Canceled"},
      {"[12:03:04] Ошибка: Ошибка: Ошибка: Отменено", "[12:03:04] Error: Error: Error: Отменено"},
      // This system's own texts, as causes too.
      {"Ошибка запуска игры: Файл игры не является исполняемым: /g/system/l2.exe",
       "Could not launch the game: The game file is not executable: /g/system/l2.exe"},
      {"Не удалось открыть ссылку в браузере: xdg-open завершился с кодом 4",
       "Could not open the link in your browser: xdg-open exited with code 4"},
      {"Не удалось предложить удаление Electron: Установка Electron не совпадает с проверенной сборкой 1.5.5",
       "Could not offer to remove Electron: The Electron installation does not match the verified build 1.5.5"},
  });
}

TEST(TranslateMessage, EdgeCases) {
  expect_translations({
      // Whole-message, byte-for-byte matches only.
      {"Игра запущена.", std::nullopt},
      {"Данные Electron уже перенесены", "Electron data has already been imported"},
      {"Данные Electron уже перенесены.", std::nullopt},
      {"Журнал операций очищен ", std::nullopt},
      {"Аккаунт сохранён", "Account saved"},
      {"Аккаунт сохранен", std::nullopt},  // "е" for "ё"
      // The time stamp is recognised by its shape.
      {"[1:2:3:4:] Игра запущена", "[1:2:3:4:] Game launched"},
      {"[12:03:04] Нечто неизвестное", std::nullopt},
      {"[12:03:4] Игра запущена", std::nullopt},
      // Counted prefix: unsigned counts, one optional "+", below 2^64.
      {"+3/10: Загрузка: a", "+3/10: Downloading: a"},
      {"3/+10: Установка: a", "3/+10: Installing: a"},
      {"++3/10: Загрузка: a", std::nullopt},
      {"-3/10: Загрузка: a", std::nullopt},
      {"18446744073709551615/1: Загрузка: a", "18446744073709551615/1: Downloading: a"},
      {"18446744073709551616/1: Загрузка: a", std::nullopt},
      {"3/10: Нечто", std::nullopt},
      // Literals between placeholders are found at their first occurrence.
      {"Нельзя докачать a: b: Сервер отклонил диапазон", "Could not resume downloading a: b: Сервер отклонил диапазон"},
      {"Нельзя докачать a: Сервер отклонил диапазон", "Could not resume downloading a: The server rejected the byte range"},
      // Captures of templates that are no error templates stay as they are.
      {"Предыдущее самообновление завершилось ошибкой: Обновление отменено",
       "The previous launcher update failed: Обновление отменено"},
      {"Контроль после установки: Отменено: Отменено", "Post-install check: Отменено: Отменено"},
      // The one template whose first capture is a message.
      {"Отменено. Проверено: 5, проблем: 0", "Canceled. Checked: 5, issues: 0"},
      // Placeholder characters in the input are plain text; captures may be empty.
      {"Аккаунт {} перенесён", "Account {} moved"},
      {"Ошибка: ", "Error: "},
      // An exact row wins over a later template that also matches.
      {"Ошибка аккаунта: аккаунт не найден", "Account not found"},
      {"Ошибка аккаунта: Аккаунт не найден", "Account error: Account not found"},
  });
  EXPECT_EQ(translate_message("Игра запущена", 0), std::nullopt);
  EXPECT_EQ(translate_message("Ошибка: Отменено", 1), "Error: Отменено");
}

TEST(TranslateLogLine, TranslatesOnlyNonAsciiMessagesInTheEnglishInterface) {
  EXPECT_EQ(translate_log_line(Language::Russian, "Игра запущена"), "Игра запущена");
  EXPECT_EQ(translate_log_line(Language::English, "Игра запущена"), "Game launched");
  EXPECT_EQ(translate_log_line(Language::English, "Нечто"), "Нечто");
  // Known technical texts in ASCII are never looked up.
  EXPECT_EQ(translate_log_line(Language::English, "Missing attempt directory"), "Missing attempt directory");
  std::vector<std::string_view> lines{"[09:05:07] Игра запущена", "plain", "[09:05:08] Отменено"};
  EXPECT_EQ(translate_log_lines(Language::English, lines),
            (std::vector<std::string>{"[09:05:07] Game launched", "plain", "[09:05:08] Canceled"}));
}

}  // namespace
}  // namespace mirval::app
