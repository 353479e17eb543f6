// The previous run's result file as the launcher reads it at its start.
#include <gtest/gtest.h>

#include "app/self_update/self_update_fixture.h"
#include "app/self_update/self_update_result.h"

namespace mirval::app {
namespace {

namespace fs = std::filesystem;

TEST(PreviousResult, NoticesByContent) {
  test::SelfUpdateInstall install;
  const std::string error_head = R"({"status":"error","message":")";
  const auto sized_error = [&](std::size_t size) {
    return error_head + std::string(size - error_head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    bool handed_over;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, std::nullopt},
      {"4096 bytes", sized_error(4096), false,
       "Предыдущее самообновление завершилось ошибкой: " + std::string(4096 - error_head.size() - 2, 'x')},
      {"4097 bytes", sized_error(4097), false, std::nullopt},
      {"not JSON", "not json", false, std::nullopt},
      {"another key", R"({"status":"error","message":"m","x":1})", false, std::nullopt},
      {"up to date", R"({"status":"up_to_date"})", false, std::nullopt},
      {"progress", R"({"status":"progress","percent":4})", false, std::nullopt},
      {"prepared", R"({"status":"prepared","version":"0.1.6"})", false, std::nullopt},
      {"error", R"({"status":"error","message":"candidate rejected; previous launcher restored: timeout"})", false,
       "Предыдущее самообновление завершилось ошибкой: candidate rejected; previous launcher restored: timeout"},
      {"completed with another version", R"({"status":"completed","version":"0.1.4"})", false,
       "Лаунчер обновлён до 0.1.4"},
      {"completed with the own version", R"({"status":"completed","version":"0.1.5"})", false, std::nullopt},
      {"a start with a hand-over", R"({"status":"error","message":"earlier"})", true, std::nullopt},
      {"a start with a hand-over, completed", R"({"status":"completed","version":"0.1.4"})", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install.result_file());
    if (c.content) test::write_file(install.result_file(), *c.content);
    EXPECT_EQ(read_self_update_result("0.1.5", c.handed_over), c.notice);
    if (c.content) {
      EXPECT_EQ(test::read_file(install.result_file()), *c.content) << "the file was changed";
    }
  }
  // A folder in the file's place, and no data folder at all.
  fs::remove_all(install.result_file());
  fs::create_directories(install.result_file());
  EXPECT_EQ(read_self_update_result("0.1.5", false), std::nullopt);
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  EXPECT_EQ(read_self_update_result("0.1.5", false), std::nullopt);
  EXPECT_EQ(self_update_result_path().error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace mirval::app
