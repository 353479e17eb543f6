#include "app/self_update/self_update_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace mirval::test {

namespace fs = std::filesystem;

SelfUpdateInstall::SelfUpdateInstall(const fs::path& updater) {
  fs::create_directories(folder());
  fs::create_directories(local_app_data());
  fs::copy_file(updater, this->updater());
  write_file(launcher(), "launcher");
  ::setenv("LOCALAPPDATA", local_app_data().c_str(), 1);
  ::setenv("MIRVAL_FAKE_KEELHAUL_LOG", record().c_str(), 1);
}

void SelfUpdateInstall::script(const std::vector<std::string>& commands) const {
  std::string text;
  for (const std::string& command : commands) text += command + "\n";
  ::setenv("MIRVAL_FAKE_KEELHAUL_SCRIPT", text.c_str(), 1);
}

std::vector<std::string> SelfUpdateInstall::recorded() const {
  std::vector<std::string> entries;
  std::ifstream in(record());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("input ") || line.starts_with("eof ")) {
      // Drop the time: "input <ms> <bytes>" → "input <bytes>", "eof <ms>" → "eof".
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      line = line.substr(0, first) + (second == std::string::npos ? "" : line.substr(second));
    }
    entries.push_back(line);
  }
  return entries;
}

app::UpdaterCommand SelfUpdateInstall::command(const app::SelfUpdateSettings& settings) const {
  auto command = app::start_updater(settings, launcher());
  EXPECT_TRUE(command) << command.error();
  return command.value_or(app::UpdaterCommand{});
}

app::SelfUpdateSettings SelfUpdateInstall::defaults() {
  app::SelfUpdateSettings settings;
  settings.feed_url = "https://updates.test/launcher-updates/latest.yml";
  settings.public_key = "a2V5";
  settings.version = "0.1.5";
  return settings;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_exists(std::uint32_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

}  // namespace mirval::test
