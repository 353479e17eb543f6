/*
 * Reads the system's clocks and converts UNIX milliseconds to local calendar time.
 */
#include "app/model/services.h"

namespace mirval::app {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_ms() override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A system clock set before 1970 gives a negative count, which the unsigned cast would turn
    // into a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  std::chrono::steady_clock::time_point steady() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::tm local_time_of(std::uint64_t unix_ms) {
  // Whole division drops the milliseconds: 1999 becomes second 1.
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// Goes through the virtual unix_ms(), so a fake clock's time also sets its local time.
std::tm Clock::local_time() { return local_time_of(unix_ms()); }

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace mirval::app
