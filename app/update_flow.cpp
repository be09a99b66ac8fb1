#include "app/update_flow.h"

#include "base/log.h"
#include "config/version.h"
#include "ui/dialogs.h"
#include "ui/ui_common.h"
#include "ui/ui_post.h"
#include "update/updater.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fendrel::app {
namespace {

const log::Logger LOG{"collector_app"};

// The downloaded file, removed when it was not installed (a run that started
// meanwhile, a refused or failed swap): up to 300 MB that nothing else would
// ever clear from the temporary folder.
class Download {
 public:
  explicit Download(std::filesystem::path path) : path_(std::move(path)) {}
  ~Download() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void installed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

// Everything a worker needs, copied when it starts.
struct UpdateFlow::Job {
  Hooks hooks;
  net::SessionOptions session;
  std::string public_key;
  QPointer<QObject> anchor;
  UpdateFlow* flow = nullptr;  // looked at only on the UI thread, while anchor lives
  std::shared_ptr<std::atomic<bool>> running;

  // No run may start from here on, unless this gives false (one is running).
  bool begin_install() const {
    if (hooks.begin_install) return hooks.begin_install();
    return !(hooks.busy && hooks.busy());
  }
  void end_install() const {
    if (hooks.end_install) hooks.end_install();
  }

  // A collection runs: the update waits for its end, and the whole flow then
  // runs again from the manifest.
  void postpone(const std::string& offered, bool manual) const {
    LOG.info("Collecting is in progress. The update to v{} is postponed.", offered);
    if (manual)
      show(ui::dialogs::Kind::Information,
           QStringLiteral("Files are being collected right now. The update will be installed "
                          "after that finishes."));
    UpdateFlow* f = flow;
    // Done before the post: if the run has ended by the time the mark is made,
    // the flow starts again at once, and must not find this worker still "running".
    running->store(false);
    ui::post(anchor, [f, manual] { f->_postpone(manual); });
  }

  // A message box on the UI thread, owned by the main window.
  void show(ui::dialogs::Kind kind, QString text,
            ui::dialogs::Lines lines = ui::dialogs::Lines::Wrap) const {
    UpdateFlow* f = flow;
    ui::post(anchor, [f, kind, text, lines] {
      QWidget* owner = f->hooks_.window ? f->hooks_.window() : nullptr;
      switch (kind) {
        case ui::dialogs::Kind::Warning:
          ui::dialogs::warning(owner, text, lines);
          break;
        case ui::dialogs::Kind::Error:
          ui::dialogs::error(owner, text, lines);
          break;
        default:
          ui::dialogs::info(owner, text, lines);
          break;
      }
    });
  }
};

UpdateFlow::UpdateFlow(Hooks hooks)
    : hooks_(std::move(hooks)),
      public_key_(update::UPDATE_PUBLIC_KEY),
      anchor_(std::make_unique<QObject>()) {
  scheduler_ = [anchor = anchor_.get()](int ms, std::function<void()> task) {
    QTimer::singleShot(ms, anchor, std::move(task));
  };
}

UpdateFlow::~UpdateFlow() = default;

void UpdateFlow::schedule_automatic() {
  const auto cfg = hooks_.config();
  if (!cfg || !config::flag_setting(*cfg, config::key::UPDATE_ENABLED)) return;
  scheduler_(AUTO_DELAY_MS, [this] { _start_update_check(false); });
}

void UpdateFlow::_start_update_check(bool manual) {
  if (running_ && running_->load()) return;  // one worker at a time, also for "Check now"
  running_ = std::make_shared<std::atomic<bool>>(true);
  Job job{hooks_, session_, public_key_, QPointer<QObject>(anchor_.get()), this, running_};
  // Abandoned when the program ends: it holds everything it uses.
  std::thread([job = std::move(job), manual] {
    _update_worker(job, manual);
    job.running->store(false);
  }).detach();
}

void UpdateFlow::resume_postponed() {
  if (!postponed_) return;
  const bool manual = *postponed_;
  postponed_.reset();
  _start_update_check(manual);
}

void UpdateFlow::_postpone(bool manual) {
  // A manual postponement wins over an automatic one.
  postponed_ = (postponed_ && *postponed_) || manual;
  // The run may have ended between the worker's look at `busy` and now.
  if (!(hooks_.busy && hooks_.busy())) resume_postponed();
}

void UpdateFlow::_update_worker(const Job& job, bool manual) {
  using Kind = ui::dialogs::Kind;
  const auto cfg = job.hooks.config ? job.hooks.config() : nullptr;
  const std::string url = cfg ? config::text_setting(*cfg, config::key::UPDATE_URL) : std::string();

  std::optional<update::UpdateInfo> info;
  try {
    info = update::check(url, std::chrono::seconds(15), job.session);
  } catch (const update::UpdateError& e) {
    LOG.info("Update check failed: {}", e.what());
    if (manual)
      job.show(Kind::Warning,
               QStringLiteral("Could not check for updates.\n") + ui::qtext(e.what()));
    return;
  } catch (...) {
    const auto error = std::current_exception();
    LOG.error_with(error, fmt::format("[ERROR] Update check crashed: {}", log::what(error)));
    return;
  }

  if (!info) {
    LOG.info("Update check: already on the latest version (v{})", version::VERSION);
    if (manual)
      job.show(Kind::Information, QStringLiteral("You are on the latest version (v%1).")
                                      .arg(ui::qtext(std::string(version::VERSION))));
    return;
  }
  LOG.info("Update available: v{}", info->version);

  if (job.hooks.busy && job.hooks.busy()) {
    job.postpone(info->version, manual);
    return;
  }

  // Read again now: the user may have changed it since the worker started.
  const auto latest = job.hooks.config ? job.hooks.config() : cfg;
  if (!manual && !(latest && config::flag_setting(*latest, config::key::UPDATE_AUTO_INSTALL)))
    return;

  const auto failed = [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const update::UpdateNotSigned& e) {
      // Refused on purpose, and the updater has logged why as a WARNING: no
      // stack trace, and a box that says only that.
      if (manual) job.show(Kind::Error, ui::qtext(e.what()));
      return;
    } catch (...) {
    }
    const std::string text = log::what(error);
    LOG.error_with(error, fmt::format("[ERROR] Could not install the update: {}", text));
    if (manual)
      // Kept line by line: the checksum message sets its two digests in one column.
      job.show(Kind::Error,
               QStringLiteral("The update could not be installed.\n") + ui::qtext(text),
               ui::dialogs::Lines::Keep);
  };
  std::optional<Download> file;
  try {
    file.emplace(update::download(*info, job.session, job.public_key));
  } catch (...) {
    failed(std::current_exception());
    return;
  }
  // A run may have started while the file came: it is never cut short.
  if (!job.begin_install()) {
    job.postpone(info->version, manual);
    return;
  }
  try {
    update::apply_and_restart(file->path());
    file->installed();
  } catch (...) {
    job.end_install();
    failed(std::current_exception());
    return;
  }

  LOG.info("Update applied. Exiting so the new version can take over.");
  // The new copy already runs; this one must be gone soon, whatever else happens.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(EXIT_AFTER_SWAP_MS));
    log::flush();
    std::_Exit(0);
  }).detach();
  ui::post(job.anchor, [] { QCoreApplication::quit(); });
}

}  // namespace fendrel::app
