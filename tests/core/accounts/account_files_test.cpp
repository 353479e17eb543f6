/*
 * Pins the JSON text of the account list, the secrets and the transaction journal, in both
 * directions. Literal texts go through the parsers to show which defaults are filled in and what
 * is refused, and filled records go through the writers to be compared byte for byte, then mostly
 * parsed back. Parsers and writers report failure through their result rather than by throwing, so
 * the tests check the result before reading its value. Changing a key, its order or a default
 * breaks the expectations here, as it would change how stored files are read or written.
 */
#include "core/accounts/account_files.h"

#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace mirval::accounts {
namespace {

TEST(AccountFilesTest, ListFileWithOnlyVersionAndAccountsTakesTheDefaults) {
  // Accounts stand before the version here, and the record leaves out its server and tab.
  auto file = parse_list_file(
      R"({"accounts":[{"id":"a","login":"l","comment":"","favorite":true}],"version":1})");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, 1u);
  EXPECT_EQ(file->default_server, "2");
  EXPECT_TRUE(file->tabs.empty() && file->keybinds.empty() && file->shortcuts.empty());
  ASSERT_EQ(file->accounts.size(), 1u);
  // A missing server stays empty at this level instead of taking the file's default "2", while a
  // missing tab becomes "main".
  EXPECT_EQ(file->accounts[0], (PublicAccount{"a", "l", "", "", true, "main"}));
}

TEST(AccountFilesTest, ListFileRefusesWhatTheRecordsForbid) {
  // Each text breaks one rule, so a row that starts to parse points at the check that was lost.
  // The version must be an integer that fits 32 unsigned bits: 4294967296 is one too many, and 1.0
  // is refused although its value is whole. Repeated keys and oversized integers are refused even
  // inside values the parser would otherwise skip.
  const char* const cases[] = {
      R"({"version":1})",                                                       // accounts missing
      R"({"accounts":[]})",                                                     // version missing
      R"({"version":1,"version":1,"accounts":[]})",                             // key twice
      R"({"version":1,"accounts":[{"id":"a","id":"b","login":"l","comment":"","favorite":false}]})",
      R"({"version":-1,"accounts":[]})",
      R"({"version":4294967296,"accounts":[]})",
      R"({"version":1.0,"accounts":[]})",
      R"({"version":"1","accounts":[]})",
      R"({"version":1,"accounts":[{"id":"a","login":"l","comment":"","favorite":"yes"}]})",
      R"({"version":1,"accounts":[{"id":"a","login":"l","favorite":false}]})",  // comment missing
      R"({"version":1,"accounts":[{"id":"a","login":"l","comment":"","favorite":false,"server":2}]})",
      R"({"version":1,"accounts":[{"id":"a","login":"l","comment":"","favorite":false,"password_set":-1}]})",
      R"({"version":1,"accounts":[{"id":"a","login":"l","comment":"","favorite":false,"password_set":"1"}]})",
      R"({"version":1,"accounts":[],"tabs":[{"id":"t"}]})",
      R"({"version":1,"accounts":[],"keybinds":[{"combo":"a"}]})",
      R"({"version":1,"accounts":[],"shortcuts":[{"tab_id":"t","account_ids":[1]}]})",
      R"({"version":1,"accounts":[],"shortcuts":[{"tab_id":"t"}]})",
      R"({"version":1,"accounts":{}})",
      R"({"version":1,"accounts":[]} x)",                                        // trailing data
      R"({"version":1,"accounts":[],"other":{"a":1,"a":2}})",                    // a key twice, even skipped
      R"({"version":1,"accounts":[],"other":123456789012345678901234567890})",   // overflowing integer
      R"([])",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_list_file(text)) << text;
}

TEST(AccountFilesTest, ListFileSkipsUnknownKeysAndTakesAnyOrder) {
  // The raw literals join into one text, with spaces around the outer object that must be
  // tolerated. The unknown keys sit both at the top level and inside a shortcut.
  auto file = parse_list_file(
      R"( {"shortcuts":[{"account_ids":["a"],"tab_id":"t","x":null}],"extra":{"deep":[1,{"b":true}]},)"
      R"("accounts":[],"version":4294967295,"default_server":"26","keybinds":[{"combo":"A","id":"a"}],)"
      R"("tabs":[{"name":"N","id":"t"}]} )");
  ASSERT_TRUE(file) << file.error();
  // This is the largest version accepted, 2^32 - 1; the refusal table above holds the next number.
  EXPECT_EQ(file->version, 4294967295u);
  EXPECT_EQ(file->default_server, "26");
  EXPECT_EQ(file->tabs, (std::vector<StoredTab>{{"t", "N"}}));
  EXPECT_EQ(file->keybinds, (std::vector<StoredBind>{{"a", "A"}}));
  EXPECT_EQ(file->shortcuts, (std::vector<StoredShortcut>{{"t", {"a"}}}));
}

