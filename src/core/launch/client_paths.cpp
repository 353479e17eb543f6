/*
 * Turns a client folder into a launch request and adds the account's arguments when there is one.
 * The path checks go from the outer folder inward and stop at the first failure, so a request that
 * is returned has passed them all. `build_game_args` tests its own inputs first, then relies on
 * those checks for the paths and only fills in the arguments.
 */
#include "core/launch/client_paths.h"

#include <fmt/format.h>

#include "core/client_files/game_program.h"
#include "core/common/unicode.h"
#include "core/launch/option_ini.h"
#include "platform/metadata.h"

namespace mirval::launch {

namespace fs = std::filesystem;

const std::string_view kGameProgramName = kGameProgramFile;

namespace {

// An empty result means an unknown server, which `build_game_args` turns into an error. The match
// is exact: "26" gives the third file, "026" gives nothing.
std::string_view ini_argument(std::string_view server_id) {
  if (server_id == "2") return "-ini=l2new.ini";
  if (server_id == "1") return "-ini=l2newold.ini";
  if (server_id == "26") return "-ini=l2kamberproxy.ini";
  return {};
}

}  // namespace

std::expected<GameLaunchRequest, std::string> resolve_client_paths(const fs::path& client_dir) {
  // At each level the link test comes before the metadata, so a link is refused as such, whatever
  // it leads to.
  if (auto guard = ensure_no_reparse_point(client_dir); !guard) return std::unexpected(guard.error());
  if (auto meta = platform::metadata(client_dir); !meta || !meta->is_dir()) {
    return std::unexpected(fmt::format("Нет папки клиента: {}", client_dir.string()));
  }
  GameLaunchRequest request;
  request.system_dir = client_dir / kGameProgramFolder;
  if (auto guard = ensure_no_reparse_point(request.system_dir); !guard) return std::unexpected(guard.error());
  if (auto meta = platform::metadata(request.system_dir); !meta || !meta->is_dir()) {
    return std::unexpected(fmt::format("Нет папки system: {}", request.system_dir.string()));
  }
  request.exe_path = request.system_dir / kGameProgramName;
  if (auto guard = ensure_no_reparse_point(request.exe_path); !guard) return std::unexpected(guard.error());
  auto meta = platform::metadata(request.exe_path);
  if (!meta) return std::unexpected(fmt::format("Исполняемый файл игры не найден: {}", request.exe_path.string()));
  if (meta->is_dir()) {
    return std::unexpected(fmt::format("l2.exe не является файлом: {}", request.exe_path.string()));
  }
  // The installer creates it runnable; one written by an older install may lack the right,
  // and the start names the file rather than the bare "Permission denied".
  if (!platform::permits_running(*meta)) {
    return std::unexpected(fmt::format(fmt::runtime(kGameNotExecutable), request.exe_path.string()));
  }
  return request;
}

std::expected<GameLaunchRequest, std::string> build_game_args(const fs::path& client_dir, std::string_view server_id,
                                                              std::string_view login, std::string_view password) {
  if (login.empty() || password.empty()) return std::unexpected(std::string(kNoCredentials));
  // Program arguments end at a zero byte, so one inside the login or password would cut off the
  // rest; a `string_view` can carry it this far.
  if (login.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return std::unexpected("Логин или пароль содержит недопустимый символ");
  }
  const std::string_view ini = ini_argument(server_id);
  if (ini.empty()) return std::unexpected("Неизвестный сервер");
  auto request = resolve_client_paths(client_dir);
  if (!request) return request;
  // Login "Player" and password "Ab1" on server "2" give "account=player", "password=Ab1" and
  // "-ini=l2new.ini".
  request->args = {"account=" + to_lower(login), "password=" + std::string(password), std::string(ini)};
  return request;
}

}  // namespace mirval::launch
