/*
 * Checks that convert_legacy_bundle either turns a whole JSON bundle into an account store and
 * settings or refuses it with one fixed text. Most rules are tables of rows: each row builds its
 * document from a fresh copy of base_bundle(), changed as a value by with() or as text by
 * text_with(), and run_rows() converts it and compares the outcome. Changes as text can express
 * what a JSON value cannot hold, such as a repeated key. The last test compares account stores
 * directly with account_stores_match.
 */
#include "core/migration/legacy_bundle.h"

#include <gtest/gtest.h>

#include "support/small_stack.h"

#include <functional>
#include <string>
#include <vector>

namespace mirval::migration {
namespace {

// Nonce and source are both 64 hexadecimal digits. The source mixes digits with upper-case
// letters.
const std::string kNonce(64, 'a');
const std::string kSource = std::string(32, '0') + std::string(32, 'F');

// A small, valid bundle: two accounts, one list, one binding, one shortcut.
Json base_bundle() {
  // The second account has an integer id and leaves out the optional keys, so the defaults show in
  // the result. The first has mixed case in its login and binding, which shows the normalising.
  // The raw literal is closed around the nonce and the source to splice in the constants.
  return Json::parse(R"({
    "version": 1, "appId": "mirval-electron-launcher",
    "nonce": ")" + kNonce + R"(", "source": ")" + kSource + R"(",
    "accounts": [
      {"id": "a1", "login": "One", "password": "p1", "server": "1", "comment": "c", "favorite": false, "tabId": "t1"},
      {"id": 2, "login": "two", "password": " p 2 "}
    ],
    "tabs": [{"id": "t1", "name": "Друзья"}],
    "keybinds": {"a1": "Ctrl+F5"},
    "shortcuts": {"main": ["a1"]},
    "defaultServer": "2",
    "settings": {"gamePath": "C:\\Games\\MIRVAL", "checkOnStartup": false, "autoDownload": true,
                 "accountsFormCollapsed": true}
  })");
}

// Without an expected nonce the bundle's own nonce is checked only for its form; with one it must
// also be equal.
std::expected<LegacyImport, std::string> convert(const Json& bundle,
                                                 const std::optional<std::string>& nonce = std::nullopt) {
  return convert_legacy_bundle(bundle.dump(), nonce);
}

// Repeats a piece of several bytes, which the fill constructor of std::string cannot do: 64 times
// "я" gives 128 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(LegacyBundle, ConvertsAccountsListsBindingsShortcutsAndSettings) {
  auto result = convert(base_bundle(), kNonce);
  ASSERT_TRUE(result) << result.error();
  const auto& store = result->store;
  ASSERT_EQ(store.tabs.size(), 2u);
  // The bundle names no main list, so one is put in front of the lists it does name.
  EXPECT_EQ(store.tabs[0], (accounts::StoredTab{"main", "Основной"}));
  EXPECT_EQ(store.tabs[1], (accounts::StoredTab{"t1", "Друзья"}));
  ASSERT_EQ(store.accounts.size(), 2u);
  // The values stand for id, login, server, comment, list, password and favourite mark. The login
  // "One" has become lower case.
  EXPECT_EQ(store.accounts[0], (accounts::StoredAccount{"a1", "one", "1", "c", "t1", "p1", false}));
  // Absent keys: the default server, no comment, no favourite mark, the main list; the
  // password is kept byte for byte.
  EXPECT_EQ(store.accounts[1], (accounts::StoredAccount{"2", "two", "2", "", "main", " p 2 ", false}));
  EXPECT_EQ(store.keybinds, (std::vector<accounts::StoredBind>{{"a1", "ctrl+f5"}}));
  EXPECT_EQ(store.shortcuts, (std::map<std::string, std::vector<std::string>>{{"main", {"a1"}}}));
  EXPECT_EQ(store.default_server, "2");
  EXPECT_TRUE(store.launch_times.empty());
  EXPECT_EQ(result->unsupported_hotkeys, 0u);

