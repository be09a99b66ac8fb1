// Start-up time: from process start until the main window is shown and the
// event loop is idle, beside a minimal Qt program that shows one empty window,
// both measured as child processes in the same run, alternating. Two more
// references show what text alone costs: one label (Qt reads the system's font
// configuration), and one label in each font the main window draws text in
// (each size and weight is a font of its own to set up and shape text with).
//
//   bench_ui_startup [runs]        (default 20 of each; goal: ratio <= 1.3)
#include "app/collector_app.h"
#include "app/single_instance.h"
#include "base/log.h"
#include "config/config_manager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace fendrel;

int g_argc = 1;
char g_name[] = "bench";
char* g_argv[] = {g_name, nullptr};

// Leaves as soon as the loop has nothing more to do after the window is shown.
void exit_when_idle() {
  QTimer::singleShot(0, [] {
    log::flush();
    std::_Exit(0);
  });
}

int child_minimal(bool with_text) {
  QApplication qt(g_argc, g_argv);
  QWidget window;
  window.resize(780, 700);
  // The second reference shows one line of text, which alone makes Qt read
  // the system's font configuration: every window with text pays that.
  QLabel text(QStringLiteral("Korvant Fendrel"), &window);
  text.setVisible(with_text);
  window.show();
  exit_when_idle();
  return QApplication::exec();
}

// One label in each of `fonts` (QFont::toString, one per line).
int child_fonts(const std::string& fonts) {
  QApplication qt(g_argc, g_argv);
  QWidget window;
  window.resize(780, 700);
  auto* stack = new QVBoxLayout(&window);
  for (const QString& description : QString::fromStdString(fonts).split(u'\n')) {
    QFont font;
    font.fromString(description);
    auto* text = new QLabel(QStringLiteral("Korvant Fendrel"), &window);
    text->setFont(font);
    stack->addWidget(text);
  }
  window.show();
  exit_when_idle();
  return QApplication::exec();
}

// The fonts the main window draws its text in, each once, read from the window
// itself (built here, not timed), so that the reference follows the window.
std::string window_fonts(const fs::path& base) {
  config::set_base_dir_for_tests(base);
  QApplication qt(g_argc, g_argv);
  app::CollectorApp application;
  QSet<QString> fonts;
  for (QWidget* widget : QApplication::allWidgets()) {
    const bool draws_text =
        qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
        qobject_cast<QLineEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget);
    const auto* label = qobject_cast<QLabel*>(widget);
    if (!draws_text || (label && label->text().isEmpty())) continue;
    if (!widget->isVisibleTo(widget->window())) continue;
    QFont font = widget->font();
    font.setUnderline(false);  // drawn as a line: no font of its own
    fonts.insert(font.toString());
  }
  QStringList sorted(fonts.begin(), fonts.end());
  sorted.sort();
  return sorted.join(u'\n').toStdString();
}

// The steps of main, in the same order, in a program folder of its own.
int child_app(const fs::path& base) {
  config::set_base_dir_for_tests(base);
  app::setup_logging();
  if (!single_instance::acquire()) return 2;
  QApplication qt(g_argc, g_argv);
  app::CollectorApp application;
  exit_when_idle();
  application.run();
  return 0;
}

double run_child(const char* self, const char* mode, const fs::path& base,
                 const std::string& fonts = {}) {
  const std::string base_text = base.string();
  char* args[] = {const_cast<char*>(self),          const_cast<char*>("--child"),
                  const_cast<char*>(mode),          const_cast<char*>(base_text.c_str()),
                  const_cast<char*>(fonts.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    if (mode == "app") return child_app(argv[3]);
    if (mode == "fonts") return child_fonts(argc >= 5 ? argv[4] : "");
    return child_minimal(mode == "text");
  }
  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

  const fs::path base = fs::temp_directory_path() / ("fendrel_bench_" + std::to_string(getpid()));
  fs::create_directories(base / "assets");
  for (const char* name : {"icon.ico", "logo.png", "logo_dark.png"})
    fs::copy_file(fs::path(FENDREL_SOURCE_DIR) / "assets" / name, base / "assets" / name,
                  fs::copy_options::overwrite_existing);
  setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);  // a lock of its own

  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string fonts = window_fonts(base);  // also creates the settings file
  const auto font_count = std::count(fonts.begin(), fonts.end(), '\n') + 1;
  // One of each first: caches are warm.
  for (const char* mode : {"app", "minimal", "text", "fonts"})
    run_child(self.c_str(), mode, base, fonts);
  std::vector<double> app_ms, minimal_ms, text_ms, fonts_ms;
  for (int i = 0; i < runs; ++i) {
    const double a = run_child(self.c_str(), "app", base);
    const double m = run_child(self.c_str(), "minimal", base);
    const double t = run_child(self.c_str(), "text", base);
    const double f = run_child(self.c_str(), "fonts", base, fonts);
    if (a < 0 || m < 0 || t < 0 || f < 0) {
      std::fprintf(stderr, "a child failed\n");
      return 1;
    }
    app_ms.push_back(a);
    minimal_ms.push_back(m);
    text_ms.push_back(t);
    fonts_ms.push_back(f);
  }
  fs::remove_all(base);
  const double a = median(app_ms), m = median(minimal_ms), t = median(text_ms),
               f = median(fonts_ms);
  std::printf("start-up to idle main window, median of %d runs each, alternating\n", runs);
  std::printf("  Korvant Fendrel main window             : %7.1f ms\n", a);
  std::printf("  reference: minimal empty Qt window      : %7.1f ms   ratio %.2f (goal <= 1.30)\n",
              m, a / m);
  std::printf("  reference: minimal window, one label    : %7.1f ms   ratio %.2f (%.2fx empty)\n",
              t, a / t, t / m);
  std::printf("  reference: one label in each of %d fonts : %7.1f ms   ratio %.2f (%.2fx empty)\n",
              static_cast<int>(font_count), f, a / f, f / m);
  return 0;
}
