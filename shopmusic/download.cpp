// Downloading the chosen tracks into one folder through ".part" files; the
// record files written at the end are in records.cpp.
#include "base/locked_file.h"
#include "base/text.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REASON_CHARS = 120;

constexpr int MAX_PART_NAMES = 100;

std::string system_reason(int err) {
  return std::generic_category().message(err != 0 ? err : EIO);
}

// The ".part" name of one transfer: "<name>.part", else the next of
// "<name>.1.part", "<name>.2.part", ...
fs::path part_name(const fs::path& path, int n) {
  fs::path part = path;
  part += n == 0 ? std::string(".part") : fmt::format(".{}.part", n);
  return part;
}

// Takes the first ".part" name that no live download holds: one being
// written by another window (of this or another copy of the program) is left
// alone, one left behind by a crash or a kill is taken over and emptied. The
// system's reason when none could be had.
std::optional<std::string> claim_part(const fs::path& path, LockedFile& out) {
  for (int n = 0; n < MAX_PART_NAMES; ++n) {
    switch (out.claim(part_name(path, n))) {
      case LockedFile::Claim::Taken:
        return std::nullopt;
      case LockedFile::Claim::Failed:
        return out.reason();
      case LockedFile::Claim::InUse:
      case LockedFile::Claim::Missing:
        break;
    }
  }
  return system_reason(EEXIST);
}

// Removes the ".part" files of `path` that nobody holds, when a track's turn
// ends: what crashed or killed downloads left, which nothing would reuse once
// the track is there.
void remove_stale_parts(const fs::path& path) {
  for (int n = 0; n < MAX_PART_NAMES; ++n) {
    LockedFile stale;
    if (stale.claim(part_name(path, n), LockedFile::Create::Never) == LockedFile::Claim::Taken)
      stale.remove();
  }
}

// One track's transfer into its ".part" file beside `path`; the reason of a
// failure, or nothing when the file is complete. `stopped` tells a stop from
// a failure.
std::optional<std::string> fetch_track(net::Session& session, const Track& track,
                                       const fs::path& path, LockedFile& out,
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
        reason = claim_part(path, out);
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
  if (reason) return reason;
  if (r.stopped()) stopped = true;  // the session's own stop, also while nothing arrives
  if (stopped) return std::nullopt;
  if (r.failure) return r.failure->text;
  if (received < MIN_BYTES) return std::string("file was too small to be music");
  return std::nullopt;
}

}  // namespace

DownloadResult download(const std::vector<Track>& tracks, const fs::path& dest_dir,
                        const LogFn& log_fn, const ProgressFn& progress_fn,
                        const StopFn& should_stop, bool nc_in_m3u8) {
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
      write_m3u8(dest_dir, result.tracks, nc_in_m3u8);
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

    // The ".part" file is held until it has its final name, so that no other
    // download takes it over in between.
    LockedFile part;
    bool stopped = false;
    std::optional<std::string> reason =
        fetch_track(session, track, path, part, should_stop, stopped);
    if (stopped) {
      if (part.held()) part.remove();
      return end_stopped();
    }
    if (!reason) reason = part.rename_to(path);
    if (!reason) {
      if (auto closed = part.close()) {
        reason = std::move(closed);
        fs::remove(path, ec);
      }
    }
    if (part.held()) part.remove();
    remove_stale_parts(path);
    if (!reason) {
      result.tracks.emplace_back(track, name);
      say(fmt::format("Got: {}", track.title.value_or("")));
      continue;
    }
    const std::string what =
        track.title && !track.title->empty() ? *track.title : track.key.value_or("");
    result.failed.emplace_back(what, text::left_chars(*reason, MAX_REASON_CHARS));
    say(fmt::format("Could not get: {}", what));
  }

  if (progress_fn) progress_fn(total, total, "");
  return finish(false);
}

}  // namespace fendrel::shopmusic