  // Starting from the defaults means that the comparison also covers settings the bundle has no
  // key for.
  auto expected = settings::default_settings();
  expected.server = "2";
  expected.client = std::filesystem::path("C:\\Games\\MIRVAL");
  expected.client_acknowledged = false;
  expected.check_on_startup = false;
  expected.auto_download = true;
  expected.accounts_form_collapsed = true;
  EXPECT_EQ(result->settings, expected);
  // Manifest and overlay stay unset and online stays on, whatever the defaults hold.
  EXPECT_FALSE(result->settings.manifest);
  EXPECT_FALSE(result->settings.overlay);
  EXPECT_TRUE(result->settings.online);
}

// The three switches have the opposite values to the base bundle and the path is empty, so a field
// that was ignored or hard-wired would fail here or in the test above.
TEST(LegacyBundle, SettingsFollowTheBundleFieldByField) {
  Json bundle = base_bundle();
  bundle["defaultServer"] = "26";
  bundle["settings"] = Json::parse(
      R"({"gamePath": "", "checkOnStartup": true, "autoDownload": false, "accountsFormCollapsed": false})");
  auto result = convert(bundle);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->settings.server, "26");
  EXPECT_EQ(result->store.default_server, "26");
  // An empty path is accepted and means that no game folder is set.
  EXPECT_FALSE(result->settings.client);
  EXPECT_TRUE(result->settings.check_on_startup);
  EXPECT_FALSE(result->settings.auto_download);
  EXPECT_FALSE(result->settings.accounts_form_collapsed);
  EXPECT_EQ(result->settings.language, launch::Language::Russian);
}

// Each row changes the base bundle (as a value or as text) and names the outcome: refused
// with the single text, or accepted and then checked.
struct Row {
  std::string name;
  // Called when the row runs, so a failure inside it is reported under the row's name.
  std::function<std::string()> document;
  // Nothing here means that the conversion is given no nonce to compare with.
  std::optional<std::string> nonce;
  std::function<void(const LegacyImport&)> check;  // empty: refused
};

std::function<std::string()> with(std::function<void(Json&)> change) {
  // The change is captured by copy and applied to a new base bundle on each call, so rows cannot
  // affect one another.
  return [change] {
    Json bundle = base_bundle();
    change(bundle);
    return bundle.dump();
  };
}

std::function<std::string()> text_with(std::string_view from, std::string to) {
  // The searched text is copied into a string, because the returned function outlives the view.
  return [from = std::string(from), to] {
    std::string text = base_bundle().dump();
    // The pattern must match the compact dump exactly, and only its first occurrence is replaced.
    // The pattern that begins with the opening brace and "version" also needs the dump to keep
    // version as the first key.
    auto at = text.find(from);
    // Without this check, a row that expects acceptance could pass on the unchanged bundle.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
}

std::function<void(Json&)> account_field(std::size_t index, std::string key, Json value) {
  // Adds the key or overwrites it. A null value leaves the key present with null, which is not the
  // same as leaving it out.
  return [=](Json& bundle) { bundle["accounts"][index][key] = value; };
}

// Each row is read on a thread with a Windows thread's small stack.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::expected<LegacyImport, std::string>> converted;
    // The document is built on the normal stack, so the small one carries the conversion alone.
    // That matters for the row nested 200,000 deep, which must be refused without exhausting the
    // stack.
    const std::string document = row.document();
    mirval::test::run_on_small_stack([&] { converted = convert_legacy_bundle(document, row.nonce); });
    // The optional is filled by the lambda, so run_on_small_stack has to finish it before
    // returning.
    auto& result = *converted;
    if (!row.check) {
      // A failed ASSERT leaves run_rows, so the remaining rows of the table are not tried.
      ASSERT_FALSE(result);
      // Every refusal gives the same text, so a row cannot tell which rule refused it. A refused
      // row should therefore break one rule only.
      EXPECT_EQ(result.error(), kBundleRefused);
    } else {
      ASSERT_TRUE(result) << result.error();
      row.check(*result);
    }
  }
}

