#include "player/player.h"

#include "base/json_io.h"
#include "base/log.h"
#include "base/text.h"
#include "player/audio_file.h"
#include "player/audio_output.h"
#include "player/limiter.h"
#include "player/loudness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>

namespace fendrel::player {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const log::Logger LOG{"player"};

// Frames mixed at a time, and how much sound is kept queued ahead of the
// device: enough that a busy second of the machine costs nothing. Pause, the
// volume and every fade act on the way out of the queue, and Next and
// Previous mix again what is queued, so none of them waits for it.
constexpr std::size_t BLOCK = 1024;
constexpr double QUEUE_SECONDS = 0.75;
// Previous goes back a track only this early in the one playing.
constexpr double RESTART_SECONDS = 3.0;

// The volume control's percent as a factor: a cube, close to how loudness
// is heard, so the control's middle sounds like the middle.
double volume_factor(int percent) {
  const double v = std::clamp(percent, 0, 100) / 100.0;
  return v * v * v;
}

// One track sounding: where it stands, its gain and its fades.
struct Voice {
  std::uint64_t id = 0;  // which voice, across a mix again of the queue
  std::size_t track = 0;
  std::unique_ptr<TrackStream> stream;
  // Only for a track whose rare peaks pass the ceiling at its gain.
  std::unique_ptr<Limiter> limiter;
  std::size_t flush = 0;  // the limiter's frames still to come out after the file's end
  float gain = 1;
  std::int64_t position = 0;  // frames mixed so far
  std::int64_t fade_in = 0;   // frames over which it rises; 0: none
  std::int64_t fade_out = 0;  // frames over which it falls; 0: not falling
  std::int64_t fade_out_done = 0;
  bool ended = false;

  double envelope() const {
    double e = 1;
    if (fade_in > 0 && position < fade_in)
      e *= crossfade(static_cast<double>(position) / static_cast<double>(fade_in)).second;
    if (fade_out > 0)
      e *= crossfade(static_cast<double>(fade_out_done) / static_cast<double>(fade_out)).first;
    return e;
  }
  std::optional<std::int64_t> remaining() const {
    if (!stream->length()) return std::nullopt;
    return std::max<std::int64_t>(0, *stream->length() - position);
  }

  // Up to `frames` frames of the track at its gain, through the limiter
  // when it has one; fewer only at the end.
  std::size_t read(float* out, std::size_t frames) {
    std::size_t got = stream->read(out, frames);
    if (limiter && got < frames && flush > 0) {
      const std::size_t tail = std::min(frames - got, flush);
      std::fill(out + got * CHANNELS, out + (got + tail) * CHANNELS, 0.f);
      got += tail;
      flush -= tail;
    }
    for (std::size_t i = 0; i < got * CHANNELS; ++i) out[i] *= gain;
    if (limiter) limiter->process(out, out, got);
    return got;
  }

  // Goes on from frame `frame` of the track (the limiter's look-ahead filled
  // again from there).
  void seek(std::int64_t frame) {
    stream->start_at(frame);
    position = frame;
    ended = false;
    if (!limiter) return;
    limiter->reset();
    std::vector<float> ahead(limiter->delay() * CHANNELS);
    const std::size_t got = stream->read(ahead.data(), limiter->delay());
    std::fill(ahead.begin() + static_cast<std::ptrdiff_t>(got * CHANNELS), ahead.end(), 0.f);
    for (float& v : ahead) v *= gain;
    limiter->process(ahead.data(), ahead.data(), limiter->delay());
    // A file shorter than the look-ahead: only its own frames are still to come.
    flush = got;
  }
};

// What the mixer was when it wrote a block to the queue: the voices as they
// stood, so that what is heard can be told and what is queued mixed again.
struct VoiceMark {
  std::uint64_t id = 0;
  std::size_t track = 0;
  float gain = 1;
  bool limited = false;
  std::int64_t position = 0, fade_in = 0, fade_out = 0, fade_out_done = 0;
};
struct Mark {
  std::int64_t frame = 0;  // where the block starts in the queue
  std::vector<VoiceMark> voices;
  std::optional<std::size_t> current;
  bool next_asked = false;
};

}  // namespace

