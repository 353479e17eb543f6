#include "core/launch/game_start.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "core/launch/option_ini.h"
#include "core/launch/relaunch_pause.h"
#include "game_client_fixture.h"
#include "support/child_process.h"
#include "support/signal_state.h"
#include "support/windows_command_line.h"

namespace mirval::launch {
namespace {

using launch_test::GameClient;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Drops argv[0], the program's own path, so the rest compares directly with the request's args.
// The report must hold at least that one entry, since erasing from an empty vector is undefined.
Args recorded_args(const nlohmann::json& report) {
  Args args = report["argv"].get<Args>();
  args.erase(args.begin());
  return args;
}

class GameStart : public GameClient {};

TEST_F(GameStart, WithAnAccountPassesLoginPasswordAndServerInTheSystemFolder) {
  // Spaces, inner quotes and a final backslash are what a wrong quoting step would split or
  // swallow; the game must receive the password byte for byte.
  const std::string password = "pass with \"quotes\" and \\ back\\";
  auto request = build_game_args(client, "26", "Player", password);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->system_dir, system_dir);
  EXPECT_EQ(request->exe_path, exe);
  auto game = start_game(std::move(*request), Language::Russian);
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->kind, GameProcess::Kind::Spawned);
  // Waiting for the exit before reading matters: read_report only waits until the file exists, so
  // a game still running could be caught with its report half written.
  EXPECT_EQ(mirval::test::wait_within(game->process), 0);
  const auto report = read_report();
  EXPECT_EQ(report["argv"][0], exe.string());
  // The login arrives in lower case while the password is untouched, and server "26" selects
  // l2kamberproxy.ini.
  EXPECT_EQ(recorded_args(report), (Args{"account=player", "password=" + password, "-ini=l2kamberproxy.ini"}));
  // A process sees its working folder with links resolved, so the expected path is made canonical
  // too.
  EXPECT_EQ(report["cwd"], fs::canonical(system_dir).string());
  EXPECT_EQ(report["pid"], game_process_id(*game));
  // No Option.ini existed, so the start created one, with CRLF line ends; Russian is stored as
  // IsNative=True.
  EXPECT_EQ(test::read_file(system_dir / "Option.ini"), "[Control]\r\nIsNative=True\r\n");
}

TEST_F(GameStart, WithoutAnAccountPassesNoArguments) {
  test::write_file(system_dir / "Option.ini", "[Control]\nIsNative=True\n");
  auto request = resolve_client_paths(client);
  ASSERT_TRUE(request) << request.error();
  EXPECT_TRUE(request->args.empty());
  auto game = start_game(std::move(*request), Language::English);
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(mirval::test::wait_within(game->process), 0);
  const auto report = read_report();
  EXPECT_EQ(report["argv"].size(), 1u);
  EXPECT_EQ(report["cwd"], fs::canonical(system_dir).string());
  // In an existing file only the value changes: the LF line ends stay as they were.
  EXPECT_EQ(test::read_file(system_dir / "Option.ini"), "[Control]\nIsNative=False\n");
}

// The launcher ignores SIGPIPE and its threads may block signals; the game must start as
// from the desktop, with neither.
TEST_F(GameStart, TheGameFindsNoSignalIgnoredOrBlocked) {
  auto request = resolve_client_paths(client);
  ASSERT_TRUE(request) << request.error();
  // The result must outlive the block that holds the unusual signal state, so it is built inside
  // the block through an optional. The state is thus limited to the start itself and is gone
  // before the test waits and asserts.
  std::optional<std::expected<GameProcess, std::string>> started;
  {
    test::InheritableSignalState unusual;
    started.emplace(start_game(std::move(*request), Language::English));
  }
  auto& game = *started;
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(mirval::test::wait_within(game->process), 0);
  const auto report = read_report();
  EXPECT_EQ(report["ignored_signals"], nlohmann::json::array());
  EXPECT_EQ(report["blocked_signals"], nlohmann::json::array());
}

