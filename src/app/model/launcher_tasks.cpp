// Tasks on the user-interface thread that reach the launcher through a weak reference.

#include "app/model/launcher.h"

namespace mirval::app {

Timers::Id Launcher::after(std::chrono::milliseconds delay, std::move_only_function<void(Launcher&)> task) {
  return services_.timers->start(delay, [weak = weak_self_, task = std::move(task)]() mutable {
    if (std::shared_ptr<Launcher> self = weak.lock()) task(*self);
  });
}

void Launcher::every(std::chrono::milliseconds interval, std::function<bool(Launcher&)> tick) {
  after(interval, [interval, tick = std::move(tick)](Launcher& self) mutable {
    if (tick(self)) self.every(interval, std::move(tick));
  });
}

}  // namespace mirval::app
