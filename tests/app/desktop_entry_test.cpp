// The applications-menu entry on real folders: what desktop-file-validate
// says of it, whether GLib loads it and starts exactly this executable, the
// paths refused, reading an entry back, the icons, removal, the remembered
// answer, and an update that keeps the entry right.
#include "app/desktop_entry.h"

#include "base/log.h"
#include "base/text.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::app::desktop_entry {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run;
using testing::shell_quote;
using testing::TempDir;
using testing::write_all;

// The one argument of an Exec value, read back as a desktop reads it: first
// the string escapes, then the quoting, then "%%".
std::string exec_path_of(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  const std::string raw = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
    value += raw[i];
  }
  EXPECT_EQ(value.front(), '"');
  EXPECT_EQ(value.back(), '"');
  std::string path;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\')
      ++i;
    else if (value[i] == '%')
      ++i;
    path += value[i];
  }
  return path;
}

class DesktopEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("command -v desktop-file-validate").first, 0)
        << "desktop-file-validate is missing (bash tools/bootstrap installs it)";
  }
  TempDir dir_;
  fs::path data_ = dir_.path() / "share";
};

// Each path either is refused before anything is written, with a reason, or
// gives an entry that desktop-file-validate passes without a hint and that
// GLib (gio launch: its own loader and launcher, as GNOME's and most other
// menus use) loads and starts, running exactly that executable.
TEST_F(DesktopEntryTest, GLibStartsExactlyThisProgramOrItIsRefused) {
  ASSERT_EQ(run("command -v gio").first, 0)
      << "gio is missing (bash tools/bootstrap installs libglib2.0-bin)";
  struct Case {
    std::string folder;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Korvant Fendrel", false},
      {"dollar $HOME and `tick`", false},
      {"quote \" and 'single'", false},
      {R"(back\slash and \s \n)", false},
      {"tilde ~ and (parens) [b] {c}", false},
      {"hash # star * ? = <>", false},
      {"semi; a|b & c", false},
      {"  spaces round  ", false},
      {"Müller Программы ☕ 日本", false},
      {"100% off", true},
      {"%f and %U", true},
      {"%%", true},
      {"tab\there", true},
  };
  const fs::path report = dir_.path() / "started.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path exe = dir_.path() / text::utf8_path(c.folder) / "fendrel";
    fs::create_directories(exe.parent_path());
    write_all(exe, "#!/bin/sh\nprintf %s \"$0\" > " + shell_quote(report.string()) + "\n");
    fs::permissions(exe, fs::perms(0755));
    fs::remove_all(data_);
    const auto why = refusal(text::path_utf8(exe));
    EXPECT_EQ(why.has_value(), c.refused);
    if (c.refused) {
      EXPECT_THROW(install(data_, exe, {{16, "png"}}), std::invalid_argument);
      EXPECT_FALSE(fs::exists(data_));  // nothing written, not even an icon
      continue;
    }
    install(data_, exe, {});
    const std::string entry = read_all(entry_path(data_));
    EXPECT_EQ(exec_path_of(entry), text::path_utf8(exe)) << entry;
    EXPECT_EQ(installed_exe(data_), exe);
    EXPECT_TRUE(starts(data_, exe));
    const auto [status, said] =
        run("desktop-file-validate " + shell_quote(entry_path(data_).string()));
    EXPECT_EQ(status, 0) << said << entry;
    EXPECT_EQ(said, "") << entry;  // not even a hint

    fs::remove(report);
    const auto [launched, gio_said] = run("gio launch " + shell_quote(entry_path(data_).string()));
    EXPECT_EQ(launched, 0) << gio_said << entry;
    std::string started;
    for (int i = 0; i < 500 && started.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      started = read_all(report);
    }
    EXPECT_EQ(started, exe.string()) << entry;
  }
}

TEST_F(DesktopEntryTest, TheRefusalSaysWhyAndWhatToDo) {
  const std::string path = "/home/u/100% Sale/Korvant-Fendrel/fendrel";
  std::string said;
  try {
    install(data_, path, {});
  } catch (const std::invalid_argument& e) {
    said = e.what();
  }
  EXPECT_EQ(said,
            "Desktop menus cannot start a program whose path contains \"%\" (" + path +
                "). Rename or move its folder so that the path has no \"%\", then add the entry "
                "again from Settings.");
  EXPECT_NE(refusal("/opt/line\nbreak/fendrel").value_or("").find("Move the program"),
            std::string::npos);
}

TEST_F(DesktopEntryTest, AnEntryStartsOnlyTheProgramItNames) {
  const fs::path here = "/home/u/Fendrel/fendrel";
  install(data_, here, {});
  EXPECT_TRUE(starts(data_, here));
  EXPECT_FALSE(starts(data_, "/home/u/Moved/fendrel"));
  EXPECT_FALSE(starts(dir_.path() / "elsewhere", here));  // no entry at all

  // Entries we did not write the way we write them are not read as ours.
  const std::string ours = read_all(entry_path(data_));
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = ours;
    text.replace(text.find(from), from.size(), to);
    write_all(entry_path(data_), text);
    return installed_exe(data_);
  };
  EXPECT_EQ(edited("Exec=\"/home/u/Fendrel/fendrel\"", "Exec=\"/home/u/Fendrel/fendrel\" %U"),
            std::nullopt);
  EXPECT_EQ(edited("Exec=\"/home/u/Fendrel/fendrel\"", "Exec=/home/u/Fendrel/fendrel"),
            std::nullopt);
  EXPECT_EQ(edited("TryExec=/home/u/Fendrel/fendrel", "TryExec=/home/u/Other/fendrel"),
            std::nullopt);
  EXPECT_EQ(edited("TryExec=/home/u/Fendrel/fendrel", "TryExec=/home/u/Fendrel/fendrel"), here);
}

