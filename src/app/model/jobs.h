#pragma once

// Starting the work the launcher hands to other threads: a check-and-repair job and a game
// start. The real ones are the defaults; tests script their own.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/launch/client_paths.h"
#include "core/launch/game_start.h"
#include "core/launch/language.h"
#include "core/repair/check_job.h"

namespace mirval::app {

class CheckJobStarter {
 public:
  virtual ~CheckJobStarter() = default;
  virtual CheckJobHandle start(CheckJobOptions options) = 0;
};

class GameStarter {
 public:
  virtual ~GameStarter() = default;
  virtual std::expected<void, std::string> set_client_language(const std::filesystem::path& client_dir,
                                                               launch::Language language) = 0;
  virtual std::expected<launch::GameProcess, std::string> start_game(launch::GameLaunchRequest request,
                                                                     launch::Language language) = 0;
};

// The real check job; `client_factory` builds its HTTPS client (the product's client when
// empty).
std::shared_ptr<CheckJobStarter> system_check_jobs(net::HttpClientFactory client_factory = {});
std::shared_ptr<GameStarter> system_game_starter();

}  // namespace mirval::app
