#include "platform/data_protection.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/core_dump.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/metadata.h"
#include "platform/user_folders.h"

namespace mirval::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyFileName = "user.key";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Names the format; authenticated along with the content.
constexpr std::string_view kHeader = "MDP1";

using Key = std::array<unsigned char, kKeySize>;

// The key never outlives its use in memory.
struct KeyGuard {
  Key key{};
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

IoError invalid_blob() { return IoError{ErrorKind::InvalidData, EBADMSG, "The data is invalid."}; }

IoError crypto_failure() { return IoError{ErrorKind::Other, EIO, "The cryptographic operation failed."}; }

IoResult<void> fill_random(unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(data, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

bool private_to_user(const Metadata& meta) { return meta.owner == ::geteuid() && (meta.mode & 077) == 0; }

IoError not_private(const fs::path& path) {
  return IoError{ErrorKind::Other, EPERM,
                 fmt::format("{} должен принадлежать текущему пользователю и быть доступен только ему", path.string())};
}

IoError linked_elsewhere(const fs::path& path) {
  return IoError{ErrorKind::Other, EPERM,
                 fmt::format("Папка ключа {} — ссылка не на личную папку текущего пользователя", path.string())};
}

// The key folder, created owner-only when missing; an existing one must be private.
IoResult<void> prepare_key_folder(const fs::path& folder) {
  auto meta = symlink_metadata(folder);
  if (!meta && meta.error().kind == ErrorKind::NotFound) {
    if (folder.has_parent_path()) {
      if (auto parents = create_dirs(folder.parent_path()); !parents) return parents;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    meta = symlink_metadata(folder);
  }
  if (!meta) return std::unexpected(meta.error());
  if (meta->is_reparse_point()) {
    // Reached through a link (as dotfiles kept by links are): used as the folder it leads to
    // when that is the user's own private folder; a link anywhere else is refused.
    auto target = metadata(folder);
    if (target && target->is_dir() && private_to_user(*target)) return {};
    return std::unexpected(linked_elsewhere(folder));
  }
  if (meta->is_dir() && meta->owner == ::geteuid() && (meta->mode & 077) != 0) {
    // The user's own folder with a mode too loose (a home folder restored from a copy):
    // made private again rather than refused for good.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(last_os_error());
    meta = symlink_metadata(folder);
    if (!meta) return std::unexpected(meta.error());
  }
  if (!meta->is_dir() || !private_to_user(*meta)) return std::unexpected(not_private(folder));
  return {};
}

IoError not_a_key(const fs::path& path) {
  return IoError{ErrorKind::InvalidData, EBADMSG, fmt::format("{} is not a key", path.string())};
}

bool is_damaged_key(const IoError& error, const fs::path& path) {
  const IoError damaged = not_a_key(path);
  return error.kind == damaged.kind && error.code == damaged.code && error.message == damaged.message;
}

// Reads the key; NotFound when there is none yet. Anything but a regular file in its place
// (a folder, a link, a device) is a damaged key; the user's own key file with a mode too
// loose (restored from a copy) is made private again and used, as it is still the user's key.
IoResult<void> read_key(const fs::path& path, Key& key) {
  auto entry = symlink_metadata(path);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->is_file()) return std::unexpected(not_a_key(path));
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  auto meta = file->metadata();
  if (!meta) return std::unexpected(meta.error());
  if (!meta->is_file()) return std::unexpected(not_a_key(path));
  if (meta->owner == ::geteuid() && (meta->mode & 077) != 0) {
    if (::fchmod(file->fd(), 0600) != 0) return std::unexpected(last_os_error());
    meta = file->metadata();
    if (!meta) return std::unexpected(meta.error());
  }
  if (!private_to_user(*meta)) return std::unexpected(not_private(path));
  if (meta->size != kKeySize) return std::unexpected(not_a_key(path));
  auto n = file->read_full(std::as_writable_bytes(std::span(key)));
  if (!n) return std::unexpected(n.error());
  if (*n != kKeySize) return std::unexpected(not_a_key(path));
  return {};
}

// Writes a fresh key under a private temporary name and moves it into place only when no
// key exists, so that two processes creating the key at once end up sharing one.
IoResult<void> create_key(const fs::path& folder, const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temporary = folder / fmt::format("{}.tmp-{}-{}", kKeyFileName, ::getpid(), counter.fetch_add(1));
  KeyGuard fresh;
  if (auto random = fill_random(fresh.key.data(), fresh.key.size()); !random) return random;
  OpenOptions options;
  options.read = false;
  options.write = true;
  options.create_new = true;
  options.mode = 0600;
  auto file = File::open(temporary, options);
  if (!file) return std::unexpected(file.error());
  auto written = file->write_all(std::as_bytes(std::span(fresh.key)));
  if (written) written = file->flush();
  if (written) written = file->close();
  if (written) written = move_no_replace(temporary, path);
  if (!written) {
    (void)remove_file(temporary);
    if (written.error().code == EEXIST) return {};  // another process was first
    return written;
  }
  return {};
}

IoResult<void> load_or_create_key(const fs::path& folder, Key& key) {
  if (auto ready = prepare_key_folder(folder); !ready) return ready;
  const fs::path path = folder / kKeyFileName;
  auto loaded = read_key(path, key);
  if (loaded) return loaded;
  if (is_damaged_key(loaded.error(), path)) {
    // A damaged key opens nothing, as a lost one: it is kept aside, and the save that needs a
    // key makes a fresh one instead of failing for good.
    const std::int64_t now = now_unix_ns();
    const fs::path aside = folder / fmt::format("{}.bad-{}", kKeyFileName, now > 0 ? now : 0);
    if (auto moved = move_no_replace(path, aside); !moved && moved.error().kind != ErrorKind::NotFound) return moved;
  } else if (loaded.error().kind != ErrorKind::NotFound) {
    return loaded;
  }
  if (auto created = create_key(folder, path); !created) return created;
  return read_key(path, key);
}

// Opening never creates a key: a blob meeting no key (another session's folder, a key that
// was lost) cannot be opened by this user now, and a key made here would only seal the
// next save under a key the blob's owner never held.
IoResult<void> load_existing_key(const fs::path& folder, Key& key) {
  auto meta = symlink_metadata(folder);
  if (!meta && meta.error().kind == ErrorKind::NotFound) return std::unexpected(invalid_blob());
  if (auto ready = prepare_key_folder(folder); !ready) return ready;
  const fs::path path = folder / kKeyFileName;
  auto loaded = read_key(path, key);
  if (!loaded && (loaded.error().kind == ErrorKind::NotFound || is_damaged_key(loaded.error(), path))) {
    return std::unexpected(invalid_blob());
  }
  return loaded;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

IoResult<std::string> seal(const Key& key, std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX) - 64) return std::unexpected(os_error(EFBIG));
  std::string blob(kHeader.size() + kNonceSize + data.size() + kTagSize, '\0');
  std::memcpy(blob.data(), kHeader.data(), kHeader.size());
  unsigned char* nonce = bytes_of(blob) + kHeader.size();
  if (auto random = fill_random(nonce, kNonceSize); !random) return std::unexpected(random.error());
  unsigned char* out = nonce + kNonceSize;

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(kHeader), static_cast<int>(kHeader.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &length, bytes_of(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + data.size()) != 1) {
    return std::unexpected(crypto_failure());
  }
  return blob;
}

IoResult<std::string> open_sealed(const Key& key, std::string_view blob) {
  if (blob.size() < kHeader.size() + kNonceSize + kTagSize || !blob.starts_with(kHeader) ||
      blob.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(invalid_blob());
  }
  const unsigned char* nonce = bytes_of(blob) + kHeader.size();
  const unsigned char* sealed = nonce + kNonceSize;
  const std::size_t sealed_size = blob.size() - kHeader.size() - kNonceSize - kTagSize;
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string data(sealed_size, '\0');

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(kHeader), static_cast<int>(kHeader.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes_of(data), &length, sealed, static_cast<int>(sealed_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    OPENSSL_cleanse(data.data(), data.size());
    return std::unexpected(crypto_failure());
  }
  // The tag decides: a changed byte anywhere, or another key, fails here.
  if (EVP_DecryptFinal_ex(context.get(), bytes_of(data) + length, &final_length) != 1) {
    OPENSSL_cleanse(data.data(), data.size());
    return std::unexpected(invalid_blob());
  }
  return data;
}

}  // namespace

IoResult<fs::path> default_protection_key_folder() {
  auto config = base_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  return *config / "mirval-data-protection";
}

IoResult<std::string> protect_data(std::string_view data, const fs::path& key_folder) {
  keep_secrets_out_of_core_dumps();  // the data to seal is clear, and so is the key
  KeyGuard guard;
  if (auto key = load_or_create_key(key_folder, guard.key); !key) return std::unexpected(key.error());
  return seal(guard.key, data);
}

IoResult<std::string> unprotect_data(std::string_view blob, const fs::path& key_folder) {
  keep_secrets_out_of_core_dumps();
  KeyGuard guard;
  if (auto key = load_existing_key(key_folder, guard.key); !key) return std::unexpected(key.error());
  return open_sealed(guard.key, blob);
}

IoResult<std::string> protect_data(std::string_view data) {
  auto folder = default_protection_key_folder();
  if (!folder) return std::unexpected(folder.error());
  return protect_data(data, *folder);
}

IoResult<std::string> unprotect_data(std::string_view blob) {
  auto folder = default_protection_key_folder();
  if (!folder) return std::unexpected(folder.error());
  return unprotect_data(blob, *folder);
}

bool blob_cannot_be_opened(const IoError& error) {
  const IoError invalid = invalid_blob();
  return error.kind == invalid.kind && error.code == invalid.code && error.message == invalid.message;
}

std::string protection_error_text(const IoError& error) {
  std::string message = error.message;
  if (message.empty() && error.code != 0) {
    char buffer[256];
    message = strerror_r(error.code, buffer, sizeof buffer);
  }
  if (message.empty()) message = "Unspecified error";
  // HRESULT_FROM_WIN32 for a system error; E_FAIL for one without a number.
  const std::uint32_t code =
      error.code > 0 ? 0x80070000u | (static_cast<std::uint32_t>(error.code) & 0xFFFFu) : 0x80004005u;
  return fmt::format("{} (0x{:08X})", message, code);
}

}  // namespace mirval::platform
