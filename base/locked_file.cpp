#include "base/locked_file.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fendrel {

namespace fs = std::filesystem;

namespace {

// The same words for the same trouble on every system.
std::string system_reason(int err) {
  return std::generic_category().message(err != 0 ? err : EIO);
}

#ifdef _WIN32
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

// Whether `path` is listed in its folder.
bool listed(const fs::path& path) {
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}
#endif

}  // namespace

LockedFile::~LockedFile() {
  close();
}

bool LockedFile::held() const {
#ifdef _WIN32
  return handle_ != INVALID_HANDLE_VALUE;
#else
  return fd_ >= 0;
#endif
}

LockedFile::Claim LockedFile::claim(const fs::path& path, Create create) {
  close();
  reason_.clear();
  const auto failed = [this](int err) {
    reason_ = system_reason(err);
    return Claim::Failed;
  };
#ifdef _WIN32
  // No other writer may open the file while this handle is open, which is
  // the lock; DELETE and FILE_SHARE_DELETE let the holder rename or remove
  // it while it still holds it.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, create == Create::IfMissing ? OPEN_ALWAYS : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return Claim::InUse;
    if (create == Create::Never && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
      return Claim::Missing;
    // "Access denied" is also the answer for a file whose removal is pending
    // until its holder's handle closes: while it is listed it is in use;
    // once it is gone, the name is free again.
    if (error == ERROR_ACCESS_DENIED && listed(path)) return Claim::InUse;
    if (error != ERROR_ACCESS_DENIED || attempt == 3) return failed(errno_of(error));
  }
  // Whatever a holder that is gone left in it must never reach what this
  // holder writes.
  if (!SetEndOfFile(h)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    return failed(errno_of(error));
  }
  handle_ = h;
  path_ = path;
  return Claim::Taken;
#else
  // The holder we lose the race to may rename or remove the file between our
  // open and our lock; then the name leads elsewhere and we start again. A
  // name that keeps changing under us is treated as in use.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (create == Create::IfMissing ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT && create == Create::Never) return Claim::Missing;
      return failed(errno);
    }
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Claim::InUse;
      return failed(err);
    }
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd, &mine) != 0) {
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    const bool named_ok = ::stat(path.c_str(), &named) == 0;
    const bool gone = !named_ok && errno == ENOENT;
    if (!named_ok || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
      ::close(fd);
      if (gone && create == Create::Never) return Claim::Missing;
      continue;
    }
    // Whatever a holder that is gone left in it must never reach what this
    // holder writes.
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    fd_ = fd;
    path_ = path;
    return Claim::Taken;
  }
  return Claim::InUse;
#endif
}

std::optional<std::string> LockedFile::write(std::string_view bytes) {
  if (!held()) return system_reason(EBADF);
  while (!bytes.empty()) {
#ifdef _WIN32
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!WriteFile(handle_, bytes.data(), chunk, &n, nullptr))
      return system_reason(errno_of(GetLastError()));
    if (n == 0) return system_reason(EIO);
#else
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return system_reason(n < 0 ? errno : EIO);
#endif
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> LockedFile::rename_to(const fs::path& target) {
  if (!held()) return system_reason(EBADF);
#ifdef _WIN32
  if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    return system_reason(errno_of(GetLastError()));
#else
  if (::rename(path_.c_str(), target.c_str()) != 0) return system_reason(errno);
#endif
  path_ = target;
  return std::nullopt;
}

std::optional<std::string> LockedFile::remove() {
  if (!held()) return system_reason(EBADF);
  std::optional<std::string> reason;
#ifdef _WIN32
  // Marked through the handle: the name is gone when the handle closes, and
  // no other file that took the name meanwhile can be hit.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition, sizeof disposition))
    reason = system_reason(errno_of(GetLastError()));
#else
  if (::unlink(path_.c_str()) != 0) reason = system_reason(errno);
#endif
  close();
  return reason;
}

std::optional<std::string> LockedFile::close() {
  if (!held()) return std::nullopt;
#ifdef _WIN32
  const bool ok = CloseHandle(handle_);
  const DWORD error = GetLastError();
  handle_ = INVALID_HANDLE_VALUE;
  path_.clear();
  if (!ok) return system_reason(errno_of(error));
#else
  const int r = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  path_.clear();
  if (r != 0) return system_reason(err);
#endif
  return std::nullopt;
}

}  // namespace fendrel
