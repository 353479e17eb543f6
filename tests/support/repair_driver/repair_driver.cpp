// Runs one check job the way the launcher does and prints each of its messages as one JSON
// line on standard output, so that tests can watch a real job in a process of its own and
// kill it at any point.
//
//   repair_driver --root DIR --profile ID [--manifest FILE] [--overlay FILE] [--repair]
//                 [--install] [--full-verify] [--pause] [--kill-at POINT]
//                 --ca FILE [--route HOST:PORT:HOST:PORT]...
//
// Without --manifest the manifests are fetched. --pause starts the job paused, so that it
// holds the folder's lock until it is killed. --kill-at arms a kill point. LOCALAPPDATA
// comes from the environment. Exits 0 once the job has ended, 2 on bad arguments.

#include <cstdio>
#include <string_view>

#include "core/common/strict_json.h"
#include "core/repair/check_job.h"
#include "platform/kill_point.h"

using namespace mirval;

namespace {

Json event_json(const CheckEvent& event) {
  return std::visit(
      [](const auto& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CheckEvent::Log>) {
          return {{"kind", "Log"}, {"level", value.level}, {"text", value.text}};
        } else if constexpr (std::is_same_v<T, CheckEvent::Progress>) {
          return {{"kind", "Progress"}, {"percent", value.percent}, {"done", value.done}, {"total", value.total},
                  {"text", value.text}};
        } else if constexpr (std::is_same_v<T, CheckEvent::Finished>) {
          const CheckSummary& s = value.summary;
          return {{"kind", "Finished"},      {"cancelled", s.cancelled},
                  {"full_check", s.full_check}, {"fingerprint_matched", s.fingerprint_matched},
                  {"files_checked", s.files_checked}, {"files_needing_repair", s.files_needing_repair}};
        } else if constexpr (std::is_same_v<T, CheckEvent::Prepared>) {
          return {{"kind", "Prepared"}, {"count", value.count}, {"staging", value.staging.native()}};
        } else if constexpr (std::is_same_v<T, CheckEvent::Installed>) {
          return {{"kind", "Installed"}, {"count", value.count}};
        } else {
          return {{"kind", "Failed"}, {"text", value.text}};
        }
      },
      event.value);
}

}  // namespace

int main(int argc, char** argv) {
  CheckJobOptions options;
  options.pause = std::make_shared<std::atomic<bool>>(false);
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  net::HttpRouting routing;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--repair") {
      options.repair = true;
    } else if (arg == "--install") {
      options.install = true;
    } else if (arg == "--full-verify") {
      options.full_verify = true;
    } else if (arg == "--pause") {
      options.pause->store(true);
    } else if (has_value && arg == "--root") {
      options.root = argv[++i];
    } else if (has_value && arg == "--profile") {
      options.profile = argv[++i];
    } else if (has_value && arg == "--manifest") {
      options.manifest_path = argv[++i];
    } else if (has_value && arg == "--overlay") {
      options.overlay_path = argv[++i];
    } else if (has_value && arg == "--ca") {
      routing.extra_ca_file = argv[++i];
    } else if (has_value && arg == "--route") {
      routing.connect_to.emplace_back(argv[++i]);
    } else if (has_value && arg == "--kill-at") {
      platform::fault::arm_kill_point(argv[++i]);
    } else {
      std::fprintf(stderr, "repair_driver: unexpected argument %s\n", argv[i]);
      return 2;
    }
  }
  options.client_factory = [routing] { return net::build_blocking_http_client(routing); };

  CheckJobHandle job = spawn_check_job(std::move(options));
  while (auto event = job.events().receive()) {
    std::printf("%s\n", to_compact_json(event_json(*event)).c_str());
    std::fflush(stdout);
  }
  job.wait();
  return 0;
}
