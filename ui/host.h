// What a window of the program sees of the application: the window it sits
// on, the settings, the details pane, the desktop's file manager and the gate
// that quitting closes on workers. The application implements it; a window
// holds a reference and never includes the application's own header, so the
// windows stay below it and tests can give a window a small host of their own.
//
// Threads: `log`, `log_sink`'s function and `enter_worker` may be called from
// any thread; everything else on the UI thread only. The host outlives every
// window it hosts; a worker that may outlive the window keeps what it uses
// (the log sink, its ticket) and never reaches the host itself.
#pragma once

#include "config/config_manager.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace fendrel::ui {

class Host {
 public:
  virtual ~Host() = default;

  // The window the hosted windows sit on and close with.
  virtual QWidget* window_parent() const = 0;
  // The current settings; the map is replaced whole on a save, never changed
  // in place, so a copy of the pointer stays complete.
  virtual std::shared_ptr<const config::Settings> config() const = 0;
  // One line in the details pane. Never writes the log file.
  virtual void log(const std::string& text) = 0;
  // `log` for workers that may outlive the window and the host: it keeps
  // alive by itself what it uses, and drops its lines once they can no
  // longer be shown.
  virtual std::function<void(const std::string&)> log_sink() const = 0;
  // Opens `path` in the desktop's file manager, or tells the user why not.
  virtual void open_path(const std::filesystem::path& path) = 0;
  // Registers a worker with its stop flag until the ticket is dropped:
  // quitting sets every registered flag and waits a little for the workers.
  using WorkerTicket = std::shared_ptr<void>;
  virtual WorkerTicket enter_worker(std::shared_ptr<std::atomic<bool>> stop) = 0;

  // The folder every download goes under, from the current settings.
  std::filesystem::path assets_root() const { return config::assets_root(*config()); }

 protected:
  Host() = default;
  Host(const Host&) = default;
  Host& operator=(const Host&) = default;
};

}  // namespace fendrel::ui
