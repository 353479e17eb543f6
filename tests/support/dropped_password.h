#pragma once

// Damage of one kind, made on real store files: an account's password gone from
// "secrets.bin", the other passwords kept as they were saved (with their times).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/accounts/account_files.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/secrets_protection.h"
#include "support/temp_dir.h"

namespace mirval::test {

inline void drop_password(const std::filesystem::path& store, const std::string& account_id) {
  const std::filesystem::path path = store / std::string(accounts::kSecretsFileName);
  auto clear = accounts::protect_secrets(read_file(path), accounts::ProtectDirection::Unprotect);
  ASSERT_TRUE(clear) << clear.error();
  auto secrets = accounts::parse_secret_file(*clear);
  ASSERT_TRUE(secrets) << secrets.error();
  std::erase_if(secrets->passwords, [&](const accounts::Secret& secret) { return secret.id == account_id; });
  auto text = accounts::write_secret_file(*secrets);
  ASSERT_TRUE(text) << text.error();
  auto blob = accounts::protect_secrets(*text, accounts::ProtectDirection::Protect);
  ASSERT_TRUE(blob) << blob.error();
  write_file(path, *blob);
}

}  // namespace mirval::test
