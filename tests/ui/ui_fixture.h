// Shared set-up for the window tests: a temporary program folder (settings,
// log, optionally the real assets), the log pointed at it, and dialog and
// folder-picker answerers that record every request instead of blocking.
#pragma once

#include "base/log.h"
#include "config/config_manager.h"
#include "tests/support/temp_dir.h"
#include "ui/dialogs.h"

#include <QString>

#include <filesystem>
#include <string>
#include <vector>

namespace fendrel::testing {

struct RecordedDialog {
  ui::dialogs::Kind kind;
  QString title;
  QString text;
  bool had_icon;
  ui::dialogs::Lines lines;
};

class UiFixture {
 public:
  // `with_assets` copies the repository's assets into the program folder.
  explicit UiFixture(bool with_assets = true) {
    namespace fs = std::filesystem;
    config::set_base_dir_for_tests(dir.path());
    log::setup(config::LOG_PATH(), false);
    if (with_assets) {
      fs::create_directories(dir / "assets");
      for (const char* name : {"icon.ico", "logo.png", "logo_dark.png"})
        fs::copy_file(fs::path(FENDREL_SOURCE_DIR) / "assets" / name, dir / "assets" / name);
    }
    ui::dialogs::set_answerer([this](const ui::dialogs::Request& r) {
      dialogs.push_back({r.kind, r.title, r.text, !r.icon.isNull(), r.lines});
      return answer_yes;
    });
  }
  ~UiFixture() {
    ui::dialogs::set_answerer({});
    log::shutdown();
  }
  UiFixture(const UiFixture&) = delete;
  UiFixture& operator=(const UiFixture&) = delete;

  // The log file's text so far.
  std::string log_text() const {
    log::flush();
    std::error_code ec;
    if (!std::filesystem::exists(config::LOG_PATH(), ec)) return {};
    return read_all(config::LOG_PATH());
  }

  TempDir dir;
  std::vector<RecordedDialog> dialogs;
  bool answer_yes = true;
};

}  // namespace fendrel::testing
