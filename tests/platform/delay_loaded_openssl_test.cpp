// OpenSSL loaded on its first call, as the launcher has it: absent from the process until
// then, whole after it, the first call's arguments intact, and one load when threads race to
// be first. Each test runs in a process of its own.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/common/hex_digest.h"

namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, text.data(), text.size());
  EVP_DigestFinal_ex(context, digest.data(), &length);
  EVP_MD_CTX_free(context);
  std::string hex(2 * length, '\0');
  mirval::write_hex(std::span(digest.data(), length), hex);
  return hex;
}

constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DelayLoadedOpenssl, NothingIsLoadedBeforeTheFirstCallAndItsArgumentsArrive) {
  EXPECT_FALSE(mapped("libcrypto.so.3"));
  EXPECT_FALSE(mapped("libssl.so.3"));
  std::array<unsigned char, 64> bytes{};
  ASSERT_EQ(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), 1);
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }));
  EXPECT_TRUE(mapped("libcrypto.so.3"));
  EXPECT_TRUE(mapped("libssl.so.3"));
  EXPECT_EQ(sha256_hex("abc"), kAbcDigest);
}

TEST(DelayLoadedOpenssl, ThreadsRacingToTheFirstCallEachGetTheRightDigest) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> digests(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      digests[i] = sha256_hex("abc");
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& digest : digests) EXPECT_EQ(digest, kAbcDigest);
}

}  // namespace
