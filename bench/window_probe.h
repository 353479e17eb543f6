#pragma once

// What the window benchmarks measure on the interface thread: how late a 5 ms timer fires
// (`DriftProbe`), the processor time of every event the application delivers with the
// slowest kept (`TimedApplication`), and the figures of a run.

#include <QApplication>
#include <QEventLoop>
#include <QMetaEnum>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace mirval::bench {

using ProbeClock = std::chrono::steady_clock;
inline constexpr auto kTick = std::chrono::milliseconds(5);

inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Where the interface thread's time goes: every event the application delivers from its
// loop (timers, queued calls and redraws, paints, input) timed in the thread's processor
// time, which a loaded machine does not stretch. The slowest deliveries are kept with what
// they were.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  struct Delivery {
    double cpu_ms = 0;
    double wall_ms = 0;
    std::string what;
  };
  struct Phase {
    std::size_t count = 0;
    double cpu_ms = 0;
    std::vector<Delivery> slowest;  // at most kKept, slowest first
  };

  void begin_phase() { phase_ = Phase{}; }
  Phase end_phase() { return std::move(phase_); }

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0) return QApplication::notify(receiver, event);
    ++depth_;
    const int type = event->type();
    // The receiver may be gone after its event (a deferred delete): its names are read now.
    const char* class_name = receiver->metaObject()->className();
    const QString object_name = receiver->objectName();
    const double cpu_start = thread_cpu_ms();
    const ProbeClock::time_point wall_start = ProbeClock::now();
    const bool handled = QApplication::notify(receiver, event);
    const double cpu = thread_cpu_ms() - cpu_start;
    const double wall = std::chrono::duration<double, std::milli>(ProbeClock::now() - wall_start).count();
    --depth_;
    ++phase_.count;
    phase_.cpu_ms += cpu;
    if (phase_.slowest.size() < kKept || cpu > phase_.slowest.back().cpu_ms) {
      const char* type_name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
      std::string what = fmt::format("{} to {} \"{}\"", type_name != nullptr ? type_name : std::to_string(type).c_str(),
                                     class_name, object_name.toStdString());
      Delivery delivery{cpu, wall, std::move(what)};
      auto at = std::upper_bound(phase_.slowest.begin(), phase_.slowest.end(), delivery,
                                 [](const Delivery& a, const Delivery& b) { return a.cpu_ms > b.cpu_ms; });
      phase_.slowest.insert(at, std::move(delivery));
      if (phase_.slowest.size() > kKept) phase_.slowest.pop_back();
    }
    return handled;
  }

 private:
  static constexpr std::size_t kKept = 5;
  int depth_ = 0;
  Phase phase_;
};

// A 5 ms timer on the interface thread; every tick's lateness goes to the current phase's
// samples, and `until`, when set, is asked on every tick whether the phase is over.
class DriftProbe {
 public:
  DriftProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kTick);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }

  // Runs the event loop, recording into a fresh phase, until `done` holds or `limit` passes.
  std::vector<double> record(std::function<bool()> done, std::chrono::milliseconds limit) {
    samples_.clear();
    done_ = std::move(done);
    deadline_ = ProbeClock::now() + limit;
    previous_.reset();
    timer_.start();
    loop_.exec();
    timer_.stop();
    done_ = nullptr;
    return std::move(samples_);
  }

 private:
  void tick() {
    const ProbeClock::time_point now = ProbeClock::now();
    if (previous_) {
      const double late = std::chrono::duration<double, std::milli>(now - *previous_ - kTick).count();
      samples_.push_back(std::max(0.0, late));
    }
    previous_ = now;
    if ((done_ && done_()) || now > deadline_) loop_.quit();
  }

  QTimer timer_;
  QEventLoop loop_;
  std::vector<double> samples_;
  std::optional<ProbeClock::time_point> previous_;
  std::function<bool()> done_;
  ProbeClock::time_point deadline_;
};

struct Figures {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

inline Figures figures(std::vector<double> samples) {
  Figures out;
  out.count = samples.size();
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
  };
  out.median = at(0.5);
  out.p99 = at(0.99);
  out.max = samples.back();
  return out;
}

inline void print_figures(std::string_view phase, const Figures& f) {
  fmt::print("{:<14} {:>8} {:>10.2f} {:>10.2f} {:>10.2f}\n", phase, f.count, f.median, f.p99, f.max);
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// Lets queued redraws and the layouts they ask for run.
inline void settle() {
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace mirval::bench
