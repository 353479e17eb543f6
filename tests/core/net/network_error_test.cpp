/*
 * Tests how the text of a network failure becomes a class number and a title. The first matching
 * class decides; classes 1 to 6 have fixed titles, while class 0 takes a text that matched nothing
 * and shows it after a general prefix.
 */
#include "core/net/network_error.h"

#include <gtest/gtest.h>

namespace mirval::net {
namespace {

const char* const lookup_title = "Не удалось подключиться к серверу обновлений. Проверьте интернет-соединение.";
const char* const reset_title = "Соединение с сервером было сброшено.";
const char* const refused_title = "Сервер обновлений временно недоступен.";
const char* const timeout_title = "Превышено время ожидания ответа от сервера.";
const char* const tls_title = "Ошибка защищённого соединения.";
const char* const unreachable_title = "Сеть недоступна.";

TEST(NetworkErrorTest, ClassifiesByTheFirstMatchingClass) {
  struct Case {
    std::string text;
    int kind;
    std::string title;
  };
  // Order counts where a text fits two classes: the one with both dns error and timed out gives 1,
  // not 4. RESET alone is not enough for class 2. In class 0 trailing white space is cut from the
  // title and leading space stays; a text of white space alone counts as empty.
  const Case cases[] = {
      {"", 0, "Ошибка сети: Неизвестная ошибка"},
      {" \n\t\r\n ", 0, "Ошибка сети: Неизвестная ошибка"},
      {"\u00a0\u2003", 0, "Ошибка сети: Неизвестная ошибка"},  // Unicode white space trims too
      {"DNS ERROR: no address", 1, lookup_title},
      {"getaddrinfo ENOTFOUND svc", 1, lookup_title},
      {"Name or service not known", 1, lookup_title},
      {"dns error while the request timed out", 1, lookup_title},
      {"connection reset by peer and more words", 2, reset_title},
      {"socket hang up", 2, reset_title},
      {"No connection could be made because the target machine actively refused it", 3, refused_title},
      {"ECONNREFUSED 127.0.0.1:443", 3, refused_title},
      {"handshake timed out", 4, timeout_title},
      {"operation timeouts", 4, timeout_title},
      {"Deadline Exceeded", 4, timeout_title},
      {"invalid peer certificate: UnknownIssuer", 5, tls_title},
      {"unexpected message in TLSv1.3", 5, tls_title},
      {"error in the HTTPS layer: wassl", 5, tls_title},  // the letters ssl inside a word
      {"EHOSTUNREACH", 6, unreachable_title},
      {"Network unreachable", 6, unreachable_title},
      {"too many redirects", 0, "Ошибка сети: too many redirects"},
      {"  leading blanks stay ", 0, "Ошибка сети:   leading blanks stay "},
      {"Соединение RESET", 0, "Ошибка сети: Соединение RESET"},
  };
  for (const Case& c : cases) {
    const NetworkErrorInfo info = classify_network_error(c.text);
    EXPECT_EQ(info.kind, c.kind) << c.text;
    EXPECT_EQ(info.title, c.title) << c.text;
    EXPECT_EQ(network_error_title(c.text), c.title) << c.text;
  }
}

TEST(NetworkErrorTest, FoldsOnlyAsciiLetters) {
  // One matching needle is enough, here the second.
  EXPECT_TRUE(contains_ignore_case("A DNS Error", {"nothing", "dns error"}));
  // A needle longer than the text must give false rather than read past its end; an empty list of
  // needles, checked last, matches nothing.
  EXPECT_FALSE(contains_ignore_case("short", {"longer than the text"}));
  EXPECT_TRUE(contains_ignore_case("Ошибка", {"Ошибка"}));
  EXPECT_FALSE(contains_ignore_case("ОШИБКА", {"ошибка"}));  // Cyrillic letters are not folded
  EXPECT_FALSE(contains_ignore_case("anything", {}));
}

}  // namespace
}  // namespace mirval::net
