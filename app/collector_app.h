// The application object: owns the current settings and the main window, and
// runs one collection at a time on a worker thread.
//
// Threads: everything runs on the UI thread except `log` (any thread), the
// collection worker and `_on_progress` (any thread). The worker never touches
// a widget; it reaches the window only by posting (ui/ui_post.h), and posts
// that arrive after the window closed or the loop ended are dropped. The
// settings map is replaced whole on every save, never changed in place, so a
// worker that read the previous map still holds a complete one.
//
// Failures: a settings file that cannot be written ends the Start action
// silently (an ERROR record in the log); an error inside the engine becomes
// an ERROR record, a details line and the failure "(unexpected)" of the run.
// The destructor stops and joins a running collection, so the worker's
// partial file is always removed before the object goes.
#pragma once

#include "app/main_window.h"
#include "app/update_flow.h"
#include "collect/collector.h"
#include "config/config_manager.h"
#include "ui/burst.h"
#include "ui/host.h"
#include "ui/ui_post.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class QWidget;

namespace fendrel::shopmusic {
class ShopMusicWindow;
struct ServiceAddresses;
}  // namespace fendrel::shopmusic

namespace fendrel::app {

// Attaches the log file beside the executable; a development build also copies
// records to standard error. A log file that cannot be opened costs only the
// file copy: the program runs on.
void setup_logging();

// Opens `path` in the desktop's file manager, or tells the user why not.
void open_folder(const std::filesystem::path& path, QWidget* parent = nullptr);
// The command that open_folder starts on Linux ("xdg-open"); tests swap it for
// a program of their own, which receives the absolute folder path.
void set_open_folder_command(const QString& program);
// Writes the topic's CREDITS.txt and CREDITS.html afresh from its
// manifest.json and opens the page in the web browser (through the same
// opener as folders); an error box says why when either fails.
void open_credits(const std::filesystem::path& topic, QWidget* parent = nullptr);

// The already-open message of a second copy: a hidden window that carries the
// program icon owns an information box. Needs a running QApplication.
void _show_already_open();

// "Starting…"-style texts and the pure decisions of the window, kept apart
// from widgets so they can be checked directly.
std::string_view _summary_kind(const collect::Result& result);
QString _failures_text(const collect::Result& result);
QString _progress_text(int done, int total, const std::string& label);

// The shop-music workers that are running, each with its stop flag. Quitting
// stops them all and gives them a short while to remove their partial files.
// Any thread; a worker holds its ticket until it returns, and the ticket keeps
// the gate alive.
class WorkerGate : public std::enable_shared_from_this<WorkerGate> {
 public:
  using Ticket = std::shared_ptr<void>;
  Ticket enter(std::shared_ptr<std::atomic<bool>> stop);
  // Sets every stop flag, then waits until every worker has left or `limit`
  // has passed; true when none is left.
  bool stop_all(std::chrono::milliseconds limit);
  std::size_t running();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> inside_;  // guarded by mutex_
  std::uint64_t next_ = 0;                                              // guarded by mutex_
};

// How long quitting waits for the shop-music workers to wind down.
inline constexpr std::chrono::milliseconds SHOP_MUSIC_WIND_DOWN{2000};

// The application is the host of its windows (ui/host.h).
class CollectorApp : public ui::Host {
 public:
  CollectorApp();
  ~CollectorApp() override;
  CollectorApp(const CollectorApp&) = delete;
  CollectorApp& operator=(const CollectorApp&) = delete;

  // Runs the event loop until the main window is destroyed.
  void run();

  // One line in the details pane, from any thread. Never writes the log file.
  void log(const std::string& text) override;
  // `log` for workers that may outlive this object (the shop-music windows'
  // workers): it keeps alive by itself what it uses, and once the window or
  // the event loop is gone its lines are dropped.
  std::function<void(const std::string&)> log_sink() const override;
  // Makes `cfg` (sanitised) the current settings and writes config.json;
  // throws when the file cannot be written.
  void save_config(const config::Settings& cfg);
  void open_path(const std::filesystem::path& path) override;
  void open_topic();
  void start();
  void stop();
  void refresh_notice();
  // Opens a new Settings window each time (not modal).
  void open_settings();
  // Opens a further, independent Shop music window each time (not modal);
  // it closes with the main window.
  shopmusic::ShopMusicWindow* open_shop_music();
  // Where the Shop music windows find their services; tests point them at loopback.
  void set_shop_music_addresses(shopmusic::ServiceAddresses addresses);
  // "Check now" of the Settings window: a manual update check.
  void check_update_now() { updates_->check_update_now(); }
  void _start_update_check(bool manual = false) { updates_->_start_update_check(manual); }
  UpdateFlow& update_flow() { return *updates_; }

