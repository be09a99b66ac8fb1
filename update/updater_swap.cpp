// Putting a verified download in place of the running executable, starting
// it, and removing the previous version at the next start.
//
// A running executable cannot be overwritten, but on Windows and Linux alike
// its file can be renamed. So the running file moves aside to "<exe>.old", the
// new file takes its name and is started, this copy ends, and the new copy
// removes "<exe>.old" when it starts. Every step that fails undoes the ones
// before it.
#include "update/updater.h"

#include "base/log.h"
#include "config/config_manager.h"
#include "update/temp_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fendrel::update {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG{"updater"};

fs::path old_path(const fs::path& exe) {
  fs::path old = exe;
  old += ".old";
  return old;
}

// Variables that belong to the launch of this copy and must not be handed on.
//
// The program ships as one plain executable with its assets compiled in as
// Qt resources: it unpacks nothing, sets no marker telling a copy where its
// resources are, and never changes the loader's search path (LD_LIBRARY_PATH
// and the like), so there is nothing of that kind to remove or restore; the
// user's own settings of those variables pass through untouched.
//
// What remains are the desktop's launch tokens. The launcher gives each start
// one token (X11 startup notification, Wayland activation); it is spent when
// this copy's first window appears. Handed on, the new copy would present a
// spent token: the desktop may keep its "starting" cursor or refuse the new
// window focus. The freedesktop rules say a launched program must not pass
// them to its children.
constexpr std::string_view LAUNCH_TOKENS[] = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

bool is_launch_token(std::string_view name) {
  for (std::string_view token : LAUNCH_TOKENS)
    if (name == token) return true;
  return false;
}

#ifdef _WIN32
std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring to_wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string last_error_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// Starts `exe` with no arguments, no inherited handles and `env`; the error
// text when it cannot.
std::optional<std::string> start_process(const fs::path& exe,
                                         const std::map<std::string, std::string>& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += to_wide(name);
    block += L'=';
    block += to_wide(value);
    block += L'\0';
  }
  block += L'\0';
  std::wstring command_line = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process))
    return last_error_text(GetLastError());
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
}
#else
std::optional<std::string> start_process(const fs::path& exe,
                                         const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = exe.string();
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Nothing of ours beyond the standard streams: above all not the one-copy
  // lock, which the new copy must be able to take once this one ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: no terminal or process group of ours to end with. It
  // also starts with no signal blocked or ignored: an exec keeps both, and
  // what this thread or the libraries in this process chose is not the new
  // copy's business.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::generic_category().message(rc);
  return std::nullopt;
}
#endif

// Renames `from` to `to`, replacing it. On Windows through MoveFileExW itself:
// the C library's rename there reports every refusal but "access denied" as
// "Input/output error", so a program that holds the file open would read as a
// failing disk. Windows' own code keeps the reason ("being used by another
// process"). No copy across volumes either: a rename is one step or none.
void rename_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ec.clear();
    return;
  }
  ec.assign(static_cast<int>(GetLastError()), std::system_category());
#else
  fs::rename(from, to, ec);
#endif
}

void rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  rename_file(from, to, ec);
  if (ec) throw fs::filesystem_error("cannot rename", from, to, ec);
}

bool crossed_devices(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == std::system_category() && ec.value() == ERROR_NOT_SAME_DEVICE) return true;
#endif
  return ec == std::errc::cross_device_link;
}

// Puts a file back where it was during an undo; an undo that fails is logged,
// the error that caused it is what the caller hears about.
void undo_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  rename_file(from, to, ec);
  if (ec) LOG.error("Could not move {} back to {}: {}", from.string(), to.string(), ec.message());
}

// Whether a rename can bring `file` into `folder`. When unsure, yes: the
// rename itself then tells.
bool same_file_system(const fs::path& file, const fs::path& folder) {
#ifdef _WIN32
  std::error_code ec;
  const fs::path a = fs::absolute(file, ec);
  const fs::path b = fs::absolute(folder, ec);
  return a.root_name() == b.root_name();
#else
  struct stat a {};
  struct stat b {};
  if (::stat(file.c_str(), &a) != 0 || ::stat(folder.c_str(), &b) != 0) return true;
  return a.st_dev == b.st_dev;
#endif
}

// A copy of the download beside the executable, under a name made
// exclusively there, flushed to the disk. Throws the system's error.
fs::path copy_beside(const fs::path& exe, const fs::path& download) {
  TempFile copy(exe.parent_path(), exe.filename().string() + ".new_", "", "the new version");
  std::ifstream in(download, std::ios::binary);
  if (!in)
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                            "Could not read the download file");
  std::string buffer(DOWNLOAD_CHUNK, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    copy.write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad())
    throw std::system_error(EIO, std::generic_category(), "Could not read the download file");
  copy.close();
  copy.keep();
  return copy.path();
}

