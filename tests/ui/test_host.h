// A host of a window test's own, without a main window.
#pragma once

#include "config/config_manager.h"
#include "ui/host.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fendrel::testing {

namespace fs = std::filesystem;

// A host of the test's own, without a main window: its own assets folder, its
// own lines (from any thread), the folders it was asked to open and the
// workers it was told of.
class TestHost : public ui::Host {
 public:
  explicit TestHost(const fs::path& assets) {
    config::Settings cfg = config::defaults();
    cfg["assets_root"] = assets.string();
    config_ = std::make_shared<const config::Settings>(std::move(cfg));
  }
  QWidget* window_parent() const override { return nullptr; }
  std::shared_ptr<const config::Settings> config() const override { return config_; }
  void log(const std::string& text) override { lines_->add(text); }
  std::function<void(const std::string&)> log_sink() const override {
    return [lines = lines_](const std::string& text) { lines->add(text); };
  }
  void open_path(const fs::path& path) override { opened.push_back(path); }
  WorkerTicket enter_worker(std::shared_ptr<std::atomic<bool>> stop) override {
    stops.push_back(std::move(stop));
    return std::make_shared<int>(0);
  }
  std::vector<std::string> lines() const { return lines_->all(); }

  std::vector<fs::path> opened;
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;

 private:
  struct Lines {
    void add(const std::string& text) {
      const std::lock_guard lock(mutex);
      texts.push_back(text);
    }
    std::vector<std::string> all() {
      const std::lock_guard lock(mutex);
      return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;  // guarded by mutex
  };
  std::shared_ptr<const config::Settings> config_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace fendrel::testing