TEST_F(GameStart, LanguageFailureStopsTheStart) {
  // The explicit length of 8 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "bad" and the encoding error would not be provoked.
  test::write_file(system_dir / "Option.ini", std::string("bad\0byte", 8));
  auto game = start_game(*resolve_client_paths(client), Language::Russian);
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(),
            "Не удалось выставить язык в " + (system_dir / "Option.ini").string() + ": неподдерживаемая кодировка");
  // Gives a game started by mistake time to write its report, so that the missing file below means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(GameStart, SetClientLanguageResolvesTheClientFirst) {
  ASSERT_TRUE(set_client_language(client, Language::English));
  EXPECT_EQ(test::read_file(system_dir / "Option.ini"), "[Control]\r\nIsNative=False\r\n");
  auto missing = set_client_language(dir / "nowhere", Language::English);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Нет папки клиента: " + (dir / "nowhere").string());
}

// A game file without the right to run (as an older install left it) is named before any
// start; one that loses the right after that gives the system's text.
TEST_F(GameStart, ProgramThatCannotRunIsRefused) {
  // This request is resolved while the program is still runnable and used after the right is taken
  // away. It therefore passes the early check and fails only in the start itself, unlike the
  // second request below.
  auto request = resolve_client_paths(client);
  ASSERT_TRUE(request) << request.error();
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = resolve_client_paths(client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Файл игры не является исполняемым: " + exe.string());
  auto game = start_game(std::move(*request), Language::Russian);
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(), "Не удалось создать процесс: Permission denied (os error 13)");
}

TEST_F(GameStart, ClientPathFailures) {
  test::TempDir other;
  fs::create_directories(other / "c" / "system");
  fs::create_directories(other / "folder-exe" / "system" / kGameProgramName);
  fs::create_directories(other / "no-exe" / "system");
  test::write_file(other / "file-client", "x");
  fs::create_directory_symlink(client, other / "linked-client");
  fs::create_directories(other / "linked-system");
  fs::create_directory_symlink(system_dir, other / "linked-system" / "system");
  fs::create_directories(other / "linked-exe" / "system");
  fs::create_symlink(exe, other / "linked-exe" / "system" / kGameProgramName);
  const fs::path o = other.path();
  const std::string exe_name(kGameProgramName);
  // Each folder breaks one step of the resolution. The linked cases point at the valid client, its
  // system folder or its program, so they would succeed if links were followed; the refusal names
  // the link, not what it points to.
  const std::pair<fs::path, std::string> cases[] = {
      {o / "missing", "Нет папки клиента: " + (o / "missing").string()},
      {o / "file-client", "Нет папки клиента: " + (o / "file-client").string()},
      {o, "Нет папки system: " + (o / "system").string()},
      {o / "no-exe", "Исполняемый файл игры не найден: " + (o / "no-exe" / "system" / exe_name).string()},
      {o / "folder-exe", "l2.exe не является файлом: " + (o / "folder-exe" / "system" / exe_name).string()},
      {o / "linked-client", "Запрещён reparse point: " + (o / "linked-client").string()},
      {o / "linked-system", "Запрещён reparse point: " + (o / "linked-system" / "system").string()},
      {o / "linked-exe", "Запрещён reparse point: " + (o / "linked-exe" / "system" / exe_name).string()},
  };
  for (const auto& [folder, text] : cases) {
    auto request = resolve_client_paths(folder);
    ASSERT_FALSE(request) << folder;
    EXPECT_EQ(request.error(), text);
  }
}

