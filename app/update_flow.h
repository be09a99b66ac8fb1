// When and how the program updates itself: the automatic check 20 seconds
// after start, "Check now", waiting for a running collection, and the way out
// after a successful swap.
//
// Threads: everything here runs on the UI thread except the update worker,
// which reads the settings and the busy flag through the hooks and reaches
// the windows only by posting (ui/ui_post.h). The swap never happens while a
// collection runs: one that started during the download makes the install
// wait for its end, as a check that found it running does. At most one worker runs; a
// request while one runs does nothing. Workers are abandoned when the program
// ends. Failures never escape: an UpdateError becomes a log line (and, for a
// manual check, a message box); anything else an ERROR record with details.
#pragma once

#include "config/config_manager.h"
#include "net/http.h"

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace fendrel::app {

class UpdateFlow {
 public:
  // The worker copies these and may outlive the application object, so
  // `config` and `busy` must keep alive by themselves whatever they read.
  struct Hooks {
    std::function<std::shared_ptr<const config::Settings>()> config;  // any thread
    std::function<bool()> busy;                                       // any thread
    std::function<QWidget*()> window;  // UI thread only: owner of the message boxes
    // Any thread: false while a collection runs; otherwise true, and no run
    // may start until end_install. Absent: the busy flag alone decides.
    std::function<bool()> begin_install;
    std::function<void()> end_install;  // the install failed: runs may start again
  };
  // Runs `task` on the UI thread `ms` milliseconds from now; tests give their
  // own clock.
  using Scheduler = std::function<void(int ms, std::function<void()> task)>;

  explicit UpdateFlow(Hooks hooks);
  ~UpdateFlow();
  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  // Schedules the one automatic check AUTO_DELAY_MS after the loop starts,
  // when `update_enabled` is set. Call just before entering the event loop.
  void schedule_automatic();
  // "Check now": a manual check.
  void check_update_now() { _start_update_check(true); }
  // Starts the worker unless the one started last is still running.
  void _start_update_check(bool manual = false);
  // End of a collection run: a postponed update goes on now.
  void resume_postponed();

  std::optional<bool> postponed_update() const { return postponed_; }
  bool worker_running() const { return running_ && running_->load(); }

  // Replaces the event loop's timer for the automatic check.
  void set_scheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }
  // Tests: trust a test CA for the manifest and the download.
  void set_session_options(net::SessionOptions options) { session_ = std::move(options); }
  // Tests: the public key that downloads must be signed with (base64).
  void set_public_key(std::string key) { public_key_ = std::move(key); }

  static constexpr int AUTO_DELAY_MS = 20'000;
  static constexpr int EXIT_AFTER_SWAP_MS = 5'000;

 private:
  struct Job;
  static void _update_worker(const Job& job, bool manual);
  void _postpone(bool manual);

  Hooks hooks_;
  Scheduler scheduler_;
  net::SessionOptions session_;
  std::string public_key_;
  std::optional<bool> postponed_;               // UI thread only
  std::shared_ptr<std::atomic<bool>> running_;  // the worker started last
  std::unique_ptr<QObject> anchor_;             // posts from the worker land here
};

}  // namespace fendrel::app
