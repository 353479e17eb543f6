/*
 * Starts the game program directly and falls back to a start with raised rights when the system
 * answers that it needs them. `start_game` writes the language into the options first, so a
 * failure there stops the start. The raised start runs on a thread of its own that the caller
 * waits for. Both ways end in a `GameProcess` whose kind tells where its process id is found.
 */
#include "core/launch/game_start.h"

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/launch/option_ini.h"

namespace mirval::launch {

std::expected<void, std::string> set_client_language(const std::filesystem::path& client_dir, Language language) {
  auto request = resolve_client_paths(client_dir);
  if (!request) return std::unexpected(request.error());
  return set_option_ini_language(request->system_dir, language);
}

std::expected<GameProcess, std::string> start_game(GameLaunchRequest request, Language language,
                                                   const GameStartSystem& system) {
  if (auto language_set = set_option_ini_language(request.system_dir, language); !language_set) {
    return std::unexpected(language_set.error());
  }
  return spawn_game(std::move(request), system);
}

std::expected<GameProcess, std::string> spawn_game(GameLaunchRequest request, const GameStartSystem& system) {
  // The arguments go to the program as a vector; on Windows `windows_command_line` forms
  // the command line from them.
  auto process = system.spawn(platform::SpawnOptions{request.exe_path, request.args, request.system_dir});
  if (process) return GameProcess{GameProcess::Kind::Spawned, std::move(*process), 0};
  // Only this error leads to the elevated start. The request is still whole here because the spawn
  // was given its fields without moving them; `system.elevator` has to be set on this path.
  if (process.error().code == platform::kErrorElevationRequired) {
    return elevate_game_start(std::move(request), *system.elevator);
  }
  return std::unexpected(fmt::format("Не удалось создать процесс: {}", platform::io_error_text(process.error())));
}

std::expected<GameProcess, std::string> elevate_game_start(GameLaunchRequest request, platform::Elevator& elevator) {
  // Begins as a failure, so a success can only come from the thread.
  std::expected<GameProcess, std::string> result = std::unexpected(std::string("Не удалось запросить права для игры"));
  try {
    // The thread owns the request; it is dropped there when the thread's body ends.
    std::thread thread([&result, &elevator, owned = std::move(request)] {
      // An exception leaving a thread's function would end the whole process, so everything is
      // caught here and becomes an error text.
      try {
        result = start_game_elevated(owned, elevator);
      } catch (...) {
        result = std::unexpected(std::string("Не удалось запросить права для игры"));
      }
    });
    // The lambda holds references to `result` and `elevator`, so the thread has to finish before
    // `result` is read or goes out of scope.
    thread.join();
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("Не удалось запросить права для игры: {}",
                                       platform::io_error_text(platform::os_error(error.code().value()))));
  }
  return result;
}

std::expected<GameProcess, std::string> start_game_elevated(const GameLaunchRequest& request,
                                                            platform::Elevator& elevator) {
  // With an account this string is built from arguments that include the password, so it stays out
  // of the error texts below.
  const std::string parameters = platform::elevated_parameters(request.args);
  std::string init_text;
  // A failure returns before the guard below exists, so the uninitialization runs only after a
  // successful initialization.
  if (const std::uint32_t code = elevator.initialize_thread(init_text); code != 0) {
    return std::unexpected(fmt::format("Не удалось подготовить запрос Windows: {} (0x{:08X})", init_text, code));
  }
  platform::ElevatedStart started;
  {
    // The object model is released right after the request, also when the request fails
    // fatally.
    struct Uninitialize {
      platform::Elevator& elevator;
      ~Uninitialize() { elevator.uninitialize_thread(); }
    } uninitialize{elevator};
    started = elevator.start(request.exe_path, parameters, request.system_dir);
  }
  if (started.error == platform::kElevationCancelled) return std::unexpected("Запуск отменён в запросе Windows");
  if (started.error != 0) {
    return std::unexpected(fmt::format("Не удалось запустить игру с повышенными правами: {} (os error {})",
                                       started.error_text, started.error));
  }
  // A zero error is not enough: the handle and then the id are tested too, so an elevated
  // `GameProcess` made here starts with a valid handle and a non-zero id.
  if (!started.process || !started.process->is_valid()) {
    return std::unexpected("Windows не вернула дескриптор процесса игры");
  }
  if (started.process_id == 0) {
    return std::unexpected(
        fmt::format("Не удалось определить процесс игры: {}", platform::io_error_text(started.id_error)));
  }
  return GameProcess{GameProcess::Kind::Elevated, std::move(*started.process), started.process_id};
}

platform::IoResult<bool> try_wait_game(GameProcess& process) { return process.process.try_wait(); }

std::uint32_t game_process_id(const GameProcess& process) {
  // A spawned game has 0 in `elevated_id`, so its id comes from the process object.
  return process.kind == GameProcess::Kind::Elevated ? process.elevated_id : process.process.id();
}

}  // namespace mirval::launch
