#include "app/collector_app.h"

#include "app/main_window.h"
#include "app/main_window_panes.h"
#include "app/menu_entry.h"
#include "app/settings_window.h"
#include "base/log.h"
#include "base/text.h"
#include "config/version.h"
#include "license/credits.h"
#include "shopmusic/shopmusic_ui.h"
#include "ui/dialogs.h"
#include "ui/ui_common.h"
#include "update/updater.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#ifdef _WIN32
// shellapi.h needs the types of windows.h, so it comes second.
#include <windows.h>

#include <shellapi.h>
#include <system_error>
#else
#include <QProcess>
#endif

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

namespace fendrel::app {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG{"collector_app"};

constexpr std::size_t PROGRESS_LABEL_CHARS = 60;

QString& open_command() {
#ifdef __APPLE__
  static QString command = QStringLiteral("open");
#else
  static QString command = QStringLiteral("xdg-open");
#endif
  return command;
}

long long count_value(const config::Settings& cfg, const char* key) {
  const auto it = cfg.find(key);
  return it != cfg.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

// ---------------------------------------------------------------- plain operations

void setup_logging() {
#ifdef FENDREL_PACKAGED
  constexpr bool packaged = true;
#else
  constexpr bool packaged = false;
#endif
  // A false result means no file copy; the program runs on all the same.
  log::setup(config::LOG_PATH(), !packaged);
}

void set_open_folder_command(const QString& program) {
  open_command() = program;
}

namespace {

// Hands an existing file or folder to the desktop (its file manager, or the
// browser for a page); gives the system's reason when it refuses, else empty.
QString _open_on_desktop(const fs::path& path) {
  // Absolute, so that no name can be taken for an option of the opener.
  const QString target =
      QDir::toNativeSeparators(QFileInfo(ui::qtext(text::path_utf8(path))).absoluteFilePath());
  QString failure;
#ifdef _WIN32
  const std::wstring wide = target.toStdWString();
  const auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (code <= 32)
    failure = ui::qtext(std::system_category().message(static_cast<int>(GetLastError())));
#else
  QProcess opener;
  opener.setProgram(open_command());
  opener.setArguments({target});
  opener.setStandardInputFile(QProcess::nullDevice());
  if (!opener.startDetached()) {
    failure = opener.errorString();
    if (failure.isEmpty()) failure = QStringLiteral("The file manager could not be started.");
  }
#endif
  return failure;
}

}  // namespace

void open_folder(const fs::path& path, QWidget* parent) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) {
    ui::dialogs::warning(parent, QStringLiteral("That folder does not exist yet."));
    return;
  }
  const QString failure = _open_on_desktop(path);
  if (!failure.isEmpty())
    ui::dialogs::error(parent, QStringLiteral("Could not open the folder.\n") + failure);
}

void open_credits(const fs::path& topic, QWidget* parent) {
  try {
    license::write_credits(topic);
  } catch (const std::exception& e) {
    ui::dialogs::error(parent,
                       QStringLiteral("Could not write the credits.\n") + ui::qtext(e.what()));
    return;
  }
  const QString failure = _open_on_desktop(topic / "CREDITS.html");
  if (!failure.isEmpty())
    ui::dialogs::error(parent, QStringLiteral("Could not open the credits.\n") + failure);
}

void _show_already_open() {
  QWidget owner;  // never shown: it only gives the box its icon
  ui::apply_icon(&owner);
  ui::dialogs::info(&owner,
                    QStringLiteral("%1 is already open.\n\nLook for its window on the taskbar.")
                        .arg(ui::qtext(version::PRODUCT_NAME)));
}

std::string_view _summary_kind(const collect::Result& result) {
  if (result.stopped) return "warn";
  if (result.failed > 0 && result.downloaded() == 0) return "bad";
  if (result.failed > 0) return "warn";
  return "ok";
}

QString _failures_text(const collect::Result& result) {
  return ui::dialogs::failures_text(result.failures);
}

QString _progress_text(int done, int total, const std::string& label) {
  return QStringLiteral("%1 of %2   %3")
      .arg(done)
      .arg(total)
      .arg(ui::qtext(text::left_chars(label, PROGRESS_LABEL_CHARS)));
}

