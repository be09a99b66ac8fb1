// The event loop under a chatty worker: 10,000 details lines and 10,000
// progress updates sent as fast as a thread can, while a 1 ms timer on the UI
// thread records the loop's longest delay. The reference is the same timer on
// the same window with no traffic, in the same run.
//
//   bench_ui_flood                 (goal: longest delay under 50 ms; pane 800 lines)
#include "app/collector_app.h"
#include "app/main_window.h"
#include "base/log.h"
#include "config/config_manager.h"
#include "ui/ui_post.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace fendrel;

constexpr int MESSAGES = 10'000;

// Runs the loop until `done` holds, giving the longest gap between ticks of
// a 1 ms timer, in milliseconds.
double longest_delay(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  qint64 worst = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    worst = std::max(worst, now - last);
    last = now;
    if (done()) QCoreApplication::exit(0);
  });
  tick.start();
  QCoreApplication::exec();
  return worst / 1e6;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const fs::path base = fs::temp_directory_path() / ("fendrel_flood_" + std::to_string(getpid()));
  fs::create_directories(base);
  config::set_base_dir_for_tests(base);
  log::setup(base / "fendrel.log", false);

  int argc = 1;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  app::CollectorApp application;
  application.root()->show();
  QCoreApplication::processEvents();

  // Reference: the same loop, idle, for a fixed half second.
  QElapsedTimer idle;
  idle.start();
  const double reference = longest_delay([&] { return idle.elapsed() >= 500; });

  std::atomic<bool> sent{false};
  bool arrived = false;
  QElapsedTimer flood;
  flood.start();
  std::thread worker([&] {
    for (int i = 0; i < MESSAGES; ++i) {
      application.log("Saved backgrounds/pexels_" + std::to_string(100000 + i) + ".jpg");
      application._on_progress(i + 1, MESSAGES, "pexels_" + std::to_string(100000 + i) + ".jpg");
    }
    // Posted last, so it runs after every line and update before it.
    ui::post(application.root(), [&arrived] { arrived = true; });
    sent = true;
  });
  const double loaded = longest_delay([&] { return sent.load() && arrived; });
  const double total_ms = flood.elapsed();
  worker.join();

  const int lines = application.root()->details()->line_count();
  std::printf("event loop under %d details lines + %d progress updates from a worker\n", MESSAGES,
              MESSAGES);
  std::printf("  longest delay, flooded        : %8.2f ms   (goal < 50 ms)\n", loaded);
  std::printf("  longest delay, idle (reference): %8.2f ms\n", reference);
  std::printf("  all delivered after            : %8.0f ms\n", total_ms);
  std::printf("  details pane lines             : %8d     (expected 800)\n", lines);
  std::printf("  status line                    : %s\n",
              application.root()->progress()->status().toStdString().c_str());
  fs::remove_all(base);
  log::flush();
  std::fflush(stdout);
  std::_Exit(lines == app::LOG_MAX_LINES ? 0 : 1);
}