TEST_F(DesktopEntryTest, PathsNoExecLineCanHoldAreRefused) {
  for (const std::string& bad :
       {std::string("/opt/line\nbreak/fendrel"), std::string("/opt/tab\there"),
        std::string("/opt/bad\xff utf8/fendrel"), std::string("/opt/nul\x7f/fendrel")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(exec_argument(bad).has_value());
    EXPECT_THROW(install(data_, fs::path(bad), {{16, "png"}}), std::invalid_argument);
    EXPECT_FALSE(fs::exists(data_));  // nothing written, not even an icon
  }
}

TEST_F(DesktopEntryTest, IconsInTheUsualSizesAndOneClickRemoval) {
  std::map<int, std::string> pngs;
  for (int size : ICON_SIZES) pngs[size] = "png of " + std::to_string(size);
  install(data_, "/home/u/Fendrel/fendrel", pngs);
  EXPECT_EQ(read_all(data_ / "icons/hicolor/48x48/apps/example.korvant.fendrel.png"), "png of 48");
  for (int size : ICON_SIZES) EXPECT_TRUE(fs::exists(icon_path(data_, size))) << size;
  EXPECT_NE(read_all(entry_path(data_)).find("\nIcon=example.korvant.fendrel\n"),
            std::string::npos);

  desktop_entry::remove(data_);
  EXPECT_FALSE(fs::exists(entry_path(data_)));
  for (int size : ICON_SIZES) EXPECT_FALSE(fs::exists(icon_path(data_, size))) << size;
  EXPECT_FALSE(installed_exe(data_).has_value());
  EXPECT_NO_THROW(desktop_entry::remove(data_));  // twice is fine
}

TEST_F(DesktopEntryTest, DataHomeFollowsTheBaseDirectoryRules) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* xdg;
    fs::path expected;
  };
  for (const Case& c :
       {Case{nullptr, "/home/someone/.local/share"}, Case{"", "/home/someone/.local/share"},
        Case{"relative/share", "/home/someone/.local/share"}, Case{"/data/share", "/data/share"}}) {
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(data_home(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  EXPECT_EQ(entry_path("/data/share"),
            fs::path("/data/share/applications/example.korvant.fendrel.desktop"));
  ::setenv("HOME", home.c_str(), 1);
  if (saved_xdg)
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(DesktopEntryTest, AnswerIsRememberedBesideTheSettingsForThatPlace) {
  const fs::path here = dir_.path() / "Fendrel";
  fs::create_directories(here);
  EXPECT_FALSE(asked(here));
  remember_answer(here, false);
  EXPECT_TRUE(asked(here));
  EXPECT_EQ(read_all(here / ASKED_FILE), "no\n" + here.string() + "\n");
  // The folder moved, and the answer with it: asked again in the new place.
  const fs::path moved = dir_.path() / "Moved";
  fs::rename(here, moved);
  EXPECT_FALSE(asked(moved));
  // An answer kept before places were: it holds wherever it is.
  write_all(moved / ASKED_FILE, "yes\n");
  EXPECT_TRUE(asked(moved));
  EXPECT_TRUE(in_users_own_folder(dir_.path() / "fendrel"));
  EXPECT_FALSE(in_users_own_folder(dir_.path() / "missing" / "fendrel"));
}

TEST_F(DesktopEntryTest, EntryStillRightAfterAnUpdate) {
  // The program in a folder of its own, its entry written; then an update swaps it.
  const fs::path app = dir_.path() / "My Apps" / "Fendrel";
  fs::create_directories(app);
  const fs::path exe = app / "fendrel";
  write_all(exe, "old version");
  fs::permissions(exe, fs::perms(0755));
  install(data_, exe, {});
  const std::string before = read_all(entry_path(data_));

  log::setup(dir_.path() / "fendrel.log", false);
  const fs::path new_file = dir_.path() / "fendrel_update_new";
  fs::copy_file(FENDREL_PROBE_PATH, new_file);
  const fs::path report = dir_.path() / "probe.txt";
  ::setenv("FENDREL_PROBE_OUT", report.c_str(), 1);
  ASSERT_TRUE(update::_swap_and_start(exe, new_file));
  for (int i = 0; i < 3000 && !fs::exists(report); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::unsetenv("FENDREL_PROBE_OUT");

  // The entry names the same path, and that path now holds the new version, which runs.
  EXPECT_EQ(read_all(entry_path(data_)), before);
  EXPECT_EQ(installed_exe(data_), exe);
  EXPECT_EQ(read_all(exe), read_all(FENDREL_PROBE_PATH));
  EXPECT_NE(read_all(report).find("argv0=" + exe.string()), std::string::npos) << read_all(report);
}

}  // namespace
}  // namespace fendrel::app::desktop_entry