struct Player::Impl {
  Impl(fs::path folder_in, std::vector<PlaylistTrack> tracks_in, PlayerSettings settings_in,
       PlayerEvents events_in)
      : folder(std::move(folder_in)),
        tracks(std::move(tracks_in)),
        events(std::move(events_in)),
        play_nc(settings_in.play_nc),
        settings(std::move(settings_in)) {
    order.resize(tracks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (settings.shuffle) shuffle_from(std::nullopt);
    want = order;
    measurer = std::thread([this] { measure_loop(); });
    feeder = std::thread([this] { feed_loop(); });
  }

  ~Impl() {
    close();
    stop_measuring.store(true);
    feeder.join();
    measurer.join();
  }

  void close() {
    {
      std::lock_guard guard(mutex);
      quit = true;
    }
    wake.notify_all();
  }

  // --- what every thread reads, under `mutex` ---------------------------------
  const fs::path folder;
  const std::vector<PlaylistTrack> tracks;
  const PlayerEvents events;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool quit = false;
  std::deque<std::function<void()>> commands;
  std::map<std::size_t, Loudness> loudness;   // measured
  std::map<std::size_t, std::string> failed;  // cannot be played, and why
  std::vector<std::size_t> want;              // what to measure first
  bool play_nc = false;
  PlayerState snapshot;
  std::atomic<bool> stop_measuring{false};

  void post(std::function<void()> command) {
    {
      std::lock_guard guard(mutex);
      commands.push_back(std::move(command));
    }
    wake.notify_all();
  }

  bool playable_locked(std::size_t track) const {
    return track < tracks.size() && (play_nc || !tracks[track].nc()) && !failed.contains(track);
  }

  // --- the measuring thread -----------------------------------------------------
  std::thread measurer;

  void measure_loop() {
    LoudnessCache cache(folder);
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (const auto known = cache.find(tracks[i].name)) {
        std::lock_guard guard(mutex);
        loudness[i] = *known;
      }
    wake.notify_all();
    while (true) {
      std::optional<std::size_t> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] {
          if (quit) return true;
          for (std::size_t t : want)
            if (!loudness.contains(t) && !failed.contains(t)) {
              next = t;
              return true;
            }
          return false;
        });
        if (quit) return;
      }
      const PlaylistTrack& track = tracks[*next];
      const Measured m = measure(folder / track.file, stop_measuring);
      if (stop_measuring.load()) return;
      {
        std::lock_guard guard(mutex);
        if (m.loudness)
          loudness[*next] = *m.loudness;
        else
          failed[*next] = m.why;
      }
      wake.notify_all();
      if (m.loudness) {
        LOG.info("Track {} measured: {:.1f} LUFS, true peak {:.1f} dBTP.", *next + 1,
                 m.loudness->integrated_lufs, m.loudness->true_peak_dbtp);
        cache.put(track.name, *m.loudness);
        cache.save();
        if (events.measured) events.measured(*next, *m.loudness);
      } else {
        report_failure(*next, m.why);
      }
    }
  }

  void report_failure(std::size_t track, const std::string& why) {
    LOG.warning("Track {} ({}) is skipped: {}.", track + 1, tracks[track].name, why);
    if (events.track_failed) events.track_failed(track, why);
  }

  // --- the feeding thread: everything below is its own ---------------------------
  std::thread feeder;
  PlayerSettings settings;
  std::vector<std::size_t> order;  // the play order: the playlist's, or shuffled
  std::unique_ptr<AudioOutput> output;
  std::vector<Voice> voices;  // the last one is the current track
  std::optional<std::size_t> current;
  // Stopping: fading out on the way out of the queue, then stopped.
  enum class Mode { Stopped, Playing, Paused, Stopping } mode = Mode::Stopped;
  // A track to start once its loudness is known, with its fade.
  struct Start {
    std::size_t track;
    std::int64_t fade;
    std::int64_t from = 0;
  };
  std::optional<Start> pending;
  bool next_asked = false;  // the current track's successor has been started or asked for
  double volume = 1;
  std::vector<float> mix, scratch;
  std::deque<Mark> marks;                // the blocks in the queue, oldest first
  std::optional<std::size_t> announced;  // the track last told as heard
  std::uint64_t voices_made = 0;
  bool now_playing_warned = false;

  void feed_loop() {
    AudioOutput::raise_thread_priority();
    volume = volume_factor(settings.volume);
    mix.resize(BLOCK * CHANNELS);
    scratch.resize(BLOCK * CHANNELS);
    std::optional<std::chrono::steady_clock::time_point> closing_until;
    while (true) {
      std::deque<std::function<void()>> todo;
      bool closing = false;
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, 10ms, [&] { return (quit && !closing_until) || !commands.empty(); });
        closing = quit;
        if (!closing) todo.swap(commands);
      }
      if (closing && !closing_until) {
        // Closing: what is heard fades out before the output closes.
        closing_until = std::chrono::steady_clock::now() + 1s +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(CLOSE_FADE_SECONDS));
        if (mode == Mode::Paused)
          finish_stop(false);
        else
          begin_stop(CLOSE_FADE_SECONDS);
      }
      for (auto& command : todo) command();
      step();
      follow();
      publish();
      if (closing_until &&
          (mode == Mode::Stopped || std::chrono::steady_clock::now() > *closing_until))
        break;
    }
    if (mode != Mode::Stopped) finish_stop(false);
    output.reset();
  }

  std::int64_t frames(double seconds) const {
    return output ? static_cast<std::int64_t>(seconds * output->rate()) : 0;
  }
  std::int64_t crossfade_frames() const { return frames(settings.crossfade_seconds); }

  bool playable(std::size_t track) const {
    std::lock_guard guard(mutex);
    return playable_locked(track);
  }

  std::size_t at() const {
    if (!current) return 0;
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), *current) -
                                    order.begin());
  }

  // The playable track `step` places from the current one in the play order
  // (1: after, -1: before), wrapping around only when repeat is on.
  std::optional<std::size_t> neighbour(int step) const {
    if (order.empty()) return std::nullopt;
    const auto n = static_cast<long long>(order.size());
    long long i = current ? static_cast<long long>(at()) : (step > 0 ? -1 : n);
    for (long long k = 0; k < n; ++k) {
      i += step;
      if (i < 0 || i >= n) {
        if (!settings.repeat) return std::nullopt;
        i = (i + n) % n;
      }
      const std::size_t t = order[static_cast<std::size_t>(i)];
      if (playable(t) && (!current || t != *current || settings.repeat)) return t;
    }
    return std::nullopt;
  }

  void shuffle_from(std::optional<std::size_t> first) {
    std::mt19937 random{std::random_device{}()};
    std::shuffle(order.begin(), order.end(), random);
    if (first) std::iter_swap(order.begin(), std::find(order.begin(), order.end(), *first));
  }

  // What to measure first: the track asked for, then the play order from there.
  void update_want(std::optional<std::size_t> first) {
    std::vector<std::size_t> w;
    w.reserve(order.size() + 1);
    if (first) w.push_back(*first);
    const std::size_t from = current ? at() : 0;
    for (std::size_t k = 0; k < order.size(); ++k) w.push_back(order[(from + k) % order.size()]);
    {
      std::lock_guard guard(mutex);
      want = std::move(w);
    }
    wake.notify_all();
  }

  bool ensure_output() {
    if (output) return true;
    std::string why;
    output = AudioOutput::open(settings.output_device, why);
    if (output) {
      output->set_volume(volume);
      if (!settings.output_device.empty() && output->device().empty())
        LOG.warning("The output \"{}\" is not there; playing on the system's default.",
                    settings.output_device);
      return true;
    }
    LOG.error("No sound: {}.", why);
    halt();
    if (events.output_failed) events.output_failed(why);
    return false;
  }

  // --- commands ----------------------------------------------------------------------

  void play() {
    if (mode == Mode::Paused && output) {
      output->pause(false);
      mode = Mode::Playing;
      return;
    }
    // A Play while a stop fades out starts afresh.
    if (mode == Mode::Stopping) halt();
    if (mode == Mode::Playing) return;
    std::optional<std::size_t> track = current && playable(*current) ? current : neighbour(1);
    if (!track) return;
    ask_start(*track, 0);
  }

  void pause() {
    if (mode != Mode::Playing || !output) return;
    output->pause(true);
    mode = Mode::Paused;
  }

  void toggle() { mode == Mode::Playing ? pause() : play(); }

  // Next and Previous count from the track heard, not from one the queue
  // has begun ahead of it.
  void skip(int step) {
    if (mode == Mode::Stopping) return;
    if (mode == Mode::Playing) rewind_to_heard();
    if (step < 0 && current && position_seconds() > RESTART_SECONDS) {
      change_to(*current);
      return;
    }
    if (const auto track = neighbour(step)) change_to(*track);
  }

  void play_track(std::size_t track) {
    if (track >= tracks.size()) return;
    if (!playable(track)) {
      std::string why;
      {
        std::lock_guard guard(mutex);
        if (const auto it = failed.find(track); it != failed.end()) why = it->second;
      }
      LOG.info("Track {} is not played: {}.", track + 1,
               why.empty() ? "its licence rules out a shop (NC)" : why);
      return;
    }
    if (mode == Mode::Stopping) halt();
    change_to(track);
  }

  // To `track` from what is heard now: crossfaded while playing, else a cut.
  void change_to(std::size_t track) {
    if (mode == Mode::Playing && crossfade_frames() > 0) {
      rewind_to_heard();
      ask_start(track, crossfade_frames());
    } else {
      ask_start(track, 0);
    }
  }

  void stop() {
    if (mode == Mode::Playing)
      begin_stop(PAUSE_RAMP_SECONDS);
    else if (mode != Mode::Stopping)
      finish_stop(true);
  }

  // Fades out what is heard over `seconds` on the way out of the queue; the
  // player stops once it is silent.
  void begin_stop(double seconds) {
    // A stop already fading goes on, shortened to `seconds` when that is sooner.
    if ((mode != Mode::Playing && mode != Mode::Stopping) || !output) {
      if (mode != Mode::Stopped) finish_stop(true);
      return;
    }
    output->fade_out(std::max<std::int64_t>(1, frames(seconds)));
    mode = Mode::Stopping;
    pending.reset();
    next_asked = true;
  }

  // The sound has stopped for good: nothing is credited any more.
  void finish_stop(bool tell) {
    halt();
    announced.reset();
    write_now_playing(std::nullopt);
    if (tell && events.track_changed) events.track_changed(std::nullopt);
  }

  void halt() {
    voices.clear();
    pending.reset();
    marks.clear();
    next_asked = false;
    if (output) output->clear();
    mode = Mode::Stopped;
  }

  void fade_out_and_stop(double seconds) {
    if (mode == Mode::Paused) {
      finish_stop(true);
      return;
    }
    begin_stop(seconds);
  }

  void set_output(const std::string& device) {
    settings.output_device = device;
    if (!output) return;
    move_output();
  }

  // Moves the sound to the output the settings name (the default when that
  // one is gone), the heard track going on where it was.
  void move_output() {
    const std::optional<std::size_t> track = announced ? announced : current;
    const double at_seconds = position_seconds();
    const Mode was = mode;
    voices.clear();
    pending.reset();
    marks.clear();
    output.reset();
    if (was == Mode::Stopping) {
      finish_stop(true);
      return;
    }
    if (was == Mode::Stopped || !track) return;
    if (!ensure_output()) return;
    mode = Mode::Stopped;
    ask_start(*track, 0, frames(at_seconds));
    if (was == Mode::Paused) {
      output->pause(true);
      mode = Mode::Paused;
    }
  }

  void ask_start(std::size_t track, std::int64_t fade, std::int64_t from = 0) {
    if (!ensure_output()) return;
    if (mode == Mode::Paused) output->pause(false);
    if (fade == 0) {
      // A cut: what is queued of the old track goes too.
      voices.clear();
      marks.clear();
      output->clear();
    }
    mode = Mode::Playing;
    pending = Start{track, fade, from};
    next_asked = true;
    update_want(track);
  }

  // Drops what is queued beyond the device's next request, and puts the
  // voices back as they stood there, so that what follows is mixed from
  // (nearly) the moment heard rather than after the queue. The device's next
  // request, a whole buffer at once, may come before the new blocks are
  // mixed: it still finds its sound.
  void rewind_to_heard() {
    if (!output) return;
    const std::int64_t keep = output->device_frames();
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i].frame < output->played() + keep || !output->cut(marks[i].frame)) continue;
      restore(marks[i]);
      marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(i), marks.end());
      return;
    }
  }

  void restore(const Mark& mark) {
    std::vector<Voice> restored;
    for (const VoiceMark& m : mark.voices) {
      Voice v;
      const auto it = std::find_if(voices.begin(), voices.end(),
                                   [&](const Voice& live) { return live.id == m.id; });
      if (it != voices.end()) {
        v = std::move(*it);
      } else {
        // It ended in what was queued: opened again.
        std::string why;
        v.stream = TrackStream::open(folder / tracks[m.track].file, output->rate(), why);
        if (!v.stream) continue;
        if (m.limited) v.limiter = std::make_unique<Limiter>(output->rate(), limiter_ceiling());
      }
      v.id = m.id;
      v.track = m.track;
      v.gain = m.gain;
      v.fade_in = m.fade_in;
      v.fade_out = m.fade_out;
      v.fade_out_done = m.fade_out_done;
      v.seek(m.position);
      restored.push_back(std::move(v));
    }
    voices = std::move(restored);
    current = mark.current;
    next_asked = mark.next_asked;
    pending.reset();
  }

  // --- mixing --------------------------------------------------------------------------

  // The limiter holds a little under the ceiling: its estimate of the peak
  // between samples and a meter's may differ by a few hundredths of a dB.
  static double limiter_ceiling() { return to_factor(CEILING_DBTP - 0.2); }

  void begin(const Start& start) {
    std::string why;
    auto stream = TrackStream::open(folder / tracks[start.track].file, output->rate(), why);
    Loudness measured;
    {
      std::lock_guard guard(mutex);
      if (const auto it = failed.find(start.track); it != failed.end()) why = it->second;
      if (const auto it = loudness.find(start.track); it != loudness.end()) measured = it->second;
    }
    if (!stream || !why.empty()) {
      bool first_word = false;
      {
        std::lock_guard guard(mutex);
        first_word = failed.emplace(start.track, why).second;
      }
      // Said once, whoever found it first: the measuring or the playing.
      if (first_word) report_failure(start.track, why);
      // The player never stops on one bad file: on to the next. With none,
      // what is queued plays out and the player stops.
      current = start.track;
      const auto next = neighbour(1);
      if (next && *next != start.track) {
        pending = Start{*next, start.fade};
        update_want(*next);
      }
      return;
    }
    Voice voice;
    voice.id = ++voices_made;
    voice.track = start.track;
    voice.stream = std::move(stream);
    const double gain = gain_db(measured, settings.target_lufs);
    voice.gain = static_cast<float>(to_factor(gain));
    if (needs_limiter(measured, gain))
      voice.limiter = std::make_unique<Limiter>(output->rate(), limiter_ceiling());
    voice.seek(start.from);
    std::int64_t fade = start.fade;
    if (!voices.empty() && fade > 0) {
      if (const auto left = voices.back().remaining())
        fade = std::min(fade, std::max<std::int64_t>(*left, 1));
      for (Voice& v : voices)
        if (v.fade_out == 0) {
          v.fade_out = fade;
          v.fade_out_done = 0;
        }
      voice.fade_in = fade;
    } else {
      voices.clear();
    }
    voices.push_back(std::move(voice));
    current = start.track;
    next_asked = false;
    update_want(std::nullopt);
    LOG.info("Playing track {} ({}) at {:+.1f} dB{}.", start.track + 1, tracks[start.track].name,
             gain, voices.back().limiter ? ", its rare peaks limited" : "");
  }

  // Whether the pending track can start: its loudness is known (or it failed).
  bool ready(std::size_t track) const {
    std::lock_guard guard(mutex);
    return loudness.contains(track) || failed.contains(track);
  }

  void step() {
    if (mode == Mode::Stopped || !output) return;
    if (!output->alive()) {
      LOG.warning("The sound output went away; moving to the system's default.");
      move_output();
      if (!output) return;
    }
    if (mode == Mode::Stopping) {
      if (output->faded()) {
        finish_stop(true);
        return;
      }
    }
    const auto target = static_cast<std::size_t>(QUEUE_SECONDS * output->rate());
    while (output->queued() < target) {
      if (pending && ready(pending->track)) {
        const Start start = *pending;
        pending.reset();
        begin(start);
        continue;
      }
      if (voices.empty()) {
        if (!pending) {
          // The end of the list: once what is queued has been heard, stopped.
          output->start();
          if (output->queued() == 0 && mode != Mode::Paused) finish_stop(true);
          return;
        }
        // Waiting for the next track's loudness: a short silence, not a wrong gain.
        Mark mark = mark_now();
        std::fill(mix.begin(), mix.end(), 0.f);
        queue(std::move(mark), BLOCK / 4);
        continue;
      }
      Mark mark = mark_now();
      render();
      queue(std::move(mark), BLOCK);
    }
    output->start();
  }

  // The mixer as it stands before a block.
  Mark mark_now() const {
    Mark mark;
    mark.frame = output->written();
    mark.current = current;
    mark.next_asked = next_asked;
    for (const Voice& v : voices)
      mark.voices.push_back(VoiceMark{v.id, v.track, v.gain, v.limiter != nullptr, v.position,
                                      v.fade_in, v.fade_out, v.fade_out_done});
    return mark;
  }

  // Writes the first `count` frames of the mix, marked.
  void queue(Mark mark, std::size_t count) {
    marks.push_back(std::move(mark));
    output->write(mix.data(), count);
  }

  // One block of every voice, faded, at its gain; the next track asked for
  // when the current one is near its end.
  void render() {
    std::fill(mix.begin(), mix.end(), 0.f);
    const Voice& now = voices.back();
    if (!next_asked && mode == Mode::Playing) {
      const auto left = now.remaining();
      const std::int64_t fade = crossfade_frames();
      if (left && fade > 0 && *left <= fade) {
        next_asked = true;
        if (const auto next = neighbour(1)) {
          pending = Start{*next, fade};
          update_want(*next);
        }
      }
    }
    for (Voice& v : voices) {
      const std::size_t got = v.read(scratch.data(), BLOCK);
      for (std::size_t f = 0; f < got; ++f) {
        const auto e = static_cast<float>(v.envelope());
        mix[f * 2] += scratch[f * 2] * e;
        mix[f * 2 + 1] += scratch[f * 2 + 1] * e;
        ++v.position;
        if (v.fade_out > 0 && ++v.fade_out_done >= v.fade_out) {
          v.ended = true;
          break;
        }
      }
      if (got < BLOCK) v.ended = true;
      if (v.ended && !v.stream->decoder().failure().empty())
        report_failure(v.track, v.stream->decoder().failure());
      if (v.ended && v.limiter && v.limiter->deepest_db() < -0.05)
        LOG.info("Track {}: its peaks were held down by up to {:.1f} dB.", v.track + 1,
                 -v.limiter->deepest_db());
    }
    const bool current_ended = voices.back().ended;
    std::erase_if(voices, [](const Voice& v) { return v.ended; });
    if (current_ended && !pending && mode == Mode::Playing && voices.empty()) {
      if (const auto next = neighbour(1)) {
        pending = Start{*next, 0};
        update_want(*next);
      }
    }
  }

  // The block the device is playing now, if any is marked.
  const Mark* heard() const {
    if (!output || marks.empty()) return nullptr;
    const std::int64_t played = output->played();
    const auto after = std::upper_bound(marks.begin(), marks.end(), played,
                                        [](std::int64_t p, const Mark& m) { return p < m.frame; });
    if (after == marks.begin()) return nullptr;
    return &*std::prev(after);
  }

  double position_seconds() const {
    const Mark* m = heard();
    if (!m || m->voices.empty()) return 0;
    const std::int64_t into = std::min<std::int64_t>(output->played() - m->frame, BLOCK);
    return static_cast<double>(m->voices.back().position + into) / output->rate();
  }

  // Tells the track heard when it starts to be heard, and forgets the
  // blocks that have gone out.
  void follow() {
    if (!output) return;
    const std::int64_t played = output->played();
    while (marks.size() > 1 && marks[1].frame <= played) marks.pop_front();
    const Mark* m = heard();
    if (!m || m->voices.empty() || mode == Mode::Stopped) return;
    const std::size_t track = m->voices.back().track;
    if (announced == track) return;
    announced = track;
    write_now_playing(track);
    if (events.track_changed) events.track_changed(track);
  }

  void publish() {
    PlayerState s;
    s.track = announced ? announced : current;
    s.seconds = position_seconds();
    s.playing = (mode == Mode::Playing || mode == Mode::Stopping) && !voices.empty();
    s.paused = mode == Mode::Paused;
    s.waiting = mode == Mode::Playing && voices.empty() && pending.has_value();
    s.device = output ? output->device() : settings.output_device;
    std::lock_guard guard(mutex);
    snapshot = std::move(s);
  }

  // The credit of the track heard, for a screen in the shop or a stream's
  // overlay; empty when nothing plays. Written whole, never half.
  void write_now_playing(std::optional<std::size_t> track) {
    const std::string line =
        track ? credit_line(tracks[*track]) + std::string(json_io::line_end()) : std::string();
    try {
      json_io::replace_file(folder / NOW_PLAYING_FILE, line);
    } catch (const std::system_error& e) {
      if (!now_playing_warned)
        LOG.warning("{} could not be written ({}).", NOW_PLAYING_FILE, e.code().message());
      now_playing_warned = true;
    }
  }
};

