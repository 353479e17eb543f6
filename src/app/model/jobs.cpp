#include "app/model/jobs.h"

namespace mirval::app {
namespace {

class SystemCheckJobs final : public CheckJobStarter {
 public:
  CheckJobHandle start(CheckJobOptions options) override { return spawn_check_job(std::move(options)); }
};

class SystemGameStarter final : public GameStarter {
 public:
  std::expected<void, std::string> set_client_language(const std::filesystem::path& client_dir,
                                                       launch::Language language) override {
    return launch::set_client_language(client_dir, language);
  }
  std::expected<launch::GameProcess, std::string> start_game(launch::GameLaunchRequest request,
                                                             launch::Language language) override {
    return launch::start_game(std::move(request), language);
  }
};

}  // namespace

std::shared_ptr<CheckJobStarter> system_check_jobs() { return std::make_shared<SystemCheckJobs>(); }
std::shared_ptr<GameStarter> system_game_starter() { return std::make_shared<SystemGameStarter>(); }

}  // namespace mirval::app