// ---------------------------------------------------------------- CollectorApp

struct CollectorApp::WorkInputs {
  std::shared_ptr<const config::Settings> config;
  std::shared_ptr<std::atomic<bool>> stop;
  collect::Options options;
};

CollectorApp::CollectorApp()
    : settings_(std::make_shared<SettingsSlot>()),
      busy_(std::make_shared<std::atomic<bool>>(false)),
      install_gate_(std::make_shared<InstallGate>()),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)) {
  settings_->current = std::make_shared<const config::Settings>(config::load_config());
  auto* window = new MainWindow();
  window_ = window;
  window_target_ = window;
  ui::apply_icon(window);
  // Before the window's widgets exist, so they are styled once, not twice.
  ui::style_buttons(window);
  window->set_close_handler([this] { return _on_close(); });
  lines_ = std::make_shared<ui::LineBurst>(window_target_, [this](const QStringList& lines) {
    if (MainWindow* w = window_.data()) w->details()->append_lines(lines);
  });
  progress_ =
      std::make_shared<ui::Latest<Progress>>(window_target_, [this](const Progress& latest) {
        if (MainWindow* w = window_.data()) {
          w->progress()->set_progress(latest.done, latest.total);
          w->progress()->set_status(latest.status);
        }
      });
  update::cleanup_old();
  // The update worker may outlive this object: its hooks hold what they use.
  updates_ = std::make_unique<UpdateFlow>(
      UpdateFlow::Hooks{config_reader(), busy_reader(), [this] { return root(); },
                        [gate = install_gate_, busy = busy_] { return gate->begin_install(*busy); },
                        [gate = install_gate_] { gate->end_install(); }});
  _build();
  ui::center(window, 780, 700);
}

CollectorApp::~CollectorApp() {
  stop_flag_->store(true);
  posts_.close();
  wait_for_worker();
  delete window_.data();
}

void CollectorApp::_build() {
  MainWindow* w = window_.data();
  w->build();
  w->inputs()->show_settings(*config());
  QObject::connect(w->go_button(), &QPushButton::clicked, w, [this] { start(); });
  QObject::connect(w->stop_button(), &QPushButton::clicked, w, [this] { stop(); });
  QObject::connect(w->open_button(), &QPushButton::clicked, w, [this] { open_topic(); });
  QObject::connect(w->settings_button(), &QPushButton::clicked, w, [this] { open_settings(); });
  QObject::connect(w->shop_music_button(), &QPushButton::clicked, w, [this] { open_shop_music(); });
  refresh_notice();
  log(fmt::format("{} v{}", version::PRODUCT_NAME, version::VERSION));
  log(fmt::format("Files go to: {}",
                  text::path_utf8(config::assets_root(*config()).make_preferred())));
}

void CollectorApp::run() {
  LOG.info("{} v{} starting.", version::PRODUCT_NAME, version::VERSION);
  updates_->schedule_automatic();
  if (MainWindow* w = window_.data()) {
    QObject::connect(w, &QObject::destroyed, qApp, &QCoreApplication::quit);
    w->show();
    // Once the window is up: the menu entry question of a packaged build's first start.
    QTimer::singleShot(0, w, [w] { menu_entry::offer_at_start(w); });
    QApplication::exec();
  }
  // The loop has ended: whatever a worker posts from now on is dropped.
  posts_.close();
}

std::shared_ptr<const config::Settings> CollectorApp::config() const {
  std::lock_guard lock(settings_->mutex);
  return settings_->current;
}

std::function<std::shared_ptr<const config::Settings>()> CollectorApp::config_reader() const {
  return [slot = settings_] {
    std::lock_guard lock(slot->mutex);
    return slot->current;
  };
}

std::function<bool()> CollectorApp::busy_reader() const {
  return [flag = busy_] { return flag->load(); };
}

bool CollectorApp::_begin_install() {
  return install_gate_->begin_install(*busy_);
}

void CollectorApp::_end_install() {
  install_gate_->end_install();
}