TEST_F(GameStart, ArgumentRules) {
  struct Case {
    std::string server, login, password, result;
  };
  // The second row also has an unknown server, yet the missing password is reported, so empty
  // fields are checked first. Server numbers match exactly: " 2" and "02" are refused. Strings
  // with a zero byte need an explicit length, or they would be cut short at it.
  const Case cases[] = {
      {"2", "", "p", "Не указаны логин или пароль"},
      {"3", "a", "", "Не указаны логин или пароль"},
      {"2", std::string("a\0b", 3), "p", "Логин или пароль содержит недопустимый символ"},
      {"2", "a", std::string("p\0", 2), "Логин или пароль содержит недопустимый символ"},
      {"3", "a", "p", "Неизвестный сервер"},
      {" 2", "a", "p", "Неизвестный сервер"},
      {"02", "a", "p", "Неизвестный сервер"},
      {"2", "ИгрОк", "P w", "-ini=l2new.ini"},
      {"1", "a", "p", "-ini=l2newold.ini"},
      {"26", "a", "p", "-ini=l2kamberproxy.ini"},
  };
  for (const Case& c : cases) {
    auto request = build_game_args(client, c.server, c.login, c.password);
    if (c.result.starts_with("-ini=")) {
      ASSERT_TRUE(request) << request.error();
      // Lower-casing must work beyond ASCII: the Cyrillic login changes to small letters, while
      // its password "P w" keeps the capital. The other accepted logins are already in lower case.
      EXPECT_EQ(request->args, (Args{"account=" + (c.login == "ИгрОк" ? std::string("игрок") : c.login),
                                     "password=" + c.password, c.result}));
    } else {
      ASSERT_FALSE(request) << c.server << "/" << c.login;
      EXPECT_EQ(request.error(), c.result);
    }
  }
  // The server is checked before the client folder.
  EXPECT_EQ(build_game_args(dir / "missing", "3", "a", "p").error(), "Неизвестный сервер");
}

// The system's elevation request as a test controls it: it splits the parameter text the
// way Windows does and starts the stand-in game with the result, or gives a set answer.
class FakeElevator final : public platform::Elevator {
 public:
  enum class Answer { Start, Cancelled, Denied, NoHandle, NoProcessId, Crash };
  Answer answer = Answer::Start;
  // Any value other than zero makes initialize_thread fail with it.
  std::uint32_t init_failure = 0;

  int initialised = 0;
  int uninitialised = 0;
  int starts = 0;
  // Set by initialize_thread and compared in start, because both calls must come from the same
  // thread.
  std::thread::id thread;
  std::string parameters;

  std::uint32_t initialize_thread(std::string& error_text) override {
    // Failed calls are counted as well, so a test can tell a failed preparation from one that was
    // not tried.
    ++initialised;
    thread = std::this_thread::get_id();
    if (init_failure != 0) error_text = "Unspecified error";
    return init_failure;
  }
  void uninitialize_thread() override { ++uninitialised; }
  platform::ElevatedStart start(const fs::path& exe, std::string_view params, const fs::path& dir) override {
    ++starts;
    EXPECT_EQ(std::this_thread::get_id(), thread);
    parameters = params;
    platform::ElevatedStart result;
    switch (answer) {
      case Answer::Cancelled:
        result.error = platform::kElevationCancelled;
        result.error_text = "The operation was canceled by the user.";
        break;
      case Answer::Denied:
        result.error = 5;
        result.error_text = "Access is denied.";
        break;
      // Leaves the result as constructed: no error, but no process either.
      case Answer::NoHandle:
        break;
      case Answer::Start:
      case Answer::NoProcessId: {
        // The parameter text is split back into arguments and a real child is started with them,
        // so a quoting mistake by the caller shows up in the game's report.
        auto process = platform::spawn_process({exe, test::split_windows_command_line(params, false), dir});
        EXPECT_TRUE(process);
        // A fatal assertion cannot be used in a function that returns a value, so the failed case
        // leaves the switch by hand before the process is dereferenced.
        if (!process) break;
        // The id has to be read before the process is moved out below. An id of 0 stands for "not
        // known", and id_error then supplies the reason in the message.
        result.process_id = answer == Answer::Start ? process->id() : 0;
        result.id_error = platform::os_error(EACCES);
        result.process = std::move(*process);
        break;
      }
      case Answer::Crash:
        throw std::runtime_error("elevation failed fatally");
    }
    return result;
  }
};

