// Downloading the chosen tracks into one folder, and the two record files
// that say what was taken from where: playlist.json and CREDITS.txt.
#include "app/version.h"
#include "base/json_io.h"
#include "base/text.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REASON_CHARS = 120;

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Writes `lines` joined by the platform's line end, straight to `path`.
void write_text(const fs::path& path, const std::string& text_with_lf) {
  std::string bytes;
  bytes.reserve(text_with_lf.size());
  for (char c : text_with_lf) {
    if (c == '\n')
      bytes += json_io::line_end();
    else
      bytes += c;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw fs::filesystem_error("cannot create", path,
                               std::error_code(errno, std::generic_category()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write", path,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
}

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

void write_playlist(const fs::path& dest_dir, const std::vector<GotPair>& got) {
  Json playlist = Json::object();
  playlist["format"] = "korvant-playlist/1";
  playlist["created_at"] = utc_now();
  playlist["created_by"] = fmt::format("{} {}", version::PRODUCT_NAME, version::VERSION);
  playlist["notice"] = "Free-to-download tracks collected by Korvant Fendrel.";
  Json list = Json::array();
  for (const auto& [track, file] : got) {
    Json entry = Json::object();
    entry["file"] = file;
    entry["key"] = or_null(track.key);
    entry["title"] = or_null(track.title);
    entry["author"] = or_null(track.author);
    entry["license"] = or_null(track.license_name);
    entry["license_code"] = or_null(track.license_code);
    entry["source"] = or_null(track.source);
    entry["page_url"] = or_null(track.page_url);
    entry["seconds"] = track.seconds ? Json(*track.seconds) : Json(nullptr);
    list.push_back(std::move(entry));
  }
  playlist["tracks"] = std::move(list);
  // Broken UTF-8 in a title becomes U+FFFD rather than failing the record.
  write_text(dest_dir / "playlist.json",
             playlist.dump(1, ' ', false, Json::error_handler_t::replace));
}

void write_credits(const fs::path& dest_dir, const std::vector<GotPair>& got) {
  const std::string rule(60, '=');
  std::string text = fmt::format(
      "WHERE THIS MUSIC CAME FROM\n{}\n\nCollected with {} {}.\n"
      "All of it was free to download from the sites listed below.\n\n"
      "Keep this file with the music - it is the only record of who made what.\n\n{}\n\n",
      rule, version::PRODUCT_NAME, version::VERSION, rule);
  const auto first = [](std::initializer_list<const std::optional<std::string>*> values,
                        std::string_view fallback) {
    for (const auto* v : values)
      if (*v && !(*v)->empty()) return **v;
    return std::string(fallback);
  };
  for (const auto& [track, file] : got) {
    text += file + "\n";
    text += "    Title   : " + track.title.value_or("") + "\n";
    text += "    Author  : " + first({&track.author}, "Unknown") + "\n";
    text +=
        "    Licence : " + first({&track.license_name, &track.license_code}, "not recorded") + "\n";
    text += "    Source  : " + first({&track.page_url, &track.source}, "") + "\n";
    text += "\n";
  }
  // Lines are separated by one break and nothing follows the last (empty) line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  write_text(dest_dir / "CREDITS.txt", text);
}

}  // namespace fendrel::shopmusic
