#pragma once

// nginx serving a folder over HTTPS on a loopback port with the test server certificate,
// as a web host the launcher's authors did not write. Started in the foreground as one
// process with its own prefix and configuration; stopped and reaped by its id.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/net/http_client.h"
#include "support/temp_dir.h"

namespace mirval::test {

class NginxServer {
 public:
  // The nginx program, or an empty path when it is not installed.
  static std::filesystem::path program();

  // Serves `root` at "/". Throws std::runtime_error when nginx does not come up.
  explicit NginxServer(std::filesystem::path root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://svc.test" + path, routed to nginx by `routing()`.
  std::string url(std::string_view path) const;
  net::HttpRouting routing() const;

 private:
  bool start(const std::filesystem::path& root);

  TempDir prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mirval::test