  std::shared_ptr<const config::Settings> config() const override;
  MainWindow* root() const { return window_.data(); }
  QWidget* window_parent() const override;
  bool busy() const { return busy_->load(); }
  // For workers that may outlive this object (the update worker): readers
  // that keep alive by themselves what they read.
  std::function<std::shared_ptr<const config::Settings>()> config_reader() const;
  std::function<bool()> busy_reader() const;
  // The update's swap and a collection run exclude each other: true when no
  // run is busy, and then no run starts until _end_install (any thread).
  bool _begin_install();
  void _end_install();
  const std::optional<collect::Result>& last_result() const { return last_result_; }
  const std::optional<std::filesystem::path>& last_topic_path() const { return last_topic_path_; }

  // Waits until the collection worker (if any) has returned, then stops the
  // shop-music workers and waits for them up to SHOP_MUSIC_WIND_DOWN. The
  // process ends only after this, so a stopped download never leaves its
  // partial file.
  void wait_for_worker();
  // Where the shop-music windows register their find and download workers.
  const std::shared_ptr<WorkerGate>& shop_workers() const { return shop_workers_; }
  WorkerTicket enter_worker(std::shared_ptr<std::atomic<bool>> stop) override {
    return shop_workers_->enter(std::move(stop));
  }
  // Where the engine finds its services; tests point them at loopback.
  void set_collect_options(collect::Options options) { collect_options_ = std::move(options); }

  // Steps of the window's behaviour; public so the window tests can drive them.
  void _remember_inputs();
  void _on_progress(int done, int total, const std::string& label);
  void _finished(collect::Result result);
  void _show_summary(const collect::Result& result);
  void _show_failures(const collect::Result& result);
  bool _on_close();

 private:
  struct WorkInputs;
  static collect::Result _work(const WorkInputs& inputs, CollectorApp* app);
  void _build();
  void _set_config(config::Settings cfg);

  // What workers hand to the UI thread, one posted task per burst: lines are
  // appended in one go and only the latest progress is shown, so a chatty run
  // never stalls the event loop.
  struct Progress {
    int done = 0;
    int total = 0;
    QString status;
  };
  std::shared_ptr<ui::LineBurst> lines_;
  std::shared_ptr<ui::Latest<Progress>> progress_;

  // The current settings, replaced whole on every save.
  struct SettingsSlot {
    std::mutex mutex;
    std::shared_ptr<const config::Settings> current;  // guarded by mutex
  };
  std::shared_ptr<SettingsSlot> settings_;
  // Both written once in the constructor. Workers never look through them:
  // they only copy `window_target_` (a copy is safe on any thread; making a
  // QPointer from a raw pointer there is not) to address their posts.
  QPointer<MainWindow> window_;
  QPointer<QObject> window_target_;
  // Set and cleared on the UI thread; read by workers.
  std::shared_ptr<std::atomic<bool>> busy_;
  // Whether an update is being put in place. Taken by the update worker only
  // while no run is busy, and a run is only started while it is not taken:
  // both decisions are made under its mutex.
  struct InstallGate {
    // The update: true when no run is busy, and from then on no run starts.
    bool begin_install(const std::atomic<bool>& busy);
    void end_install();
    // A run: true (and busy set) unless an update is being put in place.
    bool begin_run(std::atomic<bool>& busy);
    bool installing();

    std::mutex mutex;
    bool installing_ = false;  // guarded by mutex
  };
  std::shared_ptr<InstallGate> install_gate_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::optional<collect::Result> last_result_;
  std::optional<std::filesystem::path> last_topic_path_;
  collect::Options collect_options_;
  std::unique_ptr<shopmusic::ServiceAddresses> shop_music_addresses_;
  std::thread worker_;
  std::shared_ptr<WorkerGate> shop_workers_ = std::make_shared<WorkerGate>();
  std::unique_ptr<UpdateFlow> updates_;
  ui::PostGate posts_;
};

}  // namespace fendrel::app