TEST(AccountFilesTest, WritersEmitCompactJsonInTheFixedKeyOrder) {
  // The version is left alone and comes out as 1. The quotes in the comment and the Cyrillic text
  // show what gets escaped: the quotes do, the letters stay as UTF-8.
  ListFile list;
  list.tabs = {{"main", "Основной"}};
  list.accounts = {{"a-1", "игрок", "26", "ком \"м\"", true, "main"}};
  list.keybinds = {{"a-1", "a+ctrl"}};
  list.default_server = "1";
  list.shortcuts = {{"main", {"a-1"}}};
  auto text = write_list_file(list);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"version":1,"tabs":[{"id":"main","name":"Основной"}],)"
            R"("accounts":[{"id":"a-1","login":"игрок","server":"26","comment":"ком \"м\"","favorite":true,"tab_id":"main"}],)"
            R"("keybinds":[{"id":"a-1","combo":"a+ctrl"}],"default_server":"1",)"
            R"("shortcuts":[{"tab_id":"main","account_ids":["a-1"]}]})");
  // If parsing fails, value_or gives an empty ListFile, which differs from the filled list, so the
  // failure still shows up here.
  EXPECT_EQ(parse_list_file(*text).value_or(ListFile{}), list);

  // The password holds a real line feed, while the raw literal expected below holds a backslash
  // and an "n".
  auto secrets = write_secret_file(SecretFile{1, {{"a-1", "pa\nss"}}});
  ASSERT_TRUE(secrets);
  EXPECT_EQ(*secrets, R"({"version":1,"passwords":[{"id":"a-1","password":"pa\nss"}]})");

  // The time a password was set follows the record's keys once it is known, in both files.
  list.accounts[0].password_set = 18446744073709551615u;
  // The value is 2^64 - 1, the largest an unsigned 64-bit integer holds, so a detour through a
  // signed or floating type would show. The closing brackets in the searched text prove that the
  // key ends its record.
  text = write_list_file(list);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("tab_id":"main","password_set":18446744073709551615}])"), std::string::npos) << *text;
  EXPECT_EQ(parse_list_file(*text).value_or(ListFile{}), list);
  const SecretFile timed{1, {{"a-1", "p", 7}}};
  secrets = write_secret_file(timed);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(*secrets, R"({"version":1,"passwords":[{"id":"a-1","password":"p","password_set":7}]})");
  EXPECT_EQ(parse_secret_file(*secrets).value_or(SecretFile{}), timed);

  // The journal stores both files as arrays of byte values: "{}" becomes 123 and 125. The explicit
  // length 2 is needed because a string built from the bare literal would end at its leading zero
  // byte.
  EXPECT_EQ(write_transaction(Transaction{1, "{}", std::string("\x00\xff", 2)}),
            R"({"version":1,"list":[123,125],"protected":[0,255]})");
  EXPECT_FALSE(write_secret_file(SecretFile{1, {{"a-1", "\xff"}}}));  // not UTF-8: refused, not thrown
}

TEST(AccountFilesTest, TransactionReadsBytesAndRefusesAnythingElse) {
  // The fraction, the negative number and the null are harmless because they sit under an unknown
  // key; inside "list" they would be refused. An empty array gives an empty string.
  auto journal = parse_transaction(R"({"protected":[0,255],"skip":{"x":[1.5,-3,{"y":null}]},"version":7,"list":[]})");
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(*journal, (Transaction{7, "", std::string("\x00\xff", 2)}));

  // List elements must be integers from 0 to 255, so 256 and -1 mark the two edges. The three
  // known keys are required, and text after the object is refused.
  const char* const refused[] = {
      R"({"version":1,"list":[256],"protected":[]})",
      R"({"version":1,"list":[-1],"protected":[]})",
      R"({"version":1,"list":[1.0],"protected":[]})",
      R"({"version":1,"list":["1"],"protected":[]})",
      R"({"version":1,"list":[[1]],"protected":[]})",
      R"({"version":1,"list":{},"protected":[]})",
      R"({"version":1,"list":[]})",
      R"({"version":1,"protected":[]})",
      R"({"list":[],"protected":[]})",
      R"({"version":4294967296,"list":[],"protected":[]})",
      R"({"version":-1,"list":[],"protected":[]})",
      R"({"version":1,"list":[],"list":[],"protected":[]})",
      R"({"version":1,"list":[],"protected":[],"x":{"a":1,"a":1}})",
      R"({"version":1,"list":[],"protected":[],"x":99999999999999999999999})",
      R"({"version":1,"list":[],"protected":[]}{})",
      R"([1,2])",
      R"(1)",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_transaction(text)) << text;

  // A skipped value within the strict reader's depth is read past; deeper, the journal is refused.
  const std::string deep_skip = R"({"version":1,"list":[],"protected":[],"x":)";
  // The outer object counts as a level: with 127 levels inside it the text reaches exactly 128,
  // the deepest accepted.
  EXPECT_TRUE(parse_transaction(deep_skip + mirval::test::deeply_nested_json(127) + "}"));
  // Such depth must end in an ordinary error; a reader that recursed without a limit could exhaust
  // the stack here.
  auto deep = parse_transaction(deep_skip + mirval::test::deeply_nested_json(200'000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels");
}

TEST(AccountFilesTest, SecretsSyntaxErrorsQuoteNoText) {
  // "\q" is no JSON escape, so parsing fails in the middle of the password. Error texts may be
  // shown or logged, so this one must not carry the characters read so far.
  auto parsed = parse_secret_file(R"({"version":1,"passwords":[{"id":"a","password":"hunter2\q"}]})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace mirval::accounts
