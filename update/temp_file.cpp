/*
 * Creates a uniquely named file, writes to it through a raw descriptor and deletes it on
 * destruction unless keep was called. Data goes in through write, and close must follow to learn
 * whether it reached the disk, because the destructor closes without reporting errors. An fd_ of
 * -1 means nothing is open.
 */
#include "update/temp_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace fendrel::update {

TempFile::TempFile(const std::filesystem::path& dir, std::string_view prefix,
                   std::string_view suffix, std::string_view what)
    : what_(what) {
#ifdef _WIN32
  // Exclusive creation makes a guessed name harmless; the random part only
  // keeps two files from meeting.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    path_ = dir / fmt::format("{}{:08x}{:08x}{}", prefix, random(), random(), suffix);
    const errno_t failed =
        _wsopen_s(&fd_, path_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                  _SH_DENYWR, _S_IREAD | _S_IWRITE);
    // Only a name already taken earns another try; other errors would just repeat.
    if (failed != 0 && failed != EEXIST)
      throw std::system_error(failed, std::generic_category(), "Could not create " + what_);
  }
  if (fd_ < 0)
    throw std::system_error(EEXIST, std::generic_category(), "Could not create " + what_);
#else
  // mkostemps replaces the six X in place and needs the suffix length to find them: with ".exe" it
  // skips the last 4 characters.
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  pattern += suffix;
  // mkostemps opens with O_EXCL and mode 0600.
  fd_ = mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Could not create " + what_);
  path_ = pattern;
#endif
}

TempFile::~TempFile() {
  // Closed before removal, since Windows will not delete a file this descriptor still holds open.
  close_quietly();
  if (!kept_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);  // a failure to remove is ignored
  }
}

void TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const int n = _write(fd_, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Could not write " + what_);
    }
    // A write may accept fewer bytes than offered: if 100 of 300 are taken, the next pass offers
    // the other 200.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TempFile::close() {
#ifdef _WIN32
  const bool synced = _commit(fd_) == 0;
  const bool closed = _close(fd_) == 0;
#else
  const bool synced = ::fsync(fd_) == 0;
  // Closing can overwrite errno, so the sync error is saved and the first failure is the one
  // reported.
  const int sync_errno = errno;
  const bool closed = ::close(fd_) == 0;
  if (!synced) errno = sync_errno;
#endif
  // Cleared before the throw, so the destructor cannot close the same number again after the
  // system has reused it.
  fd_ = -1;
  if (!synced || !closed)
    throw std::system_error(errno, std::generic_category(), "Could not write " + what_);
}

void TempFile::close_quietly() {
  if (fd_ < 0) return;
#ifdef _WIN32
  _close(fd_);
#else
  ::close(fd_);
#endif
  fd_ = -1;
}

}  // namespace fendrel::update
