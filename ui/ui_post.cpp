#include "ui/ui_post.h"

#include "base/log.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <mutex>
#include <utility>

namespace fendrel::ui {

namespace {

// Held while a post is queued and while a gate opens or closes, so the
// application cannot go away in the middle of a post from a worker.
std::mutex g_mutex;
int g_open_gates = 0;  // guarded by g_mutex
// Bumped by every close: a task queued under an older generation is dropped.
std::atomic<unsigned> g_generation{0};

}  // namespace

PostGate::PostGate() {
  std::lock_guard lock(g_mutex);
  ++g_open_gates;
  open_ = true;
}

PostGate::~PostGate() {
  close();
}

void PostGate::close() {
  if (!open_) return;
  std::lock_guard lock(g_mutex);
  open_ = false;
  --g_open_gates;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool posts_open() {
  std::lock_guard lock(g_mutex);
  return g_open_gates > 0 && QCoreApplication::instance() != nullptr;
}

bool on_ui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

bool post(const QPointer<QObject>& target, std::function<void()> task) {
  try {
    std::lock_guard lock(g_mutex);
    auto* app = QCoreApplication::instance();
    if (g_open_gates <= 0 || !app || !task) return false;
    const unsigned generation = g_generation.load(std::memory_order_acquire);
    // The wrapper runs on the UI thread; only there is the QPointer looked through.
    return QMetaObject::invokeMethod(
        app,
        [target, generation, task = std::move(task)]() {
          // Pairs with the lock held while posting: what the poster wrote
          // before the post is visible here, whatever Qt's queue does inside.
          { std::lock_guard sync(g_mutex); }
          if (g_generation.load(std::memory_order_acquire) != generation) return;
          if (target.isNull()) return;
          try {
            task();
          } catch (...) {
            // An exception must not cross the event loop; the window stays usable.
            log::Logger{"ui_post"}.error_with(std::current_exception(),
                                              "A task on the UI thread failed.");
          }
        },
        Qt::QueuedConnection);
  } catch (...) {
    // A post never fails in the worker; without memory the task is dropped.
    return false;
  }
}

}  // namespace fendrel::ui
