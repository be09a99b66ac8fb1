// Posting work to the UI thread. A worker never touches a widget: it hands a
// small task to `post`, which runs it on the UI thread in the order posted.
//
// Promises: `post` may be called from any thread and never throws or blocks
// for long. A task whose target has been destroyed by the time it would run is
// dropped; so is every task posted while no PostGate is open, or still queued
// when the gate closes (the event loop has ended). Dropping is silent.
//
// Thread rule for targets: pass a QPointer that the calling thread owns (for a
// worker, a copy taken on the UI thread before the worker started). Copying it
// is safe from any thread; only the UI thread ever looks through it.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

namespace fendrel::ui {

// Opens posting for one event loop. Create it on the UI thread after the
// QApplication exists and close it (or destroy it) before the application goes.
class PostGate {
 public:
  PostGate();
  ~PostGate();
  PostGate(const PostGate&) = delete;
  PostGate& operator=(const PostGate&) = delete;
  // Closes the gate now: later posts and tasks still queued are dropped.
  void close();
  bool is_open() const { return open_; }

 private:
  bool open_ = false;
};

// Queues `task` for the UI thread; it runs only while `target` still exists and
// the gate is open. Gives true when the task was queued.
bool post(const QPointer<QObject>& target, std::function<void()> task);

// True when posts are accepted at this moment.
bool posts_open();

// True on the thread that runs the application's event loop.
bool on_ui_thread();

}  // namespace fendrel::ui
