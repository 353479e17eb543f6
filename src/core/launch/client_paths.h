#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirval::launch {

// Everything one game start needs. `args` may hold the account's password: never log,
// show or store them.
struct GameLaunchRequest {
  std::filesystem::path system_dir;  // the client's "system" folder: working folder, home of "Option.ini"
  std::filesystem::path exe_path;    // the game program inside it
  std::vector<std::string> args;     // empty without an account; "account=", "password=", "-ini=" with one
};

// The game program's file name, "l2.exe" as the manifests list it, on every system.
extern const std::string_view kGameProgramName;
// The game program without the right to run (this system's own check before the start).
inline constexpr std::string_view kGameNotExecutable = "Файл игры не является исполняемым: {}";
inline constexpr std::string_view kNoCredentials = "Не указаны логин или пароль";

// Checks the client folder, its "system" folder and the game program (links refused
// before anything else) and gives the request of a start without an account.
std::expected<GameLaunchRequest, std::string> resolve_client_paths(const std::filesystem::path& client_dir);

// The request of a start for an account on a server ("2", "1" or "26"): the login
// lower-cased, the password as stored and the server's ini file.
std::expected<GameLaunchRequest, std::string> build_game_args(const std::filesystem::path& client_dir,
                                                              std::string_view server_id, std::string_view login,
                                                              std::string_view password);

}  // namespace mirval::launch
