/*
 * Builds the launcher's data paths on one base lookup, data_folder(), whose error the other public
 * functions pass on as it is.
 */
#include "core/common/data_folder.h"

#include "platform/file_system.h"
#include "platform/user_folders.h"

namespace mirval {
namespace {

std::expected<std::filesystem::path, std::string> created(std::filesystem::path folder) {
  if (auto made = platform::create_dirs(folder); !made) return std::unexpected(platform::io_error_text(made.error()));
  return folder;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_folder() {
  auto base = platform::local_app_data_folder();
  if (!base) return std::unexpected(std::string(kNoDataHome) + ": " + platform::io_error_text(base.error()));
  return *base / kDataFolderName;
}

std::expected<std::filesystem::path, std::string> data_dir() {
  auto folder = data_folder();
  if (!folder) return folder;
  return created(std::move(*folder));
}

std::expected<std::filesystem::path, std::string> data_subfolder(std::string_view name) {
  // Starts from data_folder(), not data_dir(), since creating the subfolder makes its parents too.
  // `name` must be relative, because joining an absolute path would drop the data folder.
  auto folder = data_folder();
  if (!folder) return folder;
  return created(*folder / name);
}

std::expected<std::filesystem::path, std::string> accounts_store_dir() {
  // Goes through data_dir(), so the parent exists when the path is returned.
  auto data = data_dir();
  if (!data) return data;
  return *data / "accounts";
}

}  // namespace mirval
