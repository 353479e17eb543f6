/*
 * Answers elevation requests where none can be granted: thread set-up reports success without
 * doing anything, and every start comes back with ENOSYS, a matching text, no process and process
 * id 0.
 */
#include "platform/elevation.h"

#include <cerrno>

namespace mirval::platform {

namespace {

class UnavailableElevator final : public Elevator {
 public:
  std::uint32_t initialize_thread(std::string&) override { return 0; }
  void uninitialize_thread() override {}
  ElevatedStart start(const std::filesystem::path&, std::string_view, const std::filesystem::path&) override {
    ElevatedStart result;
    result.error = ENOSYS;
    result.error_text = "elevation is not available on this system";
    return result;
  }
};

}  // namespace

Elevator& system_elevator() {
  static UnavailableElevator elevator;
  return elevator;
}

}  // namespace mirval::platform
