// Starts a fresh download plan for a client folder the way a repair run does (staging
// folder, plan record, download pool) so that tests can kill it part-way with SIGKILL.
//
//   resume_driver CLIENT_FOLDER FILES_JSON CA_FILE CONNECT_TO...
//
// FILES_JSON is a plan record whose "files" are downloaded; LOCALAPPDATA comes from the
// environment. Exits 0 once every file is staged, 1 on any failure.

#include <cstdio>

#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/download_pool.h"
#include "core/repair/downloads/staging.h"
#include "repair/downloads/event_drain.h"
#include "platform/file.h"

using namespace mirval;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: resume_driver CLIENT_FOLDER FILES_JSON CA_FILE CONNECT_TO...\n");
    return 2;
  }
  const std::filesystem::path client_folder = argv[1];
  auto text = platform::read_file_limited(argv[2], kPlanRecordLimit, "too large");
  if (!text) return 1;
  auto record = PlanRecord::from_json(*text);
  if (!record) return 1;
  net::HttpRouting routing;
  routing.extra_ca_file = argv[3];
  for (int i = 4; i < argc; ++i) routing.connect_to.emplace_back(argv[i]);

  auto staging = create_staging_dir();
  if (!staging) return 1;
  if (auto written = write_download_plan(client_folder, "1", *staging, record->files); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  auto client = net::build_blocking_http_client(routing);
  if (!client) return 1;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  test::EventDrain drain(std::move(receiver));
  PoolOutcome outcome;
  {
    DownloadPoolState state(record->files, *client, *staging, pause, cancel, sender);
    outcome = run_download_pool(state).outcome;
  }
  sender.close();
  drain.finish();
  return outcome == PoolOutcome::Completed ? 0 : 1;
}
