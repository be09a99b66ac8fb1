// Downloading the chosen tracks into one folder through ".part" files; the
// record files written at the end are in records.cpp.
#include "base/text.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REASON_CHARS = 120;

std::string system_reason(int err) {
  return std::generic_category().message(err != 0 ? err : EIO);
}

// One track's transfer into its ".part" file; the reason of a failure, or
// nothing when the file is complete. `stopped` tells a stop from a failure.
std::optional<std::string> fetch_track(net::Session& session, const Track& track,
                                       const fs::path& part, const StopFn& should_stop,
                                       bool& stopped) {
  std::ofstream out;
  long long received = 0;
  std::optional<std::string> reason;
  const net::StreamResult r = session.stream(
      net::Request{"GET", track.audio_url.value_or(""), {}, {}, {TIMEOUT, TIMEOUT}},
      [&](const net::Head& head) {
        if (head.status >= 400) {
          reason = net::status_text(head.status, head.reason);
          return false;
        }
        errno = 0;
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) {
          reason = system_reason(errno);
          return false;
        }
        return true;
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
        errno = 0;
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
          reason = system_reason(errno);
          return false;
        }
        return true;
      });
  if (out.is_open()) {
    errno = 0;
    out.close();
    if (!out && !reason && !stopped) reason = system_reason(errno);
  }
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

    fs::path part = path;
    part += ".part";
    bool stopped = false;
    std::optional<std::string> reason = fetch_track(session, track, part, should_stop, stopped);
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
