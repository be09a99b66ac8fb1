// The swap and restart on real files in a temporary folder, with a small
// program (probe_main.cpp) as the new version that reports how it was started.
#include "update/updater.h"

#include "base/log.h"
#include "tests/support/temp_dir.h"

#include "config/config_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

extern char** environ;

namespace fendrel::update {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

const fs::path PROBE = FENDREL_PROBE_PATH;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The probe's report, once it has written it.
std::string wait_for(const fs::path& report) {
  for (int i = 0; i < 3000 && !fs::exists(report); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read_all(report);
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setup(dir_ / "fendrel.log", false);
    write_all(exe_, "old version");
    fs::permissions(exe_, fs::perms(0750));
    fs::copy_file(PROBE, new_file_);
    ::setenv("FENDREL_PROBE_OUT", report_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FENDREL_PROBE_OUT");
    log::shutdown();
  }
  std::string log_text() {
    log::flush();
    return read_all(dir_ / "fendrel.log");
  }
  std::string error_of() {
    try {
      _swap_and_start(exe_, new_file_);
    } catch (const UpdateError& e) {
      return e.what();
    }
    return "(no UpdateError)";
  }

  TempDir dir_;
  fs::path exe_ = dir_ / "fendrel";
  fs::path old_ = dir_ / "fendrel.old";
  fs::path new_file_ = dir_ / "fendrel_update_ab12cd";
  fs::path report_ = dir_ / "report";
};

TEST_F(SwapTest, NewCopyTakesThePathAndStartsClean) {
  // A handle of ours that must not reach the new copy.
  const int leak = ::open(exe_.c_str(), O_RDONLY);
  ASSERT_GE(leak, 3);
  ::setenv("DESKTOP_STARTUP_ID", "launcher-42", 1);
  ::setenv("FENDREL_PROBE_KEEP", "kept", 1);
  const std::string probe_bytes = read_all(PROBE);
  // Signal settings of ours that an exec would otherwise hand on.
  sigset_t usr1;
  sigset_t before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);

  EXPECT_TRUE(_swap_and_start(exe_, new_file_));
  const std::string report = wait_for(report_);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGPIPE, previous_pipe);
  ::close(leak);
  ::unsetenv("DESKTOP_STARTUP_ID");
  ::unsetenv("FENDREL_PROBE_KEEP");

