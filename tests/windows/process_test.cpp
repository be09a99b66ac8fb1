// Windows: the one-copy lock and a held file between two real processes, and
// the update swap and restart on real files, with a small probe program as
// the new version.
#include "app/single_instance.h"
#include "base/locked_file.h"
#include "base/log.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"
#include "update/updater.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

fs::path exe_dir() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer).parent_path();
}

const fs::path PROBE = exe_dir() / FENDREL_WINDOWS_PROBE;

void set_env(const wchar_t* name, const std::string& utf8) {
  SetEnvironmentVariableW(name, text::utf8_path(utf8).c_str());
}

// Starts the probe directly, in this process's environment; its exit code.
DWORD run_probe(bool inherit_handles) {
  std::wstring command = L"\"" + PROBE.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(PROBE.c_str(), command.data(), nullptr, nullptr, inherit_handles, 0, nullptr,
                      nullptr, &startup, &process))
    return 1000 + GetLastError();
  WaitForSingleObject(process.hProcess, 60'000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// The probe's report, once it has written it.
// The probe renames its whole report into place, so one that reads as text is
// complete. (Existence alone is not enough: under Wine the previous report,
// just removed, can still be seen for a moment while its deletion is pending,
// and reading it then gives nothing.)
std::string wait_for(const fs::path& report) {
  std::string text = read_all(report);
  for (int i = 0; i < 3000 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_all(report);
  }
  return text;
}

TEST(WindowsLock, ASecondCopyIsRefusedUntilTheFirstEnds) {
  set_env(L"FENDREL_PROBE_MODE", "acquire");
  // Nobody holds it: a copy gets it, and its end lets go of it.
  EXPECT_EQ(run_probe(false), 0u);
  EXPECT_EQ(run_probe(false), 0u);

  ASSERT_TRUE(single_instance::acquire());
  HANDLE named = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KorvantFendrel");
  EXPECT_NE(named, nullptr) << "the lock is the named mutex";
  if (named) CloseHandle(named);
  // CreateMutexW answers ERROR_ALREADY_EXISTS (183), in another process and in this one.
  EXPECT_EQ(run_probe(false), 1u);
  EXPECT_FALSE(single_instance::acquire());
  SetEnvironmentVariableW(L"FENDREL_PROBE_MODE", nullptr);
}

TEST(WindowsLockedFile, AnotherProcessHoldsItUntilItIsKilled) {
  TempDir tmp;
  const fs::path part = tmp.path() / text::utf8_path("Zoë 日本.mp3.part");
  fs::path ready = part;
  ready += ".ready";
  set_env(L"FENDREL_PROBE_MODE", "hold");
  set_env(L"FENDREL_PROBE_OUT", text::path_utf8(part));
  std::wstring command = L"\"" + PROBE.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(PROBE.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process));
  SetEnvironmentVariableW(L"FENDREL_PROBE_MODE", nullptr);
  SetEnvironmentVariableW(L"FENDREL_PROBE_OUT", nullptr);
  EXPECT_EQ(wait_for(ready), "ready");

  LockedFile mine;
  EXPECT_EQ(mine.claim(part), LockedFile::Claim::InUse);
  EXPECT_EQ(mine.claim(part, LockedFile::Create::Never), LockedFile::Claim::InUse);

  // A kill: the file stays with the other copy's bytes, its hold goes.
  TerminateProcess(process.hProcess, 9);
  WaitForSingleObject(process.hProcess, 60'000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(read_all(part), "held");
  ASSERT_EQ(mine.claim(part), LockedFile::Claim::Taken) << mine.reason();
  EXPECT_FALSE(mine.write("mine"));
  mine.close();
  EXPECT_EQ(read_all(part), "mine");
}

class WindowsSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    log::setup(dir_ / "fendrel.log", false);
    write_all(exe_, "old version");
    fs::copy_file(PROBE, new_file_);
    set_env(L"FENDREL_PROBE_OUT", text::path_utf8(report_));
  }
  void TearDown() override {
    for (const wchar_t* name :
         {L"FENDREL_PROBE_OUT", L"FENDREL_PROBE_HANDLE", L"FENDREL_PROBE_HANDLE_SIZE",
          L"DESKTOP_STARTUP_ID", L"FENDREL_PROBE_KEEP"})
      SetEnvironmentVariableW(name, nullptr);
    log::shutdown();
  }
  std::string log_text() {
    log::flush();
    return read_all(dir_ / "fendrel.log");
  }

  TempDir tmp_;
  // Every file operation of the swap meets a name outside the system's code page.
  fs::path dir_ = tmp_.path() / text::utf8_path("Zoë 日本");
  fs::path exe_ = dir_ / "fendrel.exe";
  fs::path old_ = dir_ / "fendrel.exe.old";
  fs::path new_file_ = dir_ / "fendrel_update_ab12cd.exe";
  fs::path report_ = dir_ / "report.txt";
};