Player::Player(fs::path folder, std::vector<PlaylistTrack> tracks, PlayerSettings settings,
               PlayerEvents events)
    : impl_(std::make_unique<Impl>(std::move(folder), std::move(tracks), std::move(settings),
                                   std::move(events))) {}

Player::~Player() = default;

void Player::play() {
  impl_->post([i = impl_.get()] { i->play(); });
}
void Player::pause() {
  impl_->post([i = impl_.get()] { i->pause(); });
}
void Player::toggle() {
  impl_->post([i = impl_.get()] { i->toggle(); });
}
void Player::next() {
  impl_->post([i = impl_.get()] { i->skip(1); });
}
void Player::previous() {
  impl_->post([i = impl_.get()] { i->skip(-1); });
}
void Player::play_track(std::size_t track) {
  impl_->post([i = impl_.get(), track] { i->play_track(track); });
}
void Player::stop() {
  impl_->post([i = impl_.get()] { i->stop(); });
}
void Player::fade_out_and_stop(double seconds) {
  impl_->post([i = impl_.get(), seconds] { i->fade_out_and_stop(seconds); });
}
void Player::close() {
  impl_->close();
}
void Player::set_volume(int percent) {
  impl_->post([i = impl_.get(), percent] {
    i->settings.volume = std::clamp(percent, 0, 100);
    i->volume = volume_factor(i->settings.volume);
    if (i->output) i->output->set_volume(i->volume);
  });
}
void Player::set_shuffle(bool on) {
  impl_->post([i = impl_.get(), on] {
    if (i->settings.shuffle == on) return;
    i->settings.shuffle = on;
    if (on) {
      i->shuffle_from(i->current);
    } else {
      std::iota(i->order.begin(), i->order.end(), std::size_t{0});
    }
    i->update_want(std::nullopt);
  });
}
void Player::set_repeat(bool on) {
  impl_->post([i = impl_.get(), on] { i->settings.repeat = on; });
}
void Player::set_play_nc(bool on) {
  {
    std::lock_guard guard(impl_->mutex);
    impl_->play_nc = on;
  }
  impl_->post([i = impl_.get(), on] { i->settings.play_nc = on; });
}
void Player::set_crossfade(int seconds) {
  impl_->post([i = impl_.get(), seconds] {
    i->settings.crossfade_seconds = std::clamp(seconds, 0, CROSSFADE_MAX_SECONDS);
  });
}
void Player::set_target(double lufs) {
  impl_->post([i = impl_.get(), lufs] {
    // From the next track on: a gain that jumps mid-track would be heard.
    i->settings.target_lufs = std::clamp(lufs, TARGET_MIN_LUFS, TARGET_MAX_LUFS);
  });
}
void Player::set_output(const std::string& device) {
  impl_->post([i = impl_.get(), device] { i->set_output(device); });
}

PlayerState Player::state() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->snapshot;
}

bool Player::playable(std::size_t track) const {
  return impl_->playable(track);
}

}  // namespace fendrel::player
