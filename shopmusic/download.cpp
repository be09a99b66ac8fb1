// Downloading the chosen tracks into one folder through ".part" files; the
// record files written at the end are in records.cpp.
#include "base/text.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REASON_CHARS = 120;

constexpr int MAX_PART_NAMES = 100;

std::string system_reason(int err) {
  return std::generic_category().message(err != 0 ? err : EIO);
}

// The ".part" file of one transfer. It is made with exclusive creation, so
// that two downloads of the same track into one folder (two Shop music
// windows) never write into one file: when "<name>.part" is taken, the next
// free one of "<name>.1.part", "<name>.2.part", ... is used.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }

  // The system's reason when no name could be made.
  std::optional<std::string> create(const fs::path& path) {
    for (int n = 0; n < MAX_PART_NAMES; ++n) {
      fs::path candidate = path;
      candidate += n == 0 ? std::string(".part") : fmt::format(".{}.part", n);
#ifdef _WIN32
      fd_ = ::_wopen(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
#else
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
      if (fd_ >= 0) {
        path_ = std::move(candidate);
        return std::nullopt;
      }
      if (errno != EEXIST) return system_reason(errno);
    }
    return system_reason(EEXIST);
  }

  // The system's reason when the bytes could not all be written.
  std::optional<std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
      const int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
#endif
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return system_reason(n < 0 ? errno : EIO);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::optional<std::string> close() {
    if (fd_ < 0) return std::nullopt;
#ifdef _WIN32
    const int r = ::_close(fd_);
#else
    const int r = ::close(fd_);
#endif
    fd_ = -1;
    if (r != 0) return system_reason(errno);
    return std::nullopt;
  }

  // The name it got; empty until then.
  const fs::path& path() const {
    return path_;
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// One track's transfer into its ".part" file beside `path`; the reason of a
// failure, or nothing when the file is complete. `stopped` tells a stop from
// a failure.
std::optional<std::string> fetch_track(net::Session& session, const Track& track,
                                       const fs::path& path, PartFile& out,
                                       const StopFn& should_stop, bool& stopped) {
  long long received = 0;
  std::optional<std::string> reason;
  const net::StreamResult r = session.stream(
      net::Request{"GET", track.audio_url.value_or(""), {}, {}, {TIMEOUT, TIMEOUT}},
      [&](const net::Head& head) {
        if (head.status >= 400) {
          reason = net::status_text(head.status, head.reason);
          return false;
        }
        reason = out.create(path);
        return !reason;
      },
      [&](std::string_view chunk) {
        if (should_stop && should_stop()) {
          stopped = true;
          return false;
        }
        if (chunk.empty()) return true;
        received += static_cast<long long>(chunk.size());
        if (received > MAX_BYTES) {
          reason = "file is larger than expected";
          return false;
        }
        reason = out.write(chunk);
        return !reason;
      });
  if (auto closed = out.close(); closed && !reason && !stopped) reason = std::move(closed);
  if (reason) return reason;
  if (r.stopped()) stopped = true;  // the session's own stop, also while nothing arrives
  if (stopped) return std::nullopt;
  if (r.failure) return r.failure->text;
  if (received < MIN_BYTES) return std::string("file was too small to be music");
  return std::nullopt;
}

}  // namespace

void _quiet_remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

DownloadResult download(const std::vector<Track>& tracks, const fs::path& dest_dir,
                        const LogFn& log_fn, const ProgressFn& progress_fn,
                        const StopFn& should_stop) {
  const auto say = [&](const std::string& line) {
    if (log_fn) log_fn(line);
  };
  fs::create_directories(dest_dir);
  net::Session session = _session(should_stop);

  DownloadResult result;
  const int total = static_cast<int>(tracks.size());
  const auto finish = [&](bool stopped) {
    if (!result.tracks.empty()) {
      write_playlist(dest_dir, result.tracks);
      write_credits(dest_dir, result.tracks);
    }
    result.got = static_cast<int>(result.tracks.size());
    result.stopped = stopped;
    return result;
  };
  const auto end_stopped = [&] {
    say("Stopped.");
    return finish(true);
  };

  for (int i = 0; i < total; ++i) {
    const Track& track = tracks[static_cast<std::size_t>(i)];
    if (should_stop && should_stop()) return end_stopped();

    const std::string name = track.filename();
    const fs::path path = dest_dir / text::utf8_path(name);
    if (progress_fn) progress_fn(i, total, name);

    std::error_code ec;
    if (fs::is_regular_file(path, ec) &&
        fs::file_size(path, ec) > static_cast<std::uintmax_t>(MIN_BYTES) && !ec) {
      ++result.skipped;
      result.tracks.emplace_back(track, name);
      continue;
    }

    PartFile file;
    bool stopped = false;
    std::optional<std::string> reason =
        fetch_track(session, track, path, file, should_stop, stopped);
    const fs::path part = file.path();
    if (stopped) {
      _quiet_remove(part);
      return end_stopped();
    }
    if (!reason) {
      fs::rename(part, path, ec);
      if (ec) reason = ec.message();
    }
    if (!reason) {
      result.tracks.emplace_back(track, name);
      say(fmt::format("Got: {}", track.title.value_or("")));
      continue;
    }
    _quiet_remove(part);
    const std::string what =
        track.title && !track.title->empty() ? *track.title : track.key.value_or("");
    result.failed.emplace_back(what, text::left_chars(*reason, MAX_REASON_CHARS));
    say(fmt::format("Could not get: {}", what));
  }

  if (progress_fn) progress_fn(total, total, "");
  return finish(false);
}

}  // namespace fendrel::shopmusic
