#pragma once

// An in-process stand-in for the HTTPS client, used until the updater is wired to the
// real client: each URL answers with a scripted head and body, delivered in chunks of a
// chosen size, and every request is recorded.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "updater/http_client.h"

namespace mirval::test {

struct LocalAnswer {
  updater::HttpResponseHead head{200, std::nullopt, std::nullopt};
  std::string body;
  std::size_t chunk = 1 << 20;  // the most one read delivers
};

struct LocalRequest {
  std::string url;
  std::vector<updater::HttpHeader> headers;
};

class LocalHttp {
 public:
  std::map<std::string, LocalAnswer> answers;
  std::vector<LocalRequest> requests;

  updater::HttpClientFactory factory() {
    return [this]() -> updater::UpdaterResult<std::unique_ptr<updater::HttpClient>> {
      return std::make_unique<Client>(*this);
    };
  }

 private:
  class Response : public updater::HttpResponse {
   public:
    explicit Response(const LocalAnswer& answer) : answer_(answer) {}
    const updater::HttpResponseHead& head() const override { return answer_.head; }
    platform::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
      std::size_t n = std::min({buffer.size(), answer_.chunk, answer_.body.size() - offset_});
      std::memcpy(buffer.data(), answer_.body.data() + offset_, n);
      offset_ += n;
      return n;
    }

   private:
    LocalAnswer answer_;
    std::size_t offset_ = 0;
  };
  class Client : public updater::HttpClient {
   public:
    explicit Client(LocalHttp& owner) : owner_(owner) {}
    updater::UpdaterResult<std::unique_ptr<updater::HttpResponse>> get(
        std::string_view url, std::span<const updater::HttpHeader> headers) override {
      owner_.requests.push_back({std::string(url), {headers.begin(), headers.end()}});
      auto it = owner_.answers.find(std::string(url));
      if (it == owner_.answers.end()) return updater::fail("error sending request: connection refused");
      return std::make_unique<Response>(it->second);
    }

   private:
    LocalHttp& owner_;
  };
};

}  // namespace mirval::test