TEST_F(WindowsSwap, NewCopyTakesThePathAndStartsWithoutOurHandles) {
  // An inheritable handle of ours: it must not reach the new copy.
  const fs::path marker = dir_ / "marker";
  write_all(marker, std::string(4321, 'm'));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE h = CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  set_env(L"FENDREL_PROBE_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(h)));
  set_env(L"FENDREL_PROBE_HANDLE_SIZE", "4321");
  set_env(L"DESKTOP_STARTUP_ID", "spent-token");
  set_env(L"FENDREL_PROBE_KEEP", "kept é");

  // The probe does see a handle that is handed on: the check below means something.
  EXPECT_EQ(run_probe(true), 0u);
  EXPECT_NE(wait_for(report_).find("inherited=yes"), std::string::npos);
  fs::remove(report_);

  ASSERT_TRUE(update::_swap_and_start(exe_, new_file_));
  const std::string report = wait_for(report_);
  CloseHandle(h);
  EXPECT_NE(report.find("argc=1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("inherited=no\n"), std::string::npos) << report;
  EXPECT_NE(report.find("DESKTOP_STARTUP_ID=(unset)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("FENDREL_PROBE_KEEP=kept é\n"), std::string::npos) << report;
  EXPECT_EQ(read_all(old_), "old version");
  EXPECT_EQ(read_all(exe_), read_all(PROBE));
  EXPECT_FALSE(fs::exists(new_file_));
}

TEST_F(WindowsSwap, AFailedStartPutsBothFilesBack) {
  write_all(new_file_, "not a program");
  std::string error = "(no UpdateError)";
  try {
    update::_swap_and_start(exe_, new_file_);
  } catch (const update::UpdateError& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind("Could not start the new version: ", 0), 0u) << error;
  EXPECT_EQ(read_all(exe_), "old version");
  EXPECT_EQ(read_all(new_file_), "not a program");
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(WindowsSwap, AnExecutableHeldOpenElsewhereStaysAndTheReasonIsWindowsOwn) {
  // As a program that reads the file and lets nobody else write, rename or delete it.
  HANDLE h = CreateFileW(exe_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string error = "(no error)";
  try {
    update::_swap_and_start(exe_, new_file_);
  } catch (const std::exception& e) {
    error = e.what();
  }
  CloseHandle(h);
  const std::string in_use = std::system_category().message(ERROR_SHARING_VIOLATION);
  EXPECT_NE(error.find(in_use), std::string::npos) << error;
  EXPECT_EQ(error.find("Input/output error"), std::string::npos) << error;
  EXPECT_EQ(read_all(exe_), "old version");
  EXPECT_EQ(read_all(new_file_), read_all(PROBE));
  EXPECT_FALSE(fs::exists(old_));
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().wstring().find(L"fendrel.exe.new_"), std::wstring::npos);
}

TEST_F(WindowsSwap, ALeftoverOldFileIsReplacedAndRemovedAtTheNextStart) {
  write_all(old_, "older version");
  write_all(new_file_, "not a program");
  EXPECT_THROW(update::_swap_and_start(exe_, new_file_), update::UpdateError);
  EXPECT_FALSE(fs::exists(old_)) << "the leftover goes before the swap";

  write_all(old_, "older version");
  update::_remove_old(exe_);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_NE(log_text().find("Removed previous version file: " + text::path_utf8(old_)),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace fendrel
