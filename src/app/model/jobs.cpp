/*
 * Connects the launcher's job interfaces to the core: both classes pass their calls on to
 * `spawn_check_job` and the `launch` functions, and hand back the outcome unchanged.
 */
#include "app/model/jobs.h"

namespace mirval::app {
namespace {

class SystemCheckJobs final : public CheckJobStarter {
 public:
  explicit SystemCheckJobs(net::HttpClientFactory client_factory) : client_factory_(std::move(client_factory)) {}

  CheckJobHandle start(CheckJobOptions options) override {
    // A factory already in the options wins. The stored one is copied, not moved, so that it is
    // still there for the next start.
    if (!options.client_factory) options.client_factory = client_factory_;
    return spawn_check_job(std::move(options));
  }

 private:
  net::HttpClientFactory client_factory_;
};

class SystemGameStarter final : public GameStarter {
 public:
  std::expected<void, std::string> set_client_language(const std::filesystem::path& client_dir,
                                                       launch::Language language) override {
    // The `launch::` is needed: the bare name would find this method and call it again.
    return launch::set_client_language(client_dir, language);
  }
  std::expected<launch::GameProcess, std::string> start_game(launch::GameLaunchRequest request,
                                                             launch::Language language) override {
    return launch::start_game(std::move(request), language);
  }
};

}  // namespace

std::shared_ptr<CheckJobStarter> system_check_jobs(net::HttpClientFactory client_factory) {
  return std::make_shared<SystemCheckJobs>(std::move(client_factory));
}
std::shared_ptr<GameStarter> system_game_starter() { return std::make_shared<SystemGameStarter>(); }

}  // namespace mirval::app
