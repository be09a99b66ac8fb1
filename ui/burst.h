// Hands what a chatty worker sends to the UI thread in bursts: whatever
// arrives while one delivery is already queued joins that delivery, so a
// thousand lines or progress updates cost a few posted tasks, not a thousand,
// and the event loop stays free for the user.
//
// Two kinds, one mechanism:
//   LineBurst      every text counts; a delivery hands over all of them in order;
//   Latest<T>      only the newest value counts (progress, a status line).
//
// `send` may be called from any thread and never blocks for long or throws.
// The sink runs on the UI thread only, and only while the target object
// exists and posting is open (ui_post.h); otherwise what waits is dropped.
// Make a burst with std::make_shared: queued deliveries keep it alive, so a
// worker may hold one after the window that made it is gone.
#pragma once

#include "ui/ui_post.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace fendrel::ui {

// The newest value sent, when one was sent since the last delivery.
template <typename T>
struct LatestSlot {
  T value{};
  bool set = false;
};

template <typename Pending>
class Burst : public std::enable_shared_from_this<Burst<Pending>> {
 public:
  using Sink = std::function<void(Pending)>;

  // `target` must be a QPointer taken on the UI thread (see ui_post.h).
  Burst(QPointer<QObject> target, Sink sink) : target_(std::move(target)), sink_(std::move(sink)) {}

  // Hands whatever waits to the sink now. UI thread only; a delivery already
  // queued then finds nothing and does nothing.
  void deliver() {
    Pending pending{};
    {
      std::lock_guard lock(mutex_);
      std::swap(pending, pending_);
      queued_ = false;
    }
    if (!empty(pending) && !target_.isNull()) sink_(std::move(pending));
  }

 protected:
  // Changes what waits under the lock and queues a delivery unless one is on
  // its way. When nothing can be queued (the loop is gone), it is dropped.
  template <typename Change>
  void change(Change&& apply) {
    std::lock_guard lock(mutex_);
    apply(pending_);
    if (queued_) return;
    queued_ = post(target_, [self = this->shared_from_this()] { self->deliver(); });
    if (!queued_) pending_ = Pending{};
  }

 private:
  static bool empty(const QStringList& lines) { return lines.isEmpty(); }
  template <typename T>
  static bool empty(const LatestSlot<T>& slot) {
    return !slot.set;
  }

  const QPointer<QObject> target_;
  const Sink sink_;
  std::mutex mutex_;
  Pending pending_{};    // guarded by mutex_
  bool queued_ = false;  // guarded by mutex_
};

class LineBurst : public Burst<QStringList> {
 public:
  using Burst::Burst;
  void send(const QString& line) {
    change([&](QStringList& lines) { lines.append(line); });
  }
};

template <typename T>
class Latest : public Burst<LatestSlot<T>> {
 public:
  Latest(QPointer<QObject> target, std::function<void(T)> sink)
      : Burst<LatestSlot<T>>(std::move(target), [sink = std::move(sink)](LatestSlot<T> slot) {
          sink(std::move(slot.value));
        }) {}
  void send(T value) {
    this->change([&](LatestSlot<T>& slot) {
      slot.value = std::move(value);
      slot.set = true;
    });
  }
};

}  // namespace fendrel::ui
