/*
 * Runs a real nginx as a child process: the constructor picks a free loopback port, writes a
 * configuration into the temporary prefix, spawns the program and probes the port until it
 * accepts. The port is released before nginx binds it, so another process can take it first;
 * start() then returns false and the constructor tries again with a new one. url() and routing()
 * lead a client to that process, and the destructor stops it through the pid that start() stored.
 */
#include "support/https_server/nginx_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/net/service_hosts.h"
#include "support/child_process.h"
#include "support/https_server/https_test_server.h"

extern char** environ;

namespace mirval::test {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back. The
// result is 0 when either call fails.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::filesystem::path NginxServer::program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

NginxServer::NginxServer(std::filesystem::path root) {
  // A port found free may be taken before nginx binds it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // False means the child exited before it accepted a connection; an exception from start() ends
    // the retries at once.
    if (start(root)) return;
  }
  throw std::runtime_error("nginx did not start; see " + (prefix_ / "error.log").string());
}

bool NginxServer::start(const std::filesystem::path& root) {
  port_ = free_loopback_port();
  std::filesystem::create_directories(prefix_ / "tmp");
  const std::filesystem::path config = prefix_ / "nginx.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // reads it. Without a daemon or master process, the spawned pid is the serving process itself.
  // Doubled braces are literal ones to fmt.
  std::ofstream(config) << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1} ssl;
    server_name {2};
    ssl_certificate {3};
    ssl_certificate_key {4};
    root {5};
  }}
}}
)",
                                       prefix_.path().string(), port_, test_service_host,
                                       TestCertificates::server_chain().string(), TestCertificates::server_key().string(),
                                       root.string());
  const std::string nginx = program().string();
  const std::string prefix = prefix_.path().string() + "/";
  const std::string config_text = config.string();
  const std::string error_log = (prefix_ / "error.log").string();
  // These pointers refer to the strings above, which must therefore live until posix_spawn
  // returns.
  std::vector<char*> argv = {const_cast<char*>(nginx.c_str()), const_cast<char*>("-p"), const_cast<char*>(prefix.c_str()),
                             const_cast<char*>("-c"), const_cast<char*>(config_text.c_str()), const_cast<char*>("-e"),
                             const_cast<char*>(error_log.c_str()), nullptr};
  if (nginx.empty() || ::posix_spawn(&pid_, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("nginx cannot be started");
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The exit is checked before the port, since another process holding the port would accept the
    // probe as well. waitpid has reaped the child here, so its id is forgotten and never signalled
    // later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("nginx did not open its port");
}

NginxServer::~NginxServer() {
  // Without this guard, kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    mirval::test::reap_within(pid_, status);
  }
}

std::string NginxServer::url(std::string_view path) const { return fmt::format("https://{}{}", test_service_host, path); }

net::HttpRouting NginxServer::routing() const {
  net::HttpRouting routing;
  for (std::string_view host : {net::service_web_host(), test_service_host}) {
    routing.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, port_));
  }
  routing.extra_ca_file = TestCertificates::ca_file();
  return routing;
}

}  // namespace mirval::test
