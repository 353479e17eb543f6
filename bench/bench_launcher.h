#pragma once

// The real main window and launcher over the user's data folder, wired as the launcher's
// own start wires them, for the window benchmarks.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "app/app_start.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/qt_services.h"
#include "app/ui/chrome.h"
#include "app/ui/main_window.h"
#include "core/common/data_folder.h"

namespace mirval::bench {

struct BenchLauncher {
  std::unique_ptr<ui::MainWindow> window;
  std::unique_ptr<app::MainViewBinding> binding;  // refers to the window
  std::shared_ptr<app::Launcher> launcher;
};

// Creates the launcher with the Qt timers, executor and window services, and whatever
// `more_services` adds, then shows the window bound to it. None when the data folder is
// unknown (said on standard error, after the bench's name).
inline std::optional<BenchLauncher> start_bench_launcher(
    const char* bench, const std::function<void(app::LauncherServices&)>& more_services = {}) {
  auto data = data_dir();
  if (!data) {
    std::fprintf(stderr, "%s: data folder: %s\n", bench, data.error().c_str());
    return std::nullopt;
  }
  BenchLauncher started;
  started.window = std::make_unique<ui::MainWindow>(false);
  started.binding = std::make_unique<app::MainViewBinding>(*started.window);
  app::LauncherStart start;
  start.data_folder = *data;
  start.tray_menu = *app::TrayMenu::build(std::make_shared<app::InMemoryMenu>());
  app::LauncherServices services;
  services.timers = std::make_shared<app::QtTimers>();
  services.executor = std::make_shared<app::QtExecutor>();
  services.store_worker = app::QtExecutor::own_thread();
  services.window = started.binding->window_services();
  if (more_services) more_services(services);
  started.launcher = app::Launcher::create(std::move(start), std::move(services));
  (void)started.window->chrome().apply();
  started.binding->attach(started.launcher);
  started.window->show();
  return started;
}

}  // namespace mirval::bench
