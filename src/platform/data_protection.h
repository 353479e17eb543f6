#pragma once

// Per-user data protection: the stand-in for CryptProtectData / CryptUnprotectData in user
// scope. A blob made here can be opened again only by the same user: it is sealed with
// AES-256-GCM under a random key that is created on first use and kept in a file that only
// its owner may read, in a per-user folder outside the launcher's data folder. Any changed
// byte, or a blob sealed under another user's key, fails to open.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace mirval::platform {

// The folder of the per-user key: "mirval-data-protection" under $XDG_CONFIG_HOME when it
// is set to an absolute path, otherwise under $HOME/.config (the account database's home
// folder when HOME is unset or relative), as platform/user_folders.h finds it.
IoResult<std::filesystem::path> default_protection_key_folder();

// Seals `data` for the current user; two calls on the same data give different blobs.
IoResult<std::string> protect_data(std::string_view data);
// Opens a blob made by `protect_data` for the current user. Opening never creates a key: a
// missing or damaged key file fails as a blob this user cannot open. Sealing replaces a
// damaged key file (kept aside as "user.key.bad-{ns}") with a fresh key.
IoResult<std::string> unprotect_data(std::string_view blob);

// The same with the key kept in `key_folder` (created when missing).
IoResult<std::string> protect_data(std::string_view data, const std::filesystem::path& key_folder);
IoResult<std::string> unprotect_data(std::string_view blob, const std::filesystem::path& key_folder);

// Whether a failure of `unprotect_data` lies in the blob itself: it is damaged, or it was
// sealed under a key this user does not hold (another user's, or one that was lost). A
// failure to reach or create the key is not such a failure: it may pass.
bool blob_cannot_be_opened(const IoError& error);

// The text of a protection failure in the system's form: its message and, in parentheses,
// its code as a Win32-style result code ("0x" and eight upper-case hexadecimal digits).
std::string protection_error_text(const IoError& error);

}  // namespace mirval::platform
