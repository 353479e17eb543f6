/*
 * Pins the output and the input rules of the self-update status message. The writer's JSON is
 * compared byte for byte, so key order, spacing and escapes are part of the contract, and a
 * separate text form is checked with its own escapes. The reader is tested from a table: it
 * accepts keys in another order but refuses extra, repeated, missing or wrongly typed ones, with
 * an error that mentions the variant or key at fault.
 */
#include "core/self_update/status_message.h"

#include <gtest/gtest.h>

namespace mirval {
namespace {

// A failed write is recorded without stopping the test, so the caller still compares whatever text
// was left in out.
std::string json_of(const Message& m) {
  std::string out;
  EXPECT_TRUE(write_message_json(m, out));
  return out;
}

TEST(StatusMessage, WritesTheFiveExactForms) {
  EXPECT_EQ(json_of({Message::Prepared{"1.2.3"}}), R"({"status":"prepared","version":"1.2.3"})");
  EXPECT_EQ(json_of({Message::UpToDate{}}), R"({"status":"up_to_date"})");
  EXPECT_EQ(json_of({Message::Completed{"2.0.0-rc.1"}}), R"({"status":"completed","version":"2.0.0-rc.1"})");
  EXPECT_EQ(json_of({Message::Error{"a \"b\" \\ c\n\x01 / Ошибка"}}),
            "{\"status\":\"error\",\"message\":\"a \\\"b\\\" \\\\ c\\n\\u0001 / Ошибка\"}");
  EXPECT_EQ(json_of({Message::Progress{0}}), R"({"status":"progress","percent":0})");
  // The number is not capped at 100: 255 is written as it stands, and the reader below takes 255
  // but refuses 256.
  EXPECT_EQ(json_of({Message::Progress{255}}), R"({"status":"progress","percent":255})");
  std::string out;
  // A lone 0xFF byte is not valid UTF-8, so the writer reports failure instead of emitting broken
  // JSON.
  EXPECT_FALSE(write_message_json({Message::Error{"\xFF"}}, out));
}

TEST(StatusMessage, PrintsTheTextForm) {
  EXPECT_EQ(message_text_form({Message::UpToDate{}}), "UpToDate");
  EXPECT_EQ(message_text_form({Message::Completed{"0.2.0"}}), "Completed { version: \"0.2.0\" }");
  EXPECT_EQ(message_text_form({Message::Error{"say \"no\"\\\n\t\x01"}}),
            "Error { message: \"say \\\"no\\\"\\\\\\n\\t\\u{1}\" }");
}

TEST(StatusMessage, ReadsStrictly) {
  struct Case {
    const char* text;
    bool ok;
    // Looked for inside the error text, and only when the parse was refused.
    const char* mentions;
  };
  const Case cases[] = {
      {"{\"status\":\"up_to_date\"}\n", true, ""},
      {R"({"version":"1.0.0","status":"prepared"})", true, ""},
      {R"({"status":"progress","percent":255})", true, ""},
      {R"({"status":"error","message":"x"})", true, ""},
      {R"({"status":"completed","version":"1"})", true, ""},
      {R"({"status":"up_to_date","extra":1})", false, "struct variant Message::UpToDate"},
      {R"({"status":"prepared","version":"1","version":"2"})", false, "version"},
      {R"({"status":"prepared"})", false, "struct variant Message::Prepared"},
      {R"({"status":"prepared","version":1})", false, "struct variant Message::Prepared"},
      {R"({"status":"progress","percent":256})", false, "struct variant Message::Progress"},
      {R"({"status":"progress","percent":-1})", false, "struct variant Message::Progress"},
      {R"({"status":"progress","percent":5.0})", false, "struct variant Message::Progress"},
      {R"({"status":"progress","percent":"5"})", false, "struct variant Message::Progress"},
      {R"({"status":"done"})", false, "unknown variant"},
      {R"({"status":7})", false, "variant identifier"},
      {R"(["up_to_date"])", false, "internally tagged enum Message"},
      {R"({"percent":5})", false, "status"},
      {"{\"status\":\"up_to_date\"} x", false, ""},
  };
  for (const Case& c : cases) {
    auto result = parse_message(c.text);
    EXPECT_EQ(result.has_value(), c.ok) << c.text;
    if (!result) {
      EXPECT_NE(result.error().find(c.mentions), std::string::npos) << c.text << " -> " << result.error();
    }
  }
  // Here percent comes before status, so the reader has to keep a field whose variant it does not
  // know yet.
  auto progress = parse_message(R"({"percent":42,"status":"progress"})");
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<Message::Progress>(progress->value).percent, 42);
}

}  // namespace
}  // namespace mirval
