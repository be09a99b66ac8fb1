/*
 * Decodes a track in chunks into a libebur128 meter and reduces it to three figures: integrated
 * loudness, highest true peak, and the peak that all but a set share of its 10 ms steps stay
 * under. The second half keeps such figures in a map by track name, filled from JSON when the
 * cache is built. A lookup trusts an entry only while the file's size and change time still match,
 * and new figures stay in memory until the cache is saved. The map has no lock, so one cache must
 * not be changed and read from several threads at once.
 */
#include "player/loudness.h"

#include "base/json_io.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "player/audio_file.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

namespace fendrel::player {

namespace fs = std::filesystem;
using json_io::Json;

namespace {

const log::Logger LOG{"loudness"};

// Compared exactly on load: changing it discards every existing cache file, and all tracks are
// measured again.
constexpr const char* FORMAT = "korvant-loudness/1";
constexpr const char* FILE_NAME = "loudness.json";
// What a measurement can read: far below any real track's loudness and far
// above any file's peak (a float file may pass full scale).
constexpr double LOWEST = -200.0, HIGHEST = 100.0;

struct MeterDeleter {
  // libebur128 wants the address of the pointer so that it can null it; here that nulls only the
  // local copy.
  void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

// Full scale (1.0) gives 0 dB and 0.5 about -6.02; zero, as in a silent track, gives minus
// infinity.
double db(double linear) {
  return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

}  // namespace

Measured measure(const fs::path& file, const std::atomic<bool>& stop) {
  Measured result;
  auto decoder = Decoder::open(file, result.why);
  if (!decoder) return result;
  std::unique_ptr<ebur128_state, MeterDeleter> meter(ebur128_init(
      static_cast<unsigned>(decoder->channels()), static_cast<unsigned long>(decoder->rate()),
      EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    result.why = "its loudness cannot be measured";
    return result;
  }
  constexpr std::size_t BLOCK = 16384;
  const auto channels = static_cast<std::size_t>(decoder->channels());
  std::vector<float> samples(BLOCK * channels);
  // The true peak of each 10 ms, for the peak that all but the loudest
  // moments stay under.
  const std::size_t step =
      std::max<std::size_t>(1, static_cast<std::size_t>(decoder->rate()) / 100);
  std::vector<float> block_peaks;
  std::size_t in_block = 0;
  double block_peak = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const std::size_t got = decoder->read(samples.data(), BLOCK);
    if (got == 0) break;
    for (std::size_t at = 0; at < got;) {
      // Stops at the end of the read or of the 10 ms step, whichever is nearer. At 44100 Hz a step
      // is 441 frames, so a full first read of 16384 makes 37 steps and leaves 67 frames, which
      // in_block carries into the next read.
      const std::size_t n = std::min(got - at, step - in_block);
      ebur128_add_frames_float(meter.get(), samples.data() + at * channels, n);
      for (std::size_t c = 0; c < channels; ++c) {
        double p = 0;
        // This reports the peak of the latest add call alone, which is why frames are fed in
        // pieces no longer than a step; the maximum joins the pieces of a step split across two
        // reads.
        if (ebur128_prev_true_peak(meter.get(), static_cast<unsigned>(c), &p) == EBUR128_SUCCESS)
          block_peak = std::max(block_peak, p);
      }
      at += n;
      in_block += n;
      if (in_block == step) {
        block_peaks.push_back(static_cast<float>(block_peak));
        block_peak = 0;
        in_block = 0;
      }
    }
  }
  if (in_block > 0) block_peaks.push_back(static_cast<float>(block_peak));
  // A stopped run has metered only part of the track, so its figures must not get out.
  if (stop.load(std::memory_order_relaxed)) return result;
  // A read of 0 ends the loop both at the end of the file and on a decoding error; only this check
  // tells them apart.
  if (!decoder->failure().empty()) {
    result.why = decoder->failure();
    return result;
  }
  double integrated = -HUGE_VAL, peak = 0;
  ebur128_loudness_global(meter.get(), &integrated);
  for (int c = 0; c < decoder->channels(); ++c) {
    double channel_peak = 0;
    if (ebur128_true_peak(meter.get(), static_cast<unsigned>(c), &channel_peak) == EBUR128_SUCCESS)
      peak = std::max(peak, channel_peak);
  }
  double frequent = peak;
  if (!block_peaks.empty()) {
    // Were the share 0.25, 101 blocks would give rank 75, with 25 blocks ranked above it. The size
    // less one would wrap around on an empty list, hence the check before.
    const auto rank = static_cast<std::size_t>(
        std::floor((1.0 - LIMITED_SHARE) * static_cast<double>(block_peaks.size() - 1)));
    // Puts only the element at the rank in its sorted place, which is cheaper than a full sort;
    // the blocks lose their time order, which nothing needs after this.
    std::nth_element(block_peaks.begin(), block_peaks.begin() + static_cast<std::ptrdiff_t>(rank),
                     block_peaks.end());
    // Block peaks are stored as float and may round up past the double peak, so the result is
    // capped to it.
    frequent = std::min<double>(peak, block_peaks[rank]);
  }
  result.loudness = Loudness{integrated, db(peak), db(frequent)};
  return result;
}

// --- the cache -----------------------------------------------------------------

namespace {

// A measured figure as the file holds it: null for silence.
Json figure(double value) {
  // JSON has no infinity, hence the null. Two decimals are kept, so -14.236 comes back as -14.24.
  return std::isfinite(value) ? Json(std::round(value * 100) / 100) : Json(nullptr);
}

// An empty result means the entry is unusable, while minus infinity is a valid reading of silence:
// a missing member gives the first, an explicit null the second.
std::optional<double> figure_at(const Json& entry, std::string_view name) {
  const Json* v = json_read::member(entry, name);
  if (!v) return std::nullopt;
  if (v->is_null()) return -HUGE_VAL;
  if (!v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < LOWEST || d > HIGHEST) return std::nullopt;
  return d;
}

}  // namespace

LoudnessCache::LoudnessCache(fs::path folder) : folder_(std::move(folder)) {
  const fs::path path = folder_ / FILE_NAME;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing cache file ends here without a warning, and the map starts empty.
  if (ec) return;
  // Checked before reading, so that an oversized file is never loaded into memory.
  if (size > LOUDNESS_CACHE_MAX_BYTES) {
    LOG.warning("{} is larger than any we write; every track is measured again.", FILE_NAME);
    return;
  }
  std::string raw;
  try {
    raw = json_io::read_file(path);
  } catch (const std::system_error& e) {
    LOG.warning("{} could not be read ({}).", FILE_NAME, e.code().message());
    return;
  }
  const std::string_view body = json_io::strip_bom(raw);
  if (!text::is_valid_utf8(body)) return;
  const json_io::Parsed read = json_io::parse_outside(body, 8);
  if (!read.ok() || json_read::string_at(read.value, "format") != FORMAT) return;
  const Json* tracks = json_read::member(read.value, "tracks", json_read::Kind::Object);
  if (!tracks) return;
  for (const auto& [name, entry] : tracks->items()) {
    const auto file_size = json_read::whole(json_read::member(entry, "size"), {.min = 0});
    const auto changed =
        json_read::whole(json_read::member(entry, "changed"), {.fractions = false});
    const auto lufs = figure_at(entry, "lufs");
    const auto peak = figure_at(entry, "peak_dbtp");
    // Entries written before the frequent peak was measured are measured again.
    const auto frequent = figure_at(entry, "frequent_peak_dbtp");
    if (!file_size || !changed || !lufs || !peak || !frequent || !text::is_valid_utf8(name))
      continue;
    entries_[name] =
        Entry{static_cast<std::uintmax_t>(*file_size), *changed, {*lufs, *peak, *frequent}};
  }
}

// The time is a raw tick count of the file clock, fit only for comparing with another stamp. A
// file that is gone or cannot be queried gives an empty result instead of an exception.
std::optional<std::pair<std::uintmax_t, long long>> LoudnessCache::stamp(
    const std::string& name) const {
  std::error_code ec;
  const fs::path path = folder_ / text::utf8_path(name);
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto changed = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::pair{size, static_cast<long long>(changed.time_since_epoch().count())};
}

std::optional<Loudness> LoudnessCache::find(const std::string& name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  const auto now = stamp(name);
  // Any difference counts, an older time included. The stale entry stays in the map until a new
  // measurement replaces it.
  if (!now || now->first != it->second.size || now->second != it->second.changed)
    return std::nullopt;
  return it->second.loudness;
}

void LoudnessCache::put(const std::string& name, const Loudness& loudness) {
  // Stores nothing when the file can no longer be stamped; otherwise replaces any earlier entry
  // for the name.
  if (const auto now = stamp(name)) entries_[name] = Entry{now->first, now->second, loudness};
}

bool LoudnessCache::save() const {
  Json tracks = Json::object();
  for (const auto& [name, entry] : entries_) {
    // Only leaves the entry out of the file written; the map keeps it. A file that has merely
    // changed is still written with its old stamp, which a later lookup rejects.
    if (!stamp(name)) continue;
    tracks[name] = Json{{"size", entry.size},
                        {"changed", entry.changed},
                        {"lufs", figure(entry.loudness.integrated_lufs)},
                        {"peak_dbtp", figure(entry.loudness.true_peak_dbtp)},
                        {"frequent_peak_dbtp", figure(entry.loudness.frequent_peak_dbtp)}};
  }
  const Json out{{"format", FORMAT}, {"tracks", std::move(tracks)}};
  try {
    json_io::replace_file(folder_ / FILE_NAME, json_io::to_text(out, 2));
    return true;
  } catch (const std::system_error& e) {
    LOG.warning("{} could not be written ({}); the tracks are measured again next time.", FILE_NAME,
                e.code().message());
    return false;
  }
}

}  // namespace fendrel::player