// After a rename, so that the new name survives a power cut too.
void sync_folder([[maybe_unused]] const fs::path& folder) {
#ifndef _WIN32
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#endif
}

}  // namespace

std::map<std::string, std::string> _clean_child_env() {
  std::map<std::string, std::string> env;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\dir" start with '='; the name is what precedes
    // the next one.
    const std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    env.emplace(to_utf8(entry.substr(0, eq)), to_utf8(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
#endif
  for (auto it = env.begin(); it != env.end();) {
    if (is_launch_token(it->first))
      it = env.erase(it);
    else
      ++it;
  }
  return env;
}

bool apply_and_restart(const fs::path& new_file) {
#ifndef FENDREL_PACKAGED
  (void)new_file;
  throw UpdateError("Automatic replacement is not supported when running from source.");
#else
  return _swap_and_start(config::current_exe(), new_file);
#endif
}

bool _swap_and_start(const fs::path& exe, const fs::path& new_file) {
  const fs::path old = old_path(exe);

  std::error_code ec;
  if (fs::exists(fs::symlink_status(old, ec))) {
    fs::remove(old, ec);
    if (ec) throw UpdateError("Could not remove the previous version file: " + ec.message());
  }

  // The download normally lies in the system's temporary folder. Where that is
  // another file system (a RAM /tmp), no rename can bring it here: it is
  // copied beside the executable first, while the executable is still in
  // place, and that copy is what takes the executable's name. The download
  // stays where it is until the new copy runs.
  std::optional<fs::path> copy;
  const auto make_copy = [&] {
    try {
      copy = copy_beside(exe, new_file);
    } catch (const std::system_error& e) {
      throw UpdateError("Could not put the new version in place: " + e.code().message());
    }
  };
  const auto drop_copy = [&] {
    std::error_code ignored;
    if (copy) fs::remove(*copy, ignored);
  };
  if (!same_file_system(new_file, exe.parent_path())) make_copy();

  // The file system's own error goes up unchanged; nothing has moved yet.
  try {
    rename_file(exe, old);
  } catch (...) {
    drop_copy();
    throw;
  }

  // Puts the previous version back; the new one goes back to its own path
  // unless it was a copy, which the previous version simply replaces.
  const auto undo = [&] {
    if (!copy) undo_rename(exe, new_file);
    undo_rename(old, exe);
  };

  rename_file(copy ? *copy : new_file, exe, ec);
  if (crossed_devices(ec) && !copy) {
    // The same device seen through two mounts: still no rename between them.
    try {
      make_copy();
    } catch (...) {
      undo_rename(old, exe);
      throw;
    }
    rename_file(*copy, exe, ec);
  }
  if (ec) {
    drop_copy();
    undo_rename(old, exe);
    throw UpdateError("Could not put the new version in place: " + ec.message());
  }
  sync_folder(exe.parent_path());
#ifndef _WIN32
  // The previous version's permissions, made executable for everyone who
  // could read it before.
  struct stat previous {};
  mode_t mode = 0755;
  if (::stat(old.c_str(), &previous) == 0) mode = previous.st_mode & 0777;
  if (::chmod(exe.c_str(), mode | 0111) != 0) {
    const std::string reason = std::generic_category().message(errno);
    undo();
    throw UpdateError("Could not put the new version in place: " + reason);
  }
#endif

  if (auto failure = start_process(exe, _clean_child_env())) {
    undo();
    throw UpdateError("Could not start the new version: " + *failure);
  }

  // Its copy is the program now.
  if (copy) fs::remove(new_file, ec);
  LOG.info("Update applied. Starting the new process and exiting.");
  return true;
}

void _remove_old(const fs::path& exe) {
  try {
    const fs::path old = old_path(exe);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(old, ec))) return;
    if (fs::remove(old, ec) && !ec) {
      LOG.info("Removed previous version file: {}", old.string());
    } else {
      // The old copy may still be ending (Windows keeps its file busy).
      LOG.debug("Could not remove previous version file (will retry next run): {}",
                ec ? ec.message() : std::string("it is still there"));
    }
  } catch (...) {
    // Tidying up must never stop the program from starting.
  }
  // A copy across file systems that was cut short (the program killed in the
  // middle) leaves "<exe>.new_XXXXXX" beside the executable, up to the size
  // of the program. Only this copy can be updating, and it is just starting.
  try {
    const std::string prefix = exe.filename().string() + ".new_";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(exe.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      if (fs::remove(entry.path(), ec) && !ec)
        LOG.info("Removed an unfinished copy of an update: {}", entry.path().string());
    }
  } catch (...) {
  }
}

void cleanup_old() {
#ifdef FENDREL_PACKAGED
  try {
    _remove_old(config::current_exe());
  } catch (...) {
  }
#endif
}

}  // namespace fendrel::update
