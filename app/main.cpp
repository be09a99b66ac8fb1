// The process entry: log first, then the one-copy lock, then the application.
//
// The process ends without running static destructors (std::_Exit after the
// log is flushed): workers that are abandoned at the end may still be running,
// and they must never meet a destroyed global. The collection worker is waited
// for, and the shop-music workers are stopped and given a short, bounded time,
// so that a stopped download never leaves its partial file.
#include "app/collector_app.h"
#include "app/single_instance.h"
#include "base/log.h"
#include "config/config_manager.h"
#include "config/version.h"

#include <QApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

using namespace fendrel;
namespace fs = std::filesystem;

const log::Logger LOG{"collector_app"};
constexpr const char* STOPPED = "The program stopped unexpectedly.";

// While the already-open message is tried, a toolkit that cannot start ends
// the process quietly and normally; afterwards it is a crash of the program.
std::atomic<bool> g_quiet_fatal{false};
QtMessageHandler g_previous_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    if (g_quiet_fatal.load()) {
      log::flush();
      std::_Exit(0);
    }
    LOG.critical("{}\nTraceback: {}", STOPPED, message.toStdString());
    log::flush();
    std::_Exit(1);
  }
  if (g_previous_handler) g_previous_handler(type, context, message);
}

// Whether a window system can be asked for at all. Without one, Qt would
// abort inside the QApplication constructor.
bool display_available() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#endif
}

// The program reads no command line: Qt gets the program name only.
int g_argc = 1;
char g_program[] = "fendrel";
char* g_argv[] = {g_program, nullptr};

// Right after an update the previous copy may still be on its way out (it has
// up to five seconds) while holding the lock; its leftover "<exe>.old" says
// so. Then wait for it a little instead of greeting the user with "already open".
bool take_lock() {
  if (single_instance::acquire()) return true;
  std::error_code ec;
  fs::path old = config::current_exe();
  old += ".old";
  if (!fs::exists(old, ec)) return false;
  for (int i = 0; i < 70; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (single_instance::acquire()) return true;
  }
  return false;
}

[[noreturn]] void stopped_unexpectedly(std::exception_ptr error) {
  LOG.critical_with(error, STOPPED);
  log::flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

// The arguments are not read (Qt gets the fixed ones above). They are declared
// all the same: on Windows, Qt's entry point calls main as qMain(int, char**).
int main(int /*argc*/, char** /*argv*/) {
  app::setup_logging();
  g_previous_handler = qInstallMessageHandler(on_qt_message);

  // Everything the program keeps lies beside its executable, and the lock's
  // wait looks there too: without the executable's path it cannot go on.
  bool first_copy = false;
  try {
    (void)config::current_exe();
    first_copy = take_lock();
  } catch (...) {
    stopped_unexpectedly(std::current_exception());
  }
  if (!first_copy) {
    LOG.info("Another copy of {} is already running. Exiting.", version::PRODUCT_NAME);
    if (display_available()) {
      g_quiet_fatal.store(true);
      QApplication qt(g_argc, g_argv);
      app::_show_already_open();
    }
    log::flush();
    return 0;
  }

  try {
    if (!display_available())
      throw std::runtime_error("No display: the window system could not be opened.");
    QApplication qt(g_argc, g_argv);
    app::CollectorApp application;
    application.run();
    application.wait_for_worker();
    // Ends here, before the application and the toolkit are torn down.
    log::flush();
    std::fflush(nullptr);
    std::_Exit(0);
  } catch (...) {
    stopped_unexpectedly(std::current_exception());
  }
}
