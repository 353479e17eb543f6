#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace mirval::platform {

// HRESULT of ERROR_CANCELLED: the user declined the elevation prompt.
inline constexpr std::uint32_t kElevationCancelled = 0x800704C7u;

// The answer of one elevated ("runas") start.
struct ElevatedStart {
  // 0 when the start reported no error code; else the code (an HRESULT or a system code).
  std::uint32_t error = 0;
  std::string error_text;  // the system's text for `error`
  // The started process; absent when no process handle came back.
  std::optional<Process> process;
  // The process id read from the handle; 0 when it could not be read (`id_error` says why).
  std::uint32_t process_id = 0;
  IoError id_error;
};

// The system's elevation request ("ShellExecuteExW" with the verb "runas"). Calls of one
// start happen on one thread that owns its object-model initialisation.
class Elevator {
 public:
  virtual ~Elevator() = default;
  // Initialises the per-thread object model; gives 0 or the failure code with its text.
  virtual std::uint32_t initialize_thread(std::string& error_text) = 0;
  virtual void uninitialize_thread() = 0;
  // Starts `exe` elevated with the parameter text in `dir`.
  virtual ElevatedStart start(const std::filesystem::path& exe, std::string_view parameters,
                              const std::filesystem::path& dir) = 0;
};

// The system's elevator. POSIX has no elevation prompt: every start answers that
// elevation is not available.
Elevator& system_elevator();

}  // namespace mirval::platform