  EXPECT_NE(report.find("argc=1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("argv0=" + exe_.string() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("session_leader=yes\n"), std::string::npos) << report;
  EXPECT_NE(report.find("DESKTOP_STARTUP_ID=(unset)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("FENDREL_PROBE_KEEP=kept\n"), std::string::npos) << report;
  EXPECT_NE(report.find("sigusr1_blocked=no\n"), std::string::npos) << report;
  EXPECT_NE(report.find("sigpipe_ignored=no\n"), std::string::npos) << report;
  // Only the standard streams (whichever of them this test has open).
  const auto fds_at = report.find("fds=");
  const std::string fds = report.substr(fds_at + 4, report.find('\n', fds_at) - fds_at - 4);
  EXPECT_EQ(fds.find(std::to_string(leak) + ","), std::string::npos) << fds;
  for (std::size_t at = 0; at < fds.size(); at = fds.find(',', at) + 1)
    EXPECT_LE(std::stoi(fds.substr(at)), 2) << fds;

  EXPECT_EQ(read_all(exe_), probe_bytes);
  EXPECT_EQ(read_all(old_), "old version");
  EXPECT_FALSE(fs::exists(new_file_));
  EXPECT_NE(log_text().find("Update applied. Starting the new process and exiting."),
            std::string::npos);
}

TEST_F(SwapTest, ModeFollowsThePreviousVersionPlusExecute) {
  const std::pair<unsigned, unsigned> cases[] = {{0750, 0751}, {0700, 0711}, {0644, 0755},
                                                 {0600, 0711}, {0555, 0555}, {04755, 0755}};
  for (auto [before, after] : cases) {
    SCOPED_TRACE(before);
    fs::remove(exe_);
    fs::remove(old_);
    write_all(exe_, "old version");
    ::chmod(exe_.c_str(), before);
    fs::copy_file(PROBE, new_file_, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(_swap_and_start(exe_, new_file_));
    EXPECT_EQ(mode_of(exe_), after);
    // The probe's report written before the next one starts, and before the
    // folder goes: nothing may land in the temporary folder afterwards.
    wait_for(report_);
    fs::remove(report_);
  }
}

TEST_F(SwapTest, StalePreviousVersionFileIsReplaced) {
  write_all(old_, "two versions ago");
  ASSERT_TRUE(_swap_and_start(exe_, new_file_));
  EXPECT_EQ(read_all(old_), "old version");
  wait_for(report_);
}

TEST_F(SwapTest, StartFailurePutsBothFilesBack) {
  write_all(new_file_, "not a program");
  EXPECT_EQ(error_of(), "Could not start the new version: Exec format error");
  EXPECT_EQ(read_all(exe_), "old version");
  EXPECT_EQ(mode_of(exe_), 0750u);
  EXPECT_EQ(read_all(new_file_), "not a program");
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(SwapTest, PreviousVersionFileThatCannotGo) {
  fs::create_directory(old_);
  write_all(old_ / "busy", "x");
  EXPECT_EQ(error_of(), "Could not remove the previous version file: Directory not empty");
  EXPECT_EQ(read_all(exe_), "old version");
  EXPECT_TRUE(fs::exists(new_file_));
}

TEST_F(SwapTest, ExecutableThatCannotMoveAsideGivesTheFileSystemError) {
  fs::remove(exe_);
  EXPECT_THROW(_swap_and_start(exe_, new_file_), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(new_file_));
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(SwapTest, NewFileThatCannotBePutInPlace) {
  fs::remove(new_file_);
  EXPECT_EQ(error_of(), "Could not put the new version in place: No such file or directory");
  EXPECT_EQ(read_all(exe_), "old version");
  EXPECT_FALSE(fs::exists(old_));
}

// Runs `body` in a child process with a private mount namespace in which
// `mount_point` holds a fresh tmpfs: another file system than the rest of
// the test's folder, as a RAM /tmp is. The tmpfs goes with the child. Gives
// the child's exit status, or 77 when this system grants no namespace.
int in_tmpfs_namespace(const fs::path& mount_point, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      // Not root: a user namespace of our own grants the mount.
      const std::string uid = "0 " + std::to_string(::getuid()) + " 1";
      const std::string gid = "0 " + std::to_string(::getgid()) + " 1";
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
      write_all("/proc/self/setgroups", "deny");
      write_all("/proc/self/uid_map", uid);
      write_all("/proc/self/gid_map", gid);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64m") != 0)
      ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The download on another file system than the executable: no rename can
// bring it over, so it is copied beside the executable, synced, and the copy
// takes the executable's name. No copy is left behind, whatever the outcome.
TEST_F(SwapTest, DownloadOnAnotherFileSystem) {
  const fs::path ram = dir_ / "ram";
  fs::create_directory(ram);
  const std::string probe_bytes = read_all(PROBE);
  struct Case {
    const char* name;
    std::string new_bytes;
    std::string error;  // empty: started
  };
  const Case cases[] = {
      {"started", probe_bytes, ""},
      {"start fails", "not a program", "Could not start the new version: Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exe_);
    fs::remove(old_);
    fs::remove(report_);
    write_all(exe_, "old version");
    fs::permissions(exe_, fs::perms(0750));
    const fs::path outcome = dir_ / "outcome";
    const int status = in_tmpfs_namespace(ram, [&] {
      const fs::path download = ram / "fendrel_update_x1y2z3";
      write_all(download, c.new_bytes);
      std::string text;
      try {
        _swap_and_start(exe_, download);
        text = "started";
      } catch (const UpdateError& e) {
        text = e.what();
      } catch (const std::exception& e) {
        text = std::string("other: ") + e.what();
      }
      const bool kept = fs::exists(download) && read_all(download) == c.new_bytes;
      write_all(outcome, text + (kept ? "\nkept" : "\ngone"));
      return 0;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(status, 0);
    const std::string text = read_all(outcome);
    // Once the copy runs the download is gone; else it stays where it was.
    EXPECT_EQ(text, c.error.empty() ? std::string("started\ngone") : c.error + "\nkept");
    if (c.error.empty()) {
      EXPECT_NE(wait_for(report_).find("argc=1\n"), std::string::npos);
      EXPECT_EQ(read_all(exe_), probe_bytes);
      EXPECT_EQ(mode_of(exe_), 0751u);
      EXPECT_EQ(read_all(old_), "old version");
    } else {
      EXPECT_EQ(read_all(exe_), "old version");
      EXPECT_EQ(mode_of(exe_), 0750u);
      EXPECT_FALSE(fs::exists(old_));
    }
    // Nothing but what the test itself made.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "fendrel" || name == "fendrel.old" || name == "ram" ||
                  name == "outcome" || name == "report" || name == "fendrel.log" ||
                  name == "fendrel_update_ab12cd")
          << name;
    }
  }
}

TEST(CleanChildEnv, DropsOnlyTheLaunchTokens) {
  ::setenv("DESKTOP_STARTUP_ID", "launcher-42", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", "token-7", 1);
  ::setenv("FENDREL_TEST_VALUE", "a=b c", 1);
  ::setenv("FENDREL_TEST_EMPTY", "", 1);
  ::setenv("LD_LIBRARY_PATH", "/opt/mine", 1);  // the user's own, kept as set
  const auto env = _clean_child_env();
  std::size_t total = 0;
  for (char** p = environ; *p != nullptr; ++p) ++total;

  EXPECT_EQ(env.count("DESKTOP_STARTUP_ID"), 0u);
  EXPECT_EQ(env.count("XDG_ACTIVATION_TOKEN"), 0u);
  EXPECT_EQ(env.at("FENDREL_TEST_VALUE"), "a=b c");
  EXPECT_EQ(env.at("FENDREL_TEST_EMPTY"), "");
  EXPECT_EQ(env.at("LD_LIBRARY_PATH"), "/opt/mine");
  EXPECT_EQ(env.size(), total - 2);
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN", "FENDREL_TEST_VALUE",
                           "FENDREL_TEST_EMPTY", "LD_LIBRARY_PATH"})
    ::unsetenv(name);
}

TEST(RemoveOld, RemovesAndLogs) {
  TempDir dir;
  log::setup(dir / "fendrel.log", false);
  const fs::path exe = dir / "fendrel";
  _remove_old(exe);  // nothing there: nothing to say
  write_all(dir / "fendrel.old", "old version");
  _remove_old(exe);
  EXPECT_FALSE(fs::exists(dir / "fendrel.old"));

  // Still busy (here: a folder with content); kept for the next start.
  fs::create_directory(dir / "fendrel.old");
  write_all(dir / "fendrel.old" / "x", "x");
  _remove_old(exe);
  EXPECT_TRUE(fs::exists(dir / "fendrel.old"));

  // An unfinished copy of an update goes too; files that only look alike stay.
  write_all(dir / "fendrel.new_a1B2c3", "half a program");
  write_all(dir / "fendrel.newer", "keep");
  write_all(dir / "other.new_a1B2c3", "keep");
  _remove_old(exe);
  EXPECT_FALSE(fs::exists(dir / "fendrel.new_a1B2c3"));
  EXPECT_TRUE(fs::exists(dir / "fendrel.newer"));
  EXPECT_TRUE(fs::exists(dir / "other.new_a1B2c3"));

  log::flush();
  const std::string text = read_all(dir / "fendrel.log");
  log::shutdown();
  const std::string line = "Removed previous version file: " + (dir / "fendrel.old").string();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

// The development build never touches its own executable.
TEST(DevelopmentBuild, RefusesToReplaceItself) {
#ifdef FENDREL_PACKAGED
  GTEST_SKIP() << "packaged build: the real executable would be replaced";
#else
  TempDir dir;
  write_all(dir / "new", "new version");
  const fs::path old = config::current_exe().string() + ".old";
  try {
    apply_and_restart(dir / "new");
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "Automatic replacement is not supported when running from source.");
  }
  EXPECT_TRUE(fs::exists(config::current_exe()));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(read_all(dir / "new"), "new version");

  write_all(old, "previous");
  cleanup_old();
  EXPECT_TRUE(fs::exists(old));
  fs::remove(old);
#endif
}

TEST(CurrentExe, IsThisProgram) {
  EXPECT_TRUE(config::current_exe().is_absolute());
  EXPECT_EQ(config::current_exe().filename(), "update_swap_test");
}

}  // namespace
}  // namespace fendrel::update
