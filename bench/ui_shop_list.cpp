// The Shop music list under a large find: 400 tracks arrive, then All, None
// and 50 single ticks, each of which refills the list. Each step runs as the
// event loop would run it (the step, then the window's repaint), and the
// longest one is the longest delay the user could feel. The reference is one
// repaint of the same window with nothing to do.
//
//   bench_ui_shop_list          (goal: longest step under 50 ms)
#include "app/collector_app.h"
#include "base/log.h"
#include "config/config_manager.h"
#include "shopmusic/shopmusic_ui.h"
#include "tests/ui/shop_window_access.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTreeWidget>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace fendrel;

constexpr int TRACKS = 400;

// Milliseconds of `step` plus the repaint it causes.
double timed(QWidget* window, const std::function<void()>& step) {
  QElapsedTimer clock;
  clock.start();
  step();
  window->repaint();
  QCoreApplication::processEvents();
  return clock.nsecsElapsed() / 1e6;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const fs::path base =
      fs::temp_directory_path() / ("fendrel_shoplist_" + std::to_string(getpid()));
  fs::create_directories(base);
  config::set_base_dir_for_tests(base);
  log::setup(base / "fendrel.log", false);

  int argc = 1;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  app::CollectorApp application;
  // Nothing listens there: the built-in presets, quickly.
  application.set_shop_music_addresses({{}, "http://127.0.0.1:1/fendrel"});
  shopmusic::ShopMusicWindow* w = application.open_shop_music();
  QCoreApplication::processEvents();

  std::vector<shopmusic::Track> tracks;
  for (int i = 0; i < TRACKS; ++i)
    tracks.push_back({.key = "archive:item" + std::to_string(i) + "/take.mp3",
                      .title = "Field recording " + std::to_string(i) + " - stream in the forest",
                      .license_code = i % 3 ? "cc0" : "by-sa",
                      .seconds = 60 + i,
                      .votes = i % 7 - 3,
                      .reports = i % 50 == 0 ? 1 : 0});

  const double reference = timed(w, [] {});
  std::vector<double> steps;
  steps.push_back(timed(w, [&] { in(w)._find_done(tracks, {}); }));
  const double arrival = steps.back();
  steps.push_back(timed(w, [&] { in(w)._check_all(true); }));
  steps.push_back(timed(w, [&] { in(w)._check_all(false); }));
  QTreeWidget* list = in(w).list();
  for (int i = 0; i < 50; ++i) {
    QTreeWidgetItem* row = list->topLevelItem(i * 7 % list->topLevelItemCount());
    list->scrollToItem(row);
    const QRect rect = list->visualItemRect(row);
    steps.push_back(timed(w, [&] {
      in(w)._on_click({list->header()->sectionViewportPosition(0) + 5, rect.top() + 4});
    }));
  }
  const double worst = *std::max_element(steps.begin(), steps.end());
  double sum = 0;
  for (double s : steps) sum += s;

  std::printf("Shop music list of %d tracks: arrival, All, None and 50 single ticks\n", TRACKS);
  std::printf("  longest step (refill + repaint) : %8.2f ms   (goal < 50 ms)\n", worst);
  std::printf("  mean step                       : %8.2f ms\n", sum / steps.size());
  std::printf("  arrival of the 400 tracks       : %8.2f ms\n", arrival);
  std::printf("  idle repaint (reference)        : %8.2f ms\n", reference);
  std::printf("  ticked at the end               : %8zu\n", w->checked().size());
  fs::remove_all(base);
  log::flush();
  std::fflush(stdout);
  std::_Exit(0);
}
