#include "app/single_instance.h"

#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace fendrel::single_instance {
namespace fs = std::filesystem;

namespace {
// The process-wide slot: written once on the main thread, never released. The
// system lets go of it when the process ends, even after a crash.
#ifdef _WIN32
HANDLE held_handle = nullptr;
#else
int held_fd = -1;
#endif
}  // namespace

fs::path cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".cache";
}

bool acquire() {
#ifdef _WIN32
  const std::wstring name = L"Local\\KorvantFendrel";
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!h) return true;                           // no mutex: run unguarded
  if (GetLastError() == ERROR_ALREADY_EXISTS) {  // 183
    CloseHandle(h);
    return false;
  }
  held_handle = h;
  return true;
#elif defined(__linux__)
  std::error_code ec;
  const fs::path dir = cache_dir();
  fs::create_directories(dir, ec);
  if (ec) return true;
  const fs::path file = dir / (std::string(NAME) + ".lock");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // Only "somebody else holds it" keeps us from starting.
    return !(err == EWOULDBLOCK || err == EAGAIN);
  }
  held_fd = fd;
  return true;
#else
  return true;
#endif
}

}  // namespace fendrel::single_instance
