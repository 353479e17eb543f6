/*
 * Seals and opens data with a key kept in a folder, and checks what happens when the blob, the key
 * file or the folder is not as it should be. Each test has a temporary folder of its own, so the
 * first protect_data call there creates user.key, and later calls on the same folder share it.
 * Most tests name the key folder; the last leaves it out and steers the default through
 * environment variables.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace mirval::platform {
namespace {

namespace fs = std::filesystem;

class DataProtectionTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
  // Built from temp_, so it must stay declared after it. The folder is only named here, not
  // created, which lets the tests see which calls create it.
  fs::path keys_ = temp_ / "config" / "mirval-data-protection";
};

TEST_F(DataProtectionTest, RoundTripsAndTwoProtectionsDiffer) {
  const std::string data = "{\"version\":1,\"passwords\":[{\"id\":\"a\",\"password\":\"пароль\"}]}";
  auto first = protect_data(data, keys_);
  auto second = protect_data(data, keys_);
  ASSERT_TRUE(first && second);
  // The same data under the same key must give different blobs, so equal secrets cannot be
  // recognised by comparing them.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find("пароль"), std::string::npos);
  EXPECT_EQ(unprotect_data(*first, keys_).value_or(""), data);
  EXPECT_EQ(unprotect_data(*second, keys_).value_or(""), data);
  // The fallback "x" keeps a failure apart from a correct empty result: if either step fails, the
  // outcome is "x" and not "".
  EXPECT_EQ(unprotect_data(protect_data("", keys_).value_or("x"), keys_).value_or("x"), "");
}

TEST_F(DataProtectionTest, TheKeyIsPrivateToItsOwner) {
  ASSERT_TRUE(protect_data("x", keys_));
  struct stat folder {};
  struct stat key {};
  ASSERT_EQ(::stat(keys_.c_str(), &folder), 0);
  ASSERT_EQ(::stat((keys_ / "user.key").c_str(), &key), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone to
  // compare.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(key.st_uid, ::geteuid());
  EXPECT_EQ(key.st_size, 32);
}

TEST_F(DataProtectionTest, AnyChangedByteOrAnotherKeyFails) {
  auto blob = protect_data("secret data", keys_);
  ASSERT_TRUE(blob);
  // One flipped bit at each position in turn shows that no byte of the blob is left out of the
  // check, and that each change gives the same error. EBADMSG is 74 on Linux, which is 0x4A, the
  // last digits of the code in the text.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string changed = *blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    auto opened = unprotect_data(changed, keys_);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(protection_error_text(opened.error()), "The data is invalid. (0x8007004A)");
  }
  // Cut blobs: nothing at all, a short piece, and everything but the last byte. They must be
  // refused as results, without reading past their end.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, blob->size() - 1}) {
    EXPECT_FALSE(unprotect_data(blob->substr(0, size), keys_)) << size;
  }
  EXPECT_FALSE(unprotect_data(*blob + "x", keys_));
  // This folder was never used, so it has no key. The error code is the one a changed blob gives.
  auto other_user = unprotect_data(*blob, temp_ / "other-user");
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error().code, EBADMSG);
}

// Opening never makes a key: a blob meeting no key, or a damaged key file, cannot be opened
// by this user now, and the key folder is left as it was. Sealing keeps a damaged key file
// aside and makes a fresh key.
TEST_F(DataProtectionTest, OpeningNeverCreatesAKeyAndSealingReplacesADamagedOne) {
  // Sealed under another folder's key, so the blob itself is whole and only the key in keys_ is
  // missing.
  auto blob = protect_data("x", temp_ / "first");
  ASSERT_TRUE(blob);
  auto no_key = unprotect_data(*blob, keys_);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(blob_cannot_be_opened(no_key.error()));
  EXPECT_FALSE(fs::exists(keys_));
  // The second case is a private folder that exists but holds no key: opening must not put one
  // there either.
  ASSERT_TRUE(fs::create_directories(keys_));
  fs::permissions(keys_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(blob_cannot_be_opened(unprotect_data(*blob, keys_).error()));
  EXPECT_FALSE(fs::exists(keys_ / "user.key"));

  // A whole key is 32 bytes, so these are an empty file, one byte short and one byte too long.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    const fs::path key = temp_ / "first" / "user.key";
    fs::remove(key);
    test::write_file(key, std::string(size, 'k'));
    // With the mode already private, the size is the only thing wrong with this key file.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    auto damaged = unprotect_data(*blob, temp_ / "first");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(blob_cannot_be_opened(damaged.error()));
    EXPECT_EQ(fs::file_size(key), size) << "opening leaves the key file alone";

    auto sealed = protect_data("y", temp_ / "first");
    ASSERT_TRUE(sealed) << protection_error_text(sealed.error());
    EXPECT_EQ(unprotect_data(*sealed, temp_ / "first").value_or(""), "y");
    EXPECT_EQ(fs::file_size(key), 32u);
    // Each round leaves its own damaged file behind, so the name's prefix alone could match one
    // from an earlier round; the size ties it to this one.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(temp_ / "first")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("user.key.bad-") && fs::file_size(entry.path()) == size) kept = true;
    }
    EXPECT_TRUE(kept);
  }
}

// The user's own key and folder with a mode too loose (a home folder restored from a copy)
// are made private again and used; a key of another owner is refused.
TEST_F(DataProtectionTest, TheUsersOwnKeyWithALooseModeIsTightenedAndUsed) {
  auto sealed = protect_data("x", keys_);
  ASSERT_TRUE(sealed);
  const fs::path key = keys_ / "user.key";
  // Opening tightens the modes again, so each round has to loosen both the key and its folder
  // anew. Only unprotect_data runs in between, which shows that opening alone repairs them.
  for (unsigned mode : {0640u, 0644u, 0666u}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    ASSERT_EQ(::chmod(keys_.c_str(), 0755), 0);
    auto opened = unprotect_data(*sealed, keys_);
    ASSERT_TRUE(opened) << protection_error_text(opened.error());
    EXPECT_EQ(*opened, "x");
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(keys_).permissions(), fs::perms::owner_all);
  }

  // Only root can give the key to another user, so the refusal of a foreign key is checked just in
  // runs as root; the loop above has run by then in either case.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(key.c_str(), 12345, 12345), 0);
  auto refused = protect_data("x", keys_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPERM);
  // The text has to name the file, so the user can tell which one to put right. EPERM is 1, hence
  // the code ending in 0001.
  EXPECT_NE(protection_error_text(refused.error()).find("user.key"), std::string::npos);
  EXPECT_TRUE(protection_error_text(refused.error()).ends_with("(0x80070001)"));
}

// Anything but a regular file in the key's place (a link, a folder) is a damaged key: it
// opens nothing, is never followed, and sealing sets the entry aside for a fresh key.
TEST_F(DataProtectionTest, AKeyThatIsNotAFileIsADamagedKey) {
  ASSERT_TRUE(protect_data("x", temp_ / "elsewhere"));
  // The key's bytes are kept to prove at the end of each round that nothing wrote through the
  // link.
  const std::string elsewhere = test::read_file(temp_ / "elsewhere" / "user.key");
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "folder");
    fs::remove_all(keys_);
    ASSERT_TRUE(fs::create_directories(keys_));
    fs::permissions(keys_, fs::perms::owner_all, fs::perm_options::replace);
    if (link) {
      fs::create_symlink(temp_ / "elsewhere" / "user.key", keys_ / "user.key");
    } else {
      fs::create_directories(keys_ / "user.key");
    }
    // Sealed with the very key the link points to: if the link were followed, this blob would
    // open, so the refusal below proves that it is not.
    auto blob = protect_data("y", temp_ / "elsewhere").value_or("");
    auto opened = unprotect_data(blob, keys_);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(blob_cannot_be_opened(opened.error()));
    auto sealed = protect_data("z", keys_);
    ASSERT_TRUE(sealed) << protection_error_text(sealed.error());
    EXPECT_EQ(unprotect_data(*sealed, keys_).value_or(""), "z");
    // symlink_status looks at the entry itself; fs::status would follow a link left in place and
    // report a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(keys_ / "user.key")));
    EXPECT_EQ(test::read_file(temp_ / "elsewhere" / "user.key"), elsewhere);
  }
}

TEST_F(DataProtectionTest, ConcurrentFirstUsesShareOneKey) {
  // The vector has its full size before the threads start, so the reference each thread writes
  // through stays valid and no two threads share an element.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::string& blob : blobs) {
    threads.emplace_back([&] { blob = protect_data("same", keys_).value_or(""); });
  }
  for (std::thread& thread : threads) thread.join();
  // Had two threads each made a key, blobs sealed with the one that was replaced would not open
  // now. A failed seal left an empty blob, which does not open either.
  for (const std::string& blob : blobs) EXPECT_EQ(unprotect_data(blob, keys_).value_or(""), "same");
}

TEST_F(DataProtectionTest, DefaultFolderFollowsTheUsersConfigFolder) {
  ::setenv("XDG_CONFIG_HOME", (temp_ / "xdg").c_str(), 1);
  // With an absolute XDG_CONFIG_HOME the key folder lies directly below it, and the protect_data
  // call without a folder must use that same place.
  EXPECT_EQ(default_protection_key_folder().value_or(""), temp_ / "xdg" / "mirval-data-protection");
  auto blob = protect_data("x");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(fs::exists(temp_ / "xdg" / "mirval-data-protection" / "user.key"));
  EXPECT_EQ(unprotect_data(*blob, temp_ / "xdg" / "mirval-data-protection").value_or(""), "x");

  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", temp_.path().c_str(), 1);
  // A relative XDG_CONFIG_HOME is ignored, and the folder falls back to .config under HOME.
  EXPECT_EQ(default_protection_key_folder().value_or(""), temp_ / ".config" / "mirval-data-protection");
  EXPECT_FALSE(unprotect_data(*blob));  // another folder, another key
}

}  // namespace
}  // namespace mirval::platform
