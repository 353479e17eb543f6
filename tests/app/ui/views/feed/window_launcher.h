#pragma once

// The launcher as the start wires it to the main window, over the feed service a test gives:
// the window's own timers, executor and window services, data in `data`, not yet attached.

#include <filesystem>
#include <memory>
#include <utility>

#include "app/app_start.h"
#include "app/model/feed.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/model/tray_menu.h"
#include "app/qt_services.h"

namespace mirval::app::test {

inline std::shared_ptr<Launcher> launcher_in_window(MainViewBinding& binding, const std::filesystem::path& data,
                                                    std::shared_ptr<GameFeedStarter> feed) {
  LauncherStart start;
  start.data_folder = data;
  start.tray_menu = *TrayMenu::build(std::make_shared<InMemoryMenu>());
  LauncherServices services;
  services.timers = std::make_shared<QtTimers>();
  services.executor = std::make_shared<QtExecutor>();
  services.store_worker = QtExecutor::own_thread();
  services.window = binding.window_services();
  services.feed = std::move(feed);
  return Launcher::create(std::move(start), std::move(services));
}

}  // namespace mirval::app::test