bool CollectorApp::InstallGate::begin_install(const std::atomic<bool>& busy) {
  std::lock_guard lock(mutex);
  if (busy.load()) return false;
  installing_ = true;
  return true;
}

void CollectorApp::InstallGate::end_install() {
  std::lock_guard lock(mutex);
  installing_ = false;
}

bool CollectorApp::InstallGate::begin_run(std::atomic<bool>& busy) {
  std::lock_guard lock(mutex);
  if (installing_) return false;
  busy.store(true);
  return true;
}

bool CollectorApp::InstallGate::installing() {
  std::lock_guard lock(mutex);
  return installing_;
}

void CollectorApp::_set_config(config::Settings cfg) {
  auto next = std::make_shared<const config::Settings>(std::move(cfg));
  std::lock_guard lock(settings_->mutex);
  settings_->current = std::move(next);
}

namespace {

QString stamped(const std::string& text) {
  return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") +
         ui::qtext(text);
}

}  // namespace

void CollectorApp::log(const std::string& text) {
  if (ui::on_ui_thread()) {
    lines_->deliver();  // lines of workers that are still waiting come first
    if (MainWindow* w = window_.data()) w->details()->append(stamped(text));
    return;
  }
  lines_->send(stamped(text));
}

std::function<void(const std::string&)> CollectorApp::log_sink() const {
  return [lines = lines_](const std::string& text) { lines->send(stamped(text)); };
}

void CollectorApp::save_config(const config::Settings& cfg) {
  config::Settings clean = config::sanitize(cfg);
  _set_config(clean);
  config::save_config(clean);
  LOG.info("Settings saved.");
  refresh_notice();
}

void CollectorApp::open_path(const fs::path& path) {
  open_folder(path, window_.data());
}

void CollectorApp::open_topic() {
  open_folder(last_topic_path_ ? *last_topic_path_ : config::assets_root(*config()),
              window_.data());
}

void CollectorApp::refresh_notice() {
  MainWindow* w = window_.data();
  if (!w) return;
  MainWindow::clear_area(w->notice_area());
  if (!config::has_any_key(*config())) {
    ui::notice(w->notice_area(), "info",
               QStringLiteral("No stock site key yet. Open Settings and add a free Pexels or "
                              "Pixabay key - fonts work without any key."),
               QStringLiteral("Open Settings"), ui::qtext(version::MANUAL_URL));
  }
}

void CollectorApp::start() {
  MainWindow* w = window_.data();
  // While an update is put in place this copy is about to make way for the
  // new one: a run would be cut short.
  if (busy_->load() || install_gate_->installing() || !w) return;
  if (text::trim(w->inputs()->topic().toStdString()).empty()) {
    ui::dialogs::warning(w, QStringLiteral("Type a topic first - it becomes the folder name."));
    return;
  }
  if (!config::has_any_key(*config()) && !w->inputs()->want_fonts()) {
    ui::dialogs::warning(w, QStringLiteral("There is no stock site key yet, so there is nothing to "
                                           "download.\n\nOpen Settings and add a free Pexels or "
                                           "Pixabay key."));
    open_settings();
    return;
  }
  try {
    _remember_inputs();
  } catch (...) {
    // No run and no message box; the record says why.
    LOG.error_with(std::current_exception(), "Could not save the settings before collecting.");
    return;
  }

  if (!install_gate_->begin_run(*busy_)) return;  // an update began in the meantime
  MainWindow::clear_area(w->summary_area());
  w->summary_area()->hide();
  stop_flag_->store(false);
  w->go_button()->setEnabled(false);
  w->stop_button()->setEnabled(true);
  w->progress()->reset();
  w->progress()->set_status(QStringLiteral("Starting…"));

  if (worker_.joinable()) worker_.join();  // the previous run has already posted its end
  WorkInputs inputs{config(), stop_flag_, collect_options_};
  const QPointer<QObject> target = w;  // copied here, on the UI thread
  worker_ = std::thread([this, inputs = std::move(inputs), target] {
    collect::Result result = _work(inputs, this);
    ui::post(target, [this, result = std::move(result)] { _finished(result); });
  });
}

