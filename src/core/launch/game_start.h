#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/launch/client_paths.h"
#include "core/launch/language.h"
#include "platform/elevation.h"
#include "platform/process.h"

namespace mirval::launch {

// A started game. Dropping it closes its handle and leaves the game running.
struct GameProcess {
  enum class Kind { Spawned, Elevated };
  Kind kind = Kind::Spawned;
  platform::Process process;
  std::uint32_t elevated_id = 0;  // the id read right after an elevated start
};

// The system facilities a game start uses; tests replace them to provoke the answers
// that only Windows gives (elevation required, a declined prompt).
struct GameStartSystem {
  std::function<platform::IoResult<platform::Process>(const platform::SpawnOptions&)> spawn =
      platform::spawn_process;
  platform::Elevator* elevator = &platform::system_elevator();
};

// Sets the client's language key for the client in `client_dir`.
std::expected<void, std::string> set_client_language(const std::filesystem::path& client_dir, Language language);

// Sets the client's language, then starts the game; a language failure stops the start.
std::expected<GameProcess, std::string> start_game(GameLaunchRequest request, Language language,
                                                   const GameStartSystem& system = {});

// Starts the game in its "system" folder; when the system answers that the program needs
// elevation, asks for it once.
std::expected<GameProcess, std::string> spawn_game(GameLaunchRequest request, const GameStartSystem& system = {});

// The elevated start on a thread of its own, which owns its object-model initialisation.
std::expected<GameProcess, std::string> elevate_game_start(GameLaunchRequest request, platform::Elevator& elevator);
std::expected<GameProcess, std::string> start_game_elevated(const GameLaunchRequest& request,
                                                            platform::Elevator& elevator);

// True while the game runs; never blocks.
platform::IoResult<bool> try_wait_game(GameProcess& process);
std::uint32_t game_process_id(const GameProcess& process);

}  // namespace mirval::launch