class ElevatedStart : public GameClient {
 protected:
  // A system whose direct start answers "elevation required" (or `direct_error`).
  GameStartSystem system(int direct_error = platform::kErrorElevationRequired) {
    GameStartSystem s;
    // The lambda and the elevator pointer refer to this fixture, so the returned system must not
    // be used after the test ends.
    s.spawn = [this, direct_error](const platform::SpawnOptions&) -> platform::IoResult<platform::Process> {
      ++direct_starts;
      return std::unexpected(platform::os_error(direct_error));
    };
    s.elevator = &elevator;
    return s;
  }

  FakeElevator elevator;
  int direct_starts = 0;
};

TEST_F(ElevatedStart, ElevationRequiredLeadsToExactlyOneElevatedAttemptOnItsOwnThread) {
  const std::string password = "p \"w\" d\\\\";
  for (bool with_account : {true, false}) {
    SCOPED_TRACE(with_account);
    // read_report returns as soon as a report exists, so one left by the first round would be
    // taken for the second round's.
    fs::remove(report);
    direct_starts = elevator.starts = elevator.initialised = elevator.uninitialised = 0;
    auto request = with_account ? build_game_args(client, "2", "Player", password) : resolve_client_paths(client);
    ASSERT_TRUE(request);
    // Copied now because the request is moved into start_game, and the arguments are compared with
    // the report afterwards.
    const Args args = request->args;
    auto game = start_game(std::move(*request), Language::Russian, system());
    ASSERT_TRUE(game) << game.error();
    EXPECT_EQ(game->kind, GameProcess::Kind::Elevated);
    EXPECT_EQ(direct_starts, 1);
    EXPECT_EQ(elevator.starts, 1);
    EXPECT_EQ(elevator.initialised, 1);
    EXPECT_EQ(elevator.uninitialised, 1);
    EXPECT_NE(elevator.thread, std::this_thread::get_id());
    EXPECT_EQ(mirval::test::wait_within(game->process), 0);
    const auto report_json = read_report();
    EXPECT_EQ(recorded_args(report_json), args);
    EXPECT_EQ(report_json["cwd"], fs::canonical(system_dir).string());
    EXPECT_EQ(report_json["pid"], game_process_id(*game));
    // Without an account there are no arguments, and the parameter text must then be empty.
    EXPECT_EQ(elevator.parameters.empty(), !with_account);
  }
}

TEST_F(ElevatedStart, AnswersOfTheElevationRequest) {
  using A = FakeElevator::Answer;
  // None of these answers may lead to a second request: starts is 1 after each, whether the user
  // refused, the system failed or the call threw.
  const std::pair<A, std::string> cases[] = {
      {A::Cancelled, "Запуск отменён в запросе Windows"},
      {A::Denied, "Не удалось запустить игру с повышенными правами: Access is denied. (os error 5)"},
      {A::NoHandle, "Windows не вернула дескриптор процесса игры"},
      {A::NoProcessId, "Не удалось определить процесс игры: Permission denied (os error 13)"},
      {A::Crash, "Не удалось запросить права для игры"},
  };
  for (const auto& [answer, text] : cases) {
    elevator.answer = answer;
    elevator.starts = 0;
    auto game = start_game(*build_game_args(client, "1", "a", "p"), Language::Russian, system());
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error(), text);
    EXPECT_EQ(elevator.starts, 1);
    // These two totals run on over all the cases, so they stay equal only if each preparation is
    // undone, including when start throws.
    EXPECT_EQ(elevator.initialised, elevator.uninitialised);
  }
}

TEST_F(ElevatedStart, ObjectModelFailureAsksNothing) {
  elevator.init_failure = 0x80004005u;
  auto game = start_game(*resolve_client_paths(client), Language::Russian, system());
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(), "Не удалось подготовить запрос Windows: Unspecified error (0x80004005)");
  EXPECT_EQ(elevator.starts, 0);
  // A preparation that failed must not be undone, so the count stays at 0 here although
  // initialize_thread was called.
  EXPECT_EQ(elevator.uninitialised, 0);
}