collect::Result CollectorApp::_work(const WorkInputs& inputs, CollectorApp* app) {
  const config::Settings& cfg = *inputs.config;
  collect::Counts counts;
  for (const config::CountKey& c : config::COUNT_KEYS) counts[c.kind] = count_value(cfg, c.setting);
  std::optional<collect::Collector> collector;
  try {
    collector.emplace(
        config::collector_keys(cfg), [app](const std::string& line) { app->log(line); },
        [app](int done, int total, const std::string& label) {
          app->_on_progress(done, total, label);
        },
        [stop = inputs.stop] { return stop->load(); }, inputs.options);
    return collector->run(config::assets_root(cfg),
                          config::text_setting(cfg, config::key::LAST_TOPIC),
                          config::text_setting(cfg, config::key::LAST_QUERY), counts,
                          config::flag_setting(cfg, config::key::WANT_FONTS));
  } catch (...) {
    const auto error = std::current_exception();
    const std::string what = log::what(error);
    LOG.error_with(error, fmt::format("[ERROR] Collecting crashed: {}", what));
    app->log(fmt::format("Something went wrong: {}", what));
    collect::Result result = collector ? collector->result : collect::Result{};
    result.failures.emplace_back("(unexpected)", what);
    result.failed += 1;
    return result;
  }
}

void CollectorApp::_remember_inputs() {
  MainWindow* w = window_.data();
  if (!w) return;
  config::Settings copy = *config();
  copy[config::key::LAST_TOPIC] = text::trim(w->inputs()->topic().toStdString());
  copy[config::key::LAST_QUERY] = text::trim(w->inputs()->query().toStdString());
  for (const auto& [key, value] : w->inputs()->counts()) copy[key] = value;
  copy[config::key::WANT_FONTS] = w->inputs()->want_fonts();
  config::Settings clean = config::sanitize(copy);
  _set_config(clean);
  config::save_config(clean);
}

void CollectorApp::_on_progress(int done, int total, const std::string& label) {
  // Posted even from the UI thread, so updates keep their order with the lines.
  progress_->send(Progress{done, total, _progress_text(done, total, label)});
}

void CollectorApp::stop() {
  MainWindow* w = window_.data();
  if (!busy_->load()) return;
  stop_flag_->store(true);
  if (w) {
    w->stop_button()->setEnabled(false);
    w->progress()->set_status(QStringLiteral("Stopping after the current file…"));
  }
  log("Stopping…");
}

void CollectorApp::_finished(collect::Result result) {
  busy_->store(false);
  last_topic_path_ = result.topic_path;
  last_result_ = result;
  MainWindow* w = window_.data();
  if (!w) return;
  w->go_button()->setEnabled(true);
  w->stop_button()->setEnabled(false);
  w->progress()->set_status(result.stopped ? QStringLiteral("Stopped.") : QStringLiteral("Done."));
  const std::string summary = result.summary();
  LOG.info("Collect finished: {}", summary);
  log(summary);
  if (!result.caution.empty()) log(result.caution);
  _show_summary(result);
  updates_->resume_postponed();
}

void CollectorApp::open_settings() {
  if (!window_.isNull()) (new SettingsWindow(*this))->show();
}

shopmusic::ShopMusicWindow* CollectorApp::open_shop_music() {
  if (window_.isNull()) return nullptr;
  auto* window = new shopmusic::ShopMusicWindow(
      *this, shop_music_addresses_ ? *shop_music_addresses_ : shopmusic::ServiceAddresses{});
  window->show();
  return window;
}

void CollectorApp::set_shop_music_addresses(shopmusic::ServiceAddresses addresses) {
  shop_music_addresses_ = std::make_unique<shopmusic::ServiceAddresses>(std::move(addresses));
}

QWidget* CollectorApp::window_parent() const {
  return root();
}