// Does nothing, but is not an empty function: it marks a row as accepted, where {} would mark it
// as refused.
auto accepted = [](const LegacyImport&) {};

TEST(LegacyBundle, DocumentReaderRules) {
  const std::string base = base_bundle().dump();
  // The first two rows pad the bundle with trailing spaces, which are allowed, so the size limit
  // alone separates them. Repeated keys are refused in the bundle, an account, a list and the
  // settings, but not in keybinds and shortcuts, whose keys are ids; there the later value wins.
  run_rows({
      {"900000 bytes read", [&] { return base + std::string(kMaxBundleBytes - base.size(), ' '); }, {}, accepted},
      {"900001 bytes refused", [&] { return base + std::string(kMaxBundleBytes + 1 - base.size(), ' '); }, {}, {}},
      {"byte-order mark", [&] { return "\xEF\xBB\xBF" + base; }, {}, {}},
      {"trailing white space", [&] { return base + " \t\r\n"; }, {}, accepted},
      {"trailing text", [&] { return base + " x"; }, {}, {}},
      {"second document", [&] { return base + "{}"; }, {}, {}},
      {"not an object", [] { return std::string("[]"); }, {}, {}},
      {"unknown bundle key", with([](Json& b) { b["extra"] = 1; }), {}, {}},
      {"unknown account key", with(account_field(0, "Login", "x")), {}, {}},
      {"unknown list key", with([](Json& b) { b["tabs"][0]["order"] = 1; }), {}, {}},
      {"unknown settings key", with([](Json& b) { b["settings"]["language"] = "ru"; }), {}, {}},
      {"repeated bundle key", text_with("{\"version\":1", "{\"version\":1,\"version\":1"), {}, {}},
      {"repeated account key", text_with("\"login\":\"One\"", "\"login\":\"One\",\"login\":\"One\""), {}, {}},
      {"repeated list key", text_with("\"name\":\"Друзья\"", "\"name\":\"Друзья\",\"name\":\"x\""), {}, {}},
      {"repeated settings key", text_with("\"autoDownload\":true", "\"autoDownload\":true,\"autoDownload\":true"),
       {}, {}},
      {"missing settings", with([](Json& b) { b.erase("settings"); }), {}, {}},
      {"missing settings field", with([](Json& b) { b["settings"].erase("gamePath"); }), {}, {}},
      {"missing password", with([](Json& b) { b["accounts"][0].erase("password"); }), {}, {}},
      {"null optional comment", with(account_field(0, "comment", nullptr)), {}, {}},
      {"null optional tabId", with(account_field(0, "tabId", nullptr)), {}, {}},
      {"favorite as text", with(account_field(0, "favorite", "true")), {}, {}},
      {"version 2", with([](Json& b) { b["version"] = 2; }), {}, {}},
      {"version \"1\"", with([](Json& b) { b["version"] = "1"; }), {}, {}},
      {"version 1.0", text_with("\"version\":1", "\"version\":1.0"), {}, {}},
      {"other appId", with([](Json& b) { b["appId"] = "mirval-electron-Launcher"; }), {}, {}},
      {"keybinds nested 200,000 deep",
       text_with("\"keybinds\":{", "\"keybinds\":{\"x\":" + mirval::test::deeply_nested_json(200'000) + ","), {}, {}},
      {"keybinds key repeated: later wins",
       text_with("\"keybinds\":{\"a1\":\"Ctrl+F5\"}", "\"keybinds\":{\"a1\":\"Ctrl+F5\",\"a1\":\"alt+x\"}"), {},
       [](const LegacyImport& r) {
         // "Ctrl+F5" comes first in the text and "alt+x" second, and only the second survives.
         EXPECT_EQ(r.store.keybinds, (std::vector<accounts::StoredBind>{{"a1", "alt+x"}}));
       }},
      {"shortcuts key repeated: later wins",
       text_with("\"shortcuts\":{\"main\":[\"a1\"]}", "\"shortcuts\":{\"main\":[\"a1\"],\"main\":[2]}"), {},
       [](const LegacyImport& r) {
         // The later array holds the integer 2, which is stored as the text "2".
         EXPECT_EQ(r.store.shortcuts, (std::map<std::string, std::vector<std::string>>{{"main", {"2"}}}));
       }},
  });
}

TEST(LegacyBundle, NonceAndSourceForms) {
  // One row captures this by reference, so it has to live until run_rows returns.
  std::string upper(64, 'A');
  // Hexadecimal digits of either case are well formed, but the comparison with the expected nonce
  // is exact: 64 times "a" does not match 64 times "A".
  run_rows({
      {"expected nonce equal", with([](Json&) {}), kNonce, accepted},
      {"expected nonce in other case", with([](Json&) {}), std::string(64, 'A'), {}},
      {"upper-case nonce without expected", with([&](Json& b) { b["nonce"] = upper; }), {}, accepted},
      {"upper-case nonce, same expected", with([&](Json& b) { b["nonce"] = upper; }), upper, accepted},
      {"expected nonce of 63", with([](Json&) {}), kNonce.substr(1), {}},
      {"nonce of 63", with([](Json& b) { b["nonce"] = std::string(63, 'a'); }), {}, {}},
      {"nonce with g", with([](Json& b) { b["nonce"] = std::string(63, 'a') + "g"; }), {}, {}},
      {"source of 65", with([](Json& b) { b["source"] = std::string(65, '0'); }), {}, {}},
      {"source with z", with([](Json& b) { b["source"] = "z" + std::string(63, '0'); }), {}, {}},
      {"default server 3", with([](Json& b) { b["defaultServer"] = "3"; }), {}, {}},
  });
}

TEST(LegacyBundle, IdentifierRows) {
  // Looks at the second account. Neither base account is a favourite, so the document order is
  // kept and the index holds.
  auto id_is = [](std::string expected) {
    return [expected](const LegacyImport& r) { EXPECT_EQ(r.store.accounts[1].id, expected); };
  };
  // Changes the second account because no binding or shortcut in the base bundle refers to it, so
  // a new id breaks no reference.
  auto id = [](Json value) { return with(account_field(1, "id", value)); };
  // Integers from 0 to 2^53 - 1 are accepted and become decimal text; fractions and exponents are
  // refused even when the value is whole, as in 2e0. 2^64 is inserted as text because it does not
  // fit a 64-bit integer. Text ids are limited by bytes, not characters: 64 times "я" is 128 bytes
  // and passes, and one more letter makes 129 and fails. They are not trimmed or lower-cased.
  run_rows({
      {"2^53 - 1", id(9007199254740991ULL), {}, id_is("9007199254740991")},
      {"2^53", id(9007199254740992ULL), {}, {}},
      {"2^64 - 1", id(18446744073709551615ULL), {}, {}},
      {"2^64", text_with("\"id\":2", "\"id\":18446744073709551616"), {}, {}},
      {"0", id(0), {}, id_is("0")},
      {"-1", id(-1), {}, {}},
      {"1.5", text_with("\"id\":2", "\"id\":1.5"), {}, {}},
      {"exponent", text_with("\"id\":2", "\"id\":2e0"), {}, {}},
      {"null", id(nullptr), {}, {}},
      {"boolean", id(true), {}, {}},
      {"array", id(Json::array({"x"})), {}, {}},
      {"empty text", id(""), {}, {}},
      {"slash", id("a/b"), {}, {}},
      {"backslash", id("a\\b"), {}, {}},
      {"line feed", id("a\nb"), {}, {}},
      {"text kept as is", id(" Ab "), {}, id_is(" Ab ")},
      {"128 bytes", id(repeat("я", 64)), {}, id_is(repeat("я", 64))},
      {"129 bytes", id(repeat("я", 64) + "x"), {}, {}},
      {"7 and \"7\" collide", with([](Json& b) {
         b["accounts"][0]["id"] = 7;
         b["accounts"][1]["id"] = "7";
       }), {}, {}},
      {"account id may equal a list id", id("t1"), {}, id_is("t1")},
      {"integer list reference", with([](Json& b) {
         b["tabs"][0]["id"] = 5;
         b["accounts"][0]["tabId"] = "5";
         // Object keys are text in JSON, so a list with the integer id 5 can only be named here as
         // "5".
         b["shortcuts"] = Json::object({{"5", Json::array({2})}});
       }), {}, [](const LegacyImport& r) {
         // Index 1, because the added main list takes index 0.
         EXPECT_EQ(r.store.tabs[1].id, "5");
         EXPECT_EQ(r.store.accounts[0].tab_id, "5");
         EXPECT_EQ(r.store.shortcuts, (std::map<std::string, std::vector<std::string>>{{"5", {"2"}}}));
       }},
      {"unknown list reference", with(account_field(0, "tabId", "t2")), {}, {}},
  });
}

TEST(LegacyBundle, ListNamesAndTheMainList) {
  // Moves the first account to the main list. It would otherwise still refer to t1, which the new
  // lists no longer contain, and every row would be refused for that.
  auto tabs = [](Json value) { return with([value](Json& b) { b["tabs"] = value; b["accounts"][0]["tabId"] = "main"; }); };
  auto names_are = [](std::vector<std::string> expected) {
    return [expected](const LegacyImport& r) {
      std::vector<std::string> names;
      // Joins id and name, so one comparison covers the order, the ids and the names.
      for (const auto& tab : r.store.tabs) names.push_back(tab.id + "=" + tab.name);
      EXPECT_EQ(names, expected);
    };
  };
  auto one = [&](std::string name) { return tabs(Json::array({{{"id", "x"}, {"name", name}}})); };
  // The length limit is 24 code points after trimming. 23 Cyrillic letters and an emoji pass,
  // although they take 50 bytes and 25 UTF-16 units; one more letter fails. U+0085 is trimmed at
  // the ends but refused inside. Names are compared after trimming and with case, so "A" and " A "
  // collide while "A" and "a" do not. A main list in the bundle moves to the front and keeps its
  // name; without one the added list takes "Основной", which no other list may then have.
  run_rows({
      {"trimmed of U+00A0, U+3000, U+0085", one("\u00A0\u3000\u0085 Друзья\t\u00A0"), {},
       names_are({"main=Основной", "x=Друзья"})},
      {"24 Cyrillic", one(repeat("ж", 24)), {}, names_are({"main=Основной", "x=" + repeat("ж", 24)})},
      {"25 Cyrillic", one(repeat("ж", 25)), {}, {}},
      {"23 Cyrillic and an emoji", one(repeat("ж", 23) + "\U0001F600"), {}, accepted},
      {"24 Cyrillic and an emoji", one(repeat("ж", 24) + "\U0001F600"), {}, {}},
      {"U+0085 inside", one("a\u0085b"), {}, {}},
      {"U+009F inside", one("a\u009Fb"), {}, {}},
      {"DEL inside", one("a\x7F" "b"), {}, {}},
      // "р" is D1 80 and "Ё" is D0 81: continuation bytes in the C1 range are no control characters.
      {"Cyrillic with C1-range bytes", one("рЁђ"), {}, names_are({"main=Основной", "x=рЁђ"})},
      {"blank name", one(" \u3000 "), {}, {}},
      {"same name twice", tabs(Json::array({{{"id", "x"}, {"name", "A"}}, {{"id", "y"}, {"name", " A "}}})), {}, {}},
      {"names in other case", tabs(Json::array({{{"id", "x"}, {"name", "A"}}, {{"id", "y"}, {"name", "a"}}})), {},
       names_are({"main=Основной", "x=A", "y=a"})},
      {"same id twice", tabs(Json::array({{{"id", "x"}, {"name", "A"}}, {{"id", "x"}, {"name", "B"}}})), {}, {}},
      {"main in third place keeps its name",
       tabs(Json::array({{{"id", "x"}, {"name", "A"}}, {{"id", "y"}, {"name", "B"}}, {{"id", "main"}, {"name", "Мой"}}})),
       {}, names_are({"main=Мой", "x=A", "y=B"})},
      {"Основной taken without main", one("Основной"), {}, {}},
      {"Основной taken by main itself", tabs(Json::array({{{"id", "main"}, {"name", "Основной"}}})), {},
       names_are({"main=Основной"})},
  });
}

TEST(LegacyBundle, AccountRows) {
  auto field = [](std::size_t index, std::string key, Json value) { return with(account_field(index, key, value)); };
  // Takes a pointer to a member, so one helper can check any field of the first account.
  auto first_is = [](auto member, auto expected) {
    return [member, expected](const LegacyImport& r) { EXPECT_EQ(r.store.accounts[0].*member, expected); };
  };
  // The Greek word shows that lower-casing looks at the context: the last sigma becomes "ς" and
  // the first "σ", where mapping letter by letter would give "σ" twice. Comments may have 18
  // characters and keep their blanks, so 1 + 16 + 1 just fits. A password keeps tabs and line
  // feeds but may not be empty or contain NUL; that row passes a length of 3, because the literal
  // would otherwise end at the NUL.
  run_rows({
      {"login trimmed and lower-cased", field(0, "login", "\u3000 ИвАн ΣΑΣ "), {},
       first_is(&accounts::StoredAccount::login, std::string("иван σας"))},
      {"blank login", field(0, "login", " \u00A0"), {}, {}},
      {"login with a tab inside", field(0, "login", "a\tb"), {}, {}},
      {"logins in other case, same server", with([](Json& b) {
         // The second account has no server and takes the default "2", so both logins are on one
         // server. They are compared after lower-casing.
         b["accounts"][0]["login"] = "Пётр";
         b["accounts"][0]["server"] = "2";
         b["accounts"][1]["login"] = "пЁТР";
       }), {}, {}},
      {"same login via the default server", with([](Json& b) {
         // The empty server becomes the default "2" before duplicates are looked for, so this
         // login meets the second account's "two".
         b["accounts"][0]["login"] = "two";
         b["accounts"][0]["server"] = "";
       }), {}, {}},
      {"same login on servers 1 and 2", field(0, "login", "TWO"), {}, accepted},
      {"server 3", field(0, "server", "3"), {}, {}},
      {"server \" 2\"", field(0, "server", " 2"), {}, {}},
      {"empty server takes default 26", with([](Json& b) {
         // Changing the default shows that the empty value follows the bundle rather than a fixed
         // server.
         b["defaultServer"] = "26";
         b["accounts"][0]["server"] = "";
       }), {}, first_is(&accounts::StoredAccount::server, std::string("26"))},
      {"empty password", field(0, "password", ""), {}, {}},
      {"password with NUL", field(0, "password", std::string("a\0b", 3)), {}, {}},
      {"password with a tab kept", field(0, "password", "\ta b\n"), {}, first_is(&accounts::StoredAccount::password, std::string("\ta b\n"))},
      {"comment of 18 with blanks", field(0, "comment", " " + repeat("ю", 16) + " "), {},
       first_is(&accounts::StoredAccount::comment, " " + repeat("ю", 16) + " ")},
      {"comment of 19", field(0, "comment", repeat("ю", 19)), {}, {}},
      {"comment with a line feed", field(0, "comment", "a\nb"), {}, {}},
      {"favourites first, document order kept", with([](Json& b) {
         b["accounts"].push_back({{"id", "f1"}, {"login", "f1"}, {"password", "x"}, {"favorite", true}});
         b["accounts"].push_back({{"id", "n3"}, {"login", "n3"}, {"password", "x"}});
         b["accounts"].push_back({{"id", "f2"}, {"login", "f2"}, {"password", "x"}, {"favorite", true}});
       }), {}, [](const LegacyImport& r) {
         std::vector<std::string> ids;
         for (const auto& a : r.store.accounts) ids.push_back(a.id);
         // The document order is a1, 2, f1, n3, f2. Favourites move to the front, and both groups
         // keep their order.
         EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2", "a1", "2", "n3"}));
       }},
  });
}

TEST(LegacyBundle, BindingsAndShortcuts) {
  // Replaces the whole object, so the base binding of a1 is gone in these rows.
  auto binds = [](Json value) { return with([value](Json& b) { b["keybinds"] = value; }); };
  auto shortcuts = [](Json value) { return with([value](Json& b) { b["shortcuts"] = value; }); };
  // An unreadable combination is dropped and counted, but an unknown account refuses the bundle.
  // The first row has both faults and must be refused, so the unreadable text may not hide the
  // unknown account.
  run_rows({
      {"unknown account before an unreadable combination", binds({{"gone", "garbage"}}), {}, {}},
      {"key in other form than the id", binds({{"A1", "ctrl+x"}}), {}, {}},
      {"unreadable combinations counted", binds({{"a1", "garbage"}, {"2", "ctrl"}}), {},
       [](const LegacyImport& r) {
         EXPECT_TRUE(r.store.keybinds.empty());
         // "ctrl" counts as unreadable too, since it names a modifier without a key. The import
         // itself still succeeds.
         EXPECT_EQ(r.unsupported_hotkeys, 2u);
       }},
      {"variants of one combination collide", binds({{"a1", "Ctrl+F5"}, {"2", " f5 +CTRL"}}), {}, {}},
      {"an unreadable binding does not take a combination", binds({{"a1", "ctrl+nokey"}, {"2", "ctrl+f5"}}), {},
       [](const LegacyImport& r) {
         // The dropped "ctrl+nokey" takes up nothing, so the other account keeps its binding.
         EXPECT_EQ(r.store.keybinds, (std::vector<accounts::StoredBind>{{"2", "ctrl+f5"}}));
         EXPECT_EQ(r.unsupported_hotkeys, 1u);
       }},
      {"sorted by account id", binds({{"a1", "alt+1"}, {"2", "alt+2"}}), {}, [](const LegacyImport& r) {
         // The bundle lists a1 first, but the result is sorted by id as text, and "2" comes before
         // "a1". The parts of a combination are sorted as well, so "alt+1" is stored as "1+alt"
         // and " f5 +CTRL" equals "Ctrl+F5".
         EXPECT_EQ(r.store.keybinds, (std::vector<accounts::StoredBind>{{"2", "2+alt"}, {"a1", "1+alt"}}));
       }},
      {"integer account matched by its text", binds({{"2", "shift+f1"}}), {}, [](const LegacyImport& r) {
         EXPECT_EQ(r.store.keybinds, (std::vector<accounts::StoredBind>{{"2", "f1+shift"}}));
       }},
      {"value not a text", binds({{"a1", 5}}), {}, {}},
      {"empty shortcut array leaves no entry", shortcuts({{"t1", Json::array()}}), {},
       [](const LegacyImport& r) { EXPECT_TRUE(r.store.shortcuts.empty()); }},
      {"shortcut order kept", shortcuts({{"t1", {2, "a1"}}}), {}, [](const LegacyImport& r) {
         // Unlike bindings, shortcuts keep the order of the bundle. The integer 2 is not moved or
         // dropped, just turned into text.
         EXPECT_EQ(r.store.shortcuts, (std::map<std::string, std::vector<std::string>>{{"t1", {"2", "a1"}}}));
       }},
      {"shortcut for an unknown account", shortcuts({{"t1", {"gone"}}}), {}, {}},
      {"same account twice, 2 and \"2\"", shortcuts({{"t1", {2, "2"}}}), {}, {}},
      {"shortcut list unknown", shortcuts({{"t9", {"a1"}}}), {}, {}},
      {"shortcut entry not an id", shortcuts({{"t1", {nullptr}}}), {}, {}},
      {"shortcuts not an object", shortcuts(Json::array()), {}, {}},
  });
}

TEST(LegacyBundle, GameFolderForms) {
  auto path = [](std::string value) { return with([value](Json& b) { b["settings"]["gamePath"] = value; }); };
  auto client_is = [](std::string expected) {
    return [expected](const LegacyImport& r) {
      ASSERT_TRUE(r.settings.client);
      // Compared as text, so the separators must stay as written: "D:/Игры/MIRVAL" keeps its
      // forward slashes.
      EXPECT_EQ(r.settings.client->string(), expected);
    };
  };
  // Counts towards the length limit: its 3 bytes and the filler make exactly kMaxGamePathBytes in
  // the accepted row and one more in the refused one.
  const std::string prefix = "C:\\";
  // The Windows forms are accepted whichever system the build is for, while the POSIX form is
  // tried only outside Windows. The NUL row gives its length of 6 explicitly, so the byte after
  // the NUL is part of the path.
  run_rows({
      {"drive and separator", path("D:/Игры/MIRVAL"), {}, client_is("D:/Игры/MIRVAL")},
      {"UNC", path("\\\\server\\share\\game"), {}, client_is("\\\\server\\share\\game")},
      {"verbatim", path("\\\\?\\C:\\game"), {}, client_is("\\\\?\\C:\\game")},
      {"drive without separator", path("C:game"), {}, {}},
      {"single leading separator", path("\\game"), {}, {}},
      {"relative", path("game\\MIRVAL"), {}, {}},
      {"NUL", path(std::string("C:\\a\0b", 6)), {}, {}},
      {"32760 bytes", path(prefix + std::string(kMaxGamePathBytes - prefix.size(), 'g')), {}, accepted},
      {"32761 bytes", path(prefix + std::string(kMaxGamePathBytes + 1 - prefix.size(), 'g')), {}, {}},
#ifndef _WIN32
      {"POSIX absolute", path("/home/player/game"), {}, client_is("/home/player/game")},
#endif
  });
}

TEST(LegacyBundle, StoresMatchIgnoringAccountAndBindingOrderAndLaunchTimes) {
  auto converted = convert(base_bundle());
  ASSERT_TRUE(converted);
  const accounts::AccountsStore a = converted->store;
  accounts::AccountsStore b = a;
  // The two stores now differ in account order. Below, the same binding goes to the back of one
  // and to the front of the other, and only one gets a launch time.
  std::ranges::reverse(b.accounts);
  b.keybinds.push_back({"2", "alt+2"});
  accounts::AccountsStore a_with = a;
  a_with.keybinds.insert(a_with.keybinds.begin(), {"2", "alt+2"});
  b.launch_times["a1"] = 42;
  EXPECT_TRUE(account_stores_match(a_with, b));
  EXPECT_TRUE(account_stores_match(a, a));

  accounts::AccountsStore lists_reordered = a;
  // The order of lists counts, unlike that of accounts and bindings.
  std::ranges::reverse(lists_reordered.tabs);
  EXPECT_FALSE(account_stores_match(a, lists_reordered));
  accounts::AccountsStore password_changed = a;
  password_changed.accounts[1].password = "other";
  EXPECT_FALSE(account_stores_match(a, password_changed));
  accounts::AccountsStore shortcut_order = a;
  // Both stores get the same two accounts under "main", so their order is the only difference.
  shortcut_order.shortcuts["main"] = {"2", "a1"};
  accounts::AccountsStore shortcut_other = a;
  shortcut_other.shortcuts["main"] = {"a1", "2"};
  EXPECT_FALSE(account_stores_match(shortcut_order, shortcut_other));
  accounts::AccountsStore server_changed = a;
  server_changed.default_server = "1";
  EXPECT_FALSE(account_stores_match(a, server_changed));
  accounts::AccountsStore account_missing = a;
  // A store with an account fewer must not match, even though every account it still has is found
  // in the other.
  account_missing.accounts.pop_back();
  EXPECT_FALSE(account_stores_match(a, account_missing));
  // The arguments are left as they were.
  EXPECT_EQ(b.accounts.front().id, "2");
}

}  // namespace
}  // namespace mirval::migration