TEST_F(ElevatedStart, OtherStartFailuresAreNotElevated) {
  // EACCES also denies the start, but it is not the "elevation required" answer, so the elevator
  // is not even prepared.
  auto game = start_game(*resolve_client_paths(client), Language::Russian, system(EACCES));
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(), "Не удалось создать процесс: Permission denied (os error 13)");
  EXPECT_EQ(elevator.initialised, 0);
}

TEST_F(ElevatedStart, ThisSystemHasNoElevation) {
  GameStartSystem s = system();
  s.elevator = &platform::system_elevator();
  auto game = start_game(*resolve_client_paths(client), Language::Russian, s);
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(),
            "Не удалось запустить игру с повышенными правами: elevation is not available on this system (os error 38)");
}

TEST(RelaunchPause, SecondsLeftAndWhichAccountIsPaused) {
  // The first and last accounts share login and server, to show which one is chosen; the second
  // differs from them only by server.
  const std::vector<LaunchAccount> accounts = {
      {"id-1", "player", "2"}, {"id-2", "player", "1"}, {"id-3", "other", "2"}, {"id-4", "player", "2"}};
  LaunchTimes times;
  // A fixed time in milliseconds keeps the table below independent of the real clock.
  const std::uint64_t start = 1'700'000'000'000;
  auto id = check_relaunch_cooldown(accounts, times, "  Player ", "2", start);
  ASSERT_TRUE(id);
  ASSERT_EQ(*id, "id-1");  // the first match in list order
  record_launch_time(times, **id, start);

  // The remaining part of the 15 seconds is rounded up: after 3,200 ms 11.8 s are left, given as
  // 12, and at 14,999 ms the answer is still 1. Zero comes only at the full 15,000 ms, so a
  // refusal never says "0 seconds".
  const std::pair<std::uint64_t, std::uint64_t> table[] = {
      {0, 15}, {3'200, 12}, {14'500, 1}, {14'999, 1}, {15'000, 0}, {60'000, 0}};
  for (auto [elapsed, secs] : table) {
    EXPECT_EQ(relaunch_cooldown_secs(times, "id-1", start + elapsed), secs) << elapsed;
    auto again = check_relaunch_cooldown(accounts, times, "player", "2", start + elapsed);
    if (secs == 0) {
      EXPECT_EQ(again.value_or(std::nullopt), "id-1");
    } else {
      EXPECT_EQ(again.error(), fmt::format("Повторный запуск через {} с", secs));
    }
  }
  // Five seconds before the recorded start the answer is the full 15, not 20, so a clock set back
  // cannot lengthen the pause.
  EXPECT_EQ(relaunch_cooldown_secs(times, "id-1", start - 5'000), 15u);  // clock went back
  EXPECT_EQ(relaunch_cooldown_secs(times, "id-3", start), 0u);           // never started
  // The pause belongs to the account id, not the login: the same player on server "1" may start 1
  // ms later.
  EXPECT_EQ(check_relaunch_cooldown(accounts, times, "player", "1", start + 1).value_or(std::nullopt), "id-2");
  EXPECT_EQ(check_relaunch_cooldown(accounts, times, "other", "2", start + 1).value_or(std::nullopt), "id-3");
  // An unknown account is allowed and yields no id. The fallback "x" makes an error differ from
  // that empty answer, which a nullopt fallback would hide.
  EXPECT_EQ(check_relaunch_cooldown(accounts, times, "nobody", "2", start + 1).value_or("x"), std::nullopt);
  record_launch_time(times, "id-1", start + 20'000);  // a later start replaces the time
  // Counted from the new time: 1,000 ms have passed since start + 20,000, which leaves 14.
  EXPECT_EQ(relaunch_cooldown_secs(times, "id-1", start + 21'000), 14u);
  const std::uint64_t now = unix_time_ms();
  // Also guards the unit: the same moment in seconds would be about a thousand times smaller and
  // fall below start.
  EXPECT_GT(now, start);
  EXPECT_LE(now, unix_time_ms());
}

}  // namespace
}  // namespace mirval::launch