void CollectorApp::_show_summary(const collect::Result& result) {
  MainWindow* w = window_.data();
  if (!w) return;
  QWidget* area = w->summary_area();
  MainWindow::clear_area(area);
  const std::string_view kind = _summary_kind(result);
  QString text = ui::qtext(result.summary());
  if (result.topic_path) text += QStringLiteral("\n") + ui::native_path(*result.topic_path);
  QFrame* strip = ui::notice(area, kind, text);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(14, 0, 14, 8);
  row->setSpacing(8);
  auto* open = ui::make_button(QStringLiteral("Open folder"), ui::ButtonStyle::Ghost, strip);
  open->setObjectName(QStringLiteral("summaryOpenFolder"));
  QObject::connect(open, &QPushButton::clicked, open, [this] { open_topic(); });
  row->addWidget(open);
  if (!result.failures.empty()) {
    auto* what = ui::make_button(QStringLiteral("What failed?"), ui::ButtonStyle::Ghost, strip);
    what->setObjectName(QStringLiteral("whatFailed"));
    QObject::connect(what, &QPushButton::clicked, what, [this, result] { _show_failures(result); });
    row->addWidget(what);
  }
  std::error_code ec;
  if (result.topic_path && fs::is_regular_file(*result.topic_path / "CREDITS.html", ec)) {
    auto* credits = ui::make_button(QStringLiteral("&Credits"), ui::ButtonStyle::Ghost, strip);
    credits->setObjectName(QStringLiteral("summaryCredits"));
    credits->setAccessibleDescription(
        QStringLiteral("Opens CREDITS.html in the web browser: who made each file and the "
                       "credit line to paste"));
    QObject::connect(credits, &QPushButton::clicked, credits,
                     [this, topic = *result.topic_path] { open_credits(topic, window_.data()); });
    row->addWidget(credits);
  }
  row->addStretch(1);
  qobject_cast<QVBoxLayout*>(strip->layout())->addLayout(row);
  // Beside the summary, never inside it: the files the topic holds that may
  // not promote a business.
  if (!result.caution.empty()) {
    // A strip of its own, a little apart, so it does not read as part of the summary.
    auto* apart = new QWidget(area);
    auto* apart_layout = new QVBoxLayout(apart);
    apart_layout->setContentsMargins(0, 6, 0, 0);
    apart_layout->setSpacing(0);
    area->layout()->addWidget(apart);
    QFrame* caution = ui::notice(apart, "warn", ui::qtext(result.caution));
    caution->setObjectName(QStringLiteral("promotionCaution"));
  }
  // Tab reaches the summary's buttons where they stand: after the window's
  // own buttons, before the details pane under them.
  QWidget* previous = w->settings_button();
  for (auto* button : strip->findChildren<QPushButton*>()) {
    QWidget::setTabOrder(previous, button);
    previous = button;
  }
  QWidget::setTabOrder(previous, w->details()->pane());
  area->show();
}

void CollectorApp::_show_failures(const collect::Result& result) {
  ui::dialogs::info(window_.data(), _failures_text(result));
}

bool CollectorApp::_on_close() {
  if (busy_->load()) {
    if (!ui::dialogs::ask_yes_no(
            window_.data(), QStringLiteral("Files are still being collected.\n\nStop and close?")))
      return false;
    stop_flag_->store(true);
  }
  // The window destroys itself; its end ends the event loop (see run).
  return true;
}

void CollectorApp::wait_for_worker() {
  if (worker_.joinable()) worker_.join();
  if (!shop_workers_->stop_all(SHOP_MUSIC_WIND_DOWN))
    LOG.warning("{} shop music worker(s) still running at exit.", shop_workers_->running());
}

// ---------------------------------------------------------------- WorkerGate

WorkerGate::Ticket WorkerGate::enter(std::shared_ptr<std::atomic<bool>> stop) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    inside_.emplace(id, std::move(stop));
  }
  // The ticket's deleter runs when the worker lets go of it.
  return Ticket(nullptr, [gate = shared_from_this(), id](void*) {
    {
      std::lock_guard lock(gate->mutex_);
      gate->inside_.erase(id);
    }
    gate->left_.notify_all();
  });
}

bool WorkerGate::stop_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  for (auto& [id, stop] : inside_) stop->store(true);
  return left_.wait_for(lock, limit, [this] { return inside_.empty(); });
}

std::size_t WorkerGate::running() {
  std::lock_guard lock(mutex_);
  return inside_.size();
}

}  // namespace fendrel::app
