#pragma once

// The older installation's program files, checked against the inventory of its known build
// and deleted only while the name still leads to the very file whose content was hashed.
// Folders are held open from the root down without following links, so that the file
// deleted is the file verified even when names on the way are changed meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/file.h"
#include "platform/io_error.h"

namespace mirval::retirement {

inline constexpr std::string_view kLegacyExecutable = "MIRVAL Launcher.exe";
inline constexpr std::string_view kRetirementJournalName = "electron-retirement.pending";
inline constexpr std::string_view kRetirementJournalNewName = "electron-retirement.new";
inline constexpr std::uint64_t kMaxLegacyFileBytes = 201'247'232;
inline constexpr std::string_view kNotVerifiedBuild = "Установка Electron не совпадает с проверенной сборкой 1.5.5";
inline constexpr std::string_view kLinkInPath = "Путь Electron содержит ссылку или junction";

// One line of the inventory: the accepted digests and the path ("/"-separated, relative to
// the installation folder).
struct InventoryLine {
  std::vector<std::string> digests;
  std::string path;
};

// The inventory of build 1.5.5 held inside the program (82 lines).
std::string_view builtin_inventory();
// The lines of an inventory text (each "digests|path" with CR LF); empty when it is malformed.
std::vector<InventoryLine> parse_inventory(std::string_view text);

// A folder and all its ancestors held open, each opened below the one before without
// following a link.
struct DirChainFailure {
  platform::IoError error;
  bool link = false;  // a folder on the way is a link (the stand-in for a junction)
};
std::expected<platform::HeldWay, DirChainFailure> open_dir_chain(const std::filesystem::path& folder);

enum class FileCheckKind { Missing, Different, Verified };
struct FileCheck {
  FileCheckKind kind = FileCheckKind::Missing;
  platform::File file;  // open, with the read-only share mode, when Verified
};

// Checks the entry `name` of the held folder against the accepted digests.
platform::IoResult<FileCheck> hash_legacy_file(const platform::Directory& folder, std::string_view name,
                                               const std::vector<std::string>& digests);

// Deletes the entry `name` only while it is still the verified file (same device and
// inode, a regular file, no link); otherwise fails as a sharing violation.
platform::IoResult<void> delete_verified(const platform::Directory& folder, std::string_view name,
                                         const platform::File& verified);

// The journal's text: at most 65 bytes, UTF-8. A link gives "Недопустимый журнал удаления
// Electron"; `not_found` tells an absent journal apart.
struct JournalFailure {
  std::string text;
  bool not_found = false;
};
std::expected<std::string, JournalFailure> read_retirement_journal(const std::filesystem::path& path);

// Whether `delete_legacy_files` would go on past its check of the older executable: the
// executable matches the inventory, or it is gone and the journal names this installation.
// Writes and deletes nothing; fails with the text the removal would give.
std::expected<void, std::string> check_legacy_files(const std::filesystem::path& install_dir,
                                                    const std::filesystem::path& data_folder,
                                                    std::string_view inventory = builtin_inventory());

// Deletes the verified program files of the (resolved) installation folder, writing the
// journal into the (resolved) data folder before the executable goes.
std::expected<void, std::string> delete_legacy_files(const std::filesystem::path& install_dir,
                                                     const std::filesystem::path& data_folder,
                                                     std::string_view inventory = builtin_inventory());

// Removes the folders the inventory's files lay in, innermost first, then the installation
// folder, each only when empty; every failure is ignored.
void remove_legacy_folders(const std::filesystem::path& install_dir, std::string_view inventory = builtin_inventory());

}  // namespace mirval::retirement
