#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/launch/client_paths.h"
#include "support/temp_dir.h"

namespace mirval::launch_test {

namespace fs = std::filesystem;

// A temporary client folder with the stand-in game installed as its game program; the
// game writes what it was started with to `report`.
class GameClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(system_dir);
    fs::copy_file(MIRVAL_FAKE_GAME_PATH, exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ::setenv("FAKE_GAME_REPORT", report.c_str(), 1);
  }

  // What the game recorded; waits for it up to 30 s.
  nlohmann::json read_report() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nlohmann::json::parse(test::read_file(report));
  }

  test::TempDir dir;
  fs::path client = dir / "client";
  fs::path system_dir = client / "system";
  fs::path exe = system_dir / launch::kGameProgramName;
  fs::path report = dir / "report.json";
};

}  // namespace mirval::launch_test
