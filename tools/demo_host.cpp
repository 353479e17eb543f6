// The demo web host: generates the demo client and serves it over HTTPS on a loopback port,
// as the service's web host serves the real one: "/client/manifest.xml",
// "/client/files/servers.xml" and every client file's transport under "/client/files/".
//
//   demo_host generate <site folder> <client folder> [<server profile>] [--game <program>]
//       writes the site and, as installed for the profile ("1" by default), the client;
//       with --game, that program is the client's "system/l2.exe"
//   Every site also serves the launcher's update feed "/launcher-updates/latest.yml" when
//   its folder "launcher-updates" holds one.
//   demo_host generate-sized <site folder> <client folder> <MiB> <small files> <large files> [zstd]
//       the same for server "2" and a client of about that size (half in the large
//       files), random bytes, travelling zstd-compressed with "zstd", for whole-process
//       benchmarks
//   demo_host serve <site folder> <certificate chain> <private key> <port file> [--publish-after SECONDS]
//       serves the site on 127.0.0.1 until SIGINT or SIGTERM; writes the port it listens
//       on to the port file once it accepts connections. Serves the game-updates API and
//       its push channel too, and publishes one more article SECONDS (60 by default)
//       after the first client subscribes to the push channel

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/client_files/free_space.h"
#include "core/net/service_hosts.h"
#include "support/https_server/https_test_server.h"
#include "tools/demo_client/demo_client.h"
#include "tools/demo_feed.h"

namespace {

namespace fs = std::filesystem;
using namespace mirval;

int generate(const fs::path& site, const fs::path& client, std::string profile,
             const demo::ClientLayout& layout = demo::demo_layout(), std::optional<fs::path> game = std::nullopt) {
  demo::GenerateOptions options;
  options.client = fs::absolute(client);
  options.site = fs::absolute(site);
  options.profile = std::move(profile);
  if (game) options.game_program = fs::absolute(*game);
  const demo::GeneratedClient generated = demo::generate_client(layout, options);
  std::size_t compressed = 0;
  for (const FileEntry& entry : generated.files) compressed += entry.compression == Compression::Zstd;
  fmt::print("Демо-сервис: {} файлов клиента ({}), из них {} передаются сжатыми zstd ({} передаётся всего)\n",
             generated.files.size(), size_text(generated.client_bytes), compressed,
             size_text(generated.transport_bytes));
  fmt::print("Манифест: {}\nOverlay серверов: {}\nПапка клиента: {}\n", generated.manifest.string(),
             generated.overlay ? generated.overlay->string() : "-", options.client.string());
  return 0;
}

int serve(const fs::path& site, const fs::path& chain, const fs::path& key, const fs::path& port_file,
          std::chrono::milliseconds publish_after) {
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  test::HttpsTestServer::Options options;
  options.certificate_chain = chain;
  options.private_key = key;
  test::HttpsTestServer server(options);
  server.serve_folder(fs::absolute(site) / "client", "/client/");
  if (fs::is_directory(site / "launcher-updates")) {
    server.serve_folder(fs::absolute(site) / "launcher-updates", "/launcher-updates/");
  }
  demo::DemoFeed feed(server, publish_after);
  {
    const fs::path temporary = port_file.string() + ".tmp";
    std::ofstream out(temporary, std::ios::trunc);
    out << server.port() << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
    fs::rename(temporary, port_file);
  }
  fmt::print("Демо-хост {} слушает на 127.0.0.1:{}\n", net::service_web_host(), server.port());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  fmt::print("Демо-хост остановлен; запросов обслужено: {}\n", server.requests().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc >= 4 && argc <= 7) {
    std::vector<std::string_view> rest(argv + 4, argv + argc);
    std::optional<fs::path> game;
    if (rest.size() >= 2 && rest[rest.size() - 2] == "--game") {
      game = fs::path(rest.back());
      rest.resize(rest.size() - 2);
    }
    if (rest.size() <= 1) return generate(argv[2], argv[3], rest.empty() ? "1" : std::string(rest[0]), demo::demo_layout(), game);
  }
  if (command == "generate-sized" && (argc == 7 || argc == 8)) {
    const auto layout = demo::sized_layout(std::stoull(argv[4]) << 20, std::stoull(argv[5]), std::stoull(argv[6]),
                                           argc == 8 && std::string_view(argv[7]) == "zstd");
    return generate(argv[2], argv[3], "2", layout);
  }
  if (command == "serve" && (argc == 6 || (argc == 8 && std::string_view(argv[6]) == "--publish-after"))) {
    const auto publish_after = std::chrono::milliseconds(
        argc == 8 ? static_cast<std::int64_t>(std::stod(argv[7]) * 1000) : 60'000);
    return serve(argv[2], argv[3], argv[4], argv[5], publish_after);
  }
  std::fprintf(stderr,
               "usage: %s generate <site folder> <client folder> [<server profile>] [--game <program>]\n"
               "       %s generate-sized <site folder> <client folder> <MiB> <small files> <large files> [zstd]\n"
               "       %s serve <site folder> <certificate chain> <private key> <port file> [--publish-after SECONDS]\n",
               argv[0], argv[0], argv[0]);
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "demo_host: %s\n", error.what());
  return 1;
}
