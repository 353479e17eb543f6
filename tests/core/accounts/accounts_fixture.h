#pragma once

// A fresh accounts folder and a private data-protection key folder for each test (every
// test runs in its own process, so the environment can be set freely), plus helpers that
// write and read the store's files as bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "core/accounts/account_files.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/secrets_protection.h"
#include "platform/kill_point.h"
#include "support/child_process.h"
#include "support/immutable_folder.h"
#include "support/temp_dir.h"

namespace mirval::accounts {

// Runs `step` in a forked child armed to die at the kill point `point`; true when it was
// killed there.
template <class Step>
bool killed_at(const std::string& point, Step step) {
  const pid_t child = ::fork();
  if (child == 0) {
    platform::fault::arm_kill_point(point);
    step();
    ::_exit(0);  // the point was never reached
  }
  int status = 0;
  if (child < 0 || !mirval::test::reap_within(child, status)) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

using mirval::test::set_immutable;

// Readable failure output for stores.
inline void PrintTo(const AccountsStore& store, std::ostream* out) {
  *out << "{accounts:";
  for (const StoredAccount& a : store.accounts) {
    *out << " [" << a.id << " " << a.login << " s" << a.server << " '" << a.comment << "' " << a.tab_id << " "
         << a.password << (a.favorite ? " fav" : "") << "]";
  }
  *out << " tabs:";
  for (const StoredTab& t : store.tabs) *out << " [" << t.id << " " << t.name << "]";
  *out << " binds:";
  for (const StoredBind& b : store.keybinds) *out << " [" << b.id << " " << b.combo << "]";
  *out << " default:" << store.default_server << " shortcuts:";
  for (const auto& [tab, ids] : store.shortcuts) {
    *out << " " << tab << "=";
    for (const std::string& id : ids) *out << id << ",";
  }
  *out << " times:" << store.launch_times.size() << "}";
}

}  // namespace mirval::accounts

namespace mirval::accounts::test {

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    folder_ = temp_ / "data" / "accounts";
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  std::filesystem::path list_path() const { return folder_ / kListFileName; }
  std::filesystem::path secrets_path() const { return folder_ / kSecretsFileName; }
  std::filesystem::path journal_path() const { return folder_ / kJournalFileName; }

  static std::string protect(std::string_view clear) {
    auto blob = protect_secrets(clear, ProtectDirection::Protect);
    EXPECT_TRUE(blob) << blob.error();
    return blob.value_or("");
  }
  static std::string unprotect(std::string_view blob) {
    auto clear = protect_secrets(blob, ProtectDirection::Unprotect);
    EXPECT_TRUE(clear) << clear.error();
    return clear.value_or("");
  }

  // Writes "accounts.json" and "secrets.bin" from their JSON texts.
  void write_pair(std::string_view list_json, std::string_view secrets_json) const {
    mirval::test::write_file(list_path(), list_json);
    mirval::test::write_file(secrets_path(), protect(secrets_json));
  }

  // The pair as the files hold it now, read back from disk.
  ListFile list_on_disk() const {
    auto list = parse_list_file(mirval::test::read_file(list_path()));
    EXPECT_TRUE(list) << list.error();
    return list.value_or(ListFile{});
  }
  SecretFile secrets_on_disk() const {
    auto secrets = parse_secret_file(unprotect(mirval::test::read_file(secrets_path())));
    EXPECT_TRUE(secrets) << secrets.error();
    return secrets.value_or(SecretFile{});
  }

  bool exists(std::string_view name) const { return std::filesystem::exists(folder_ / name); }

  mirval::test::TempDir temp_;
  std::filesystem::path folder_;
};

}  // namespace mirval::accounts::test
