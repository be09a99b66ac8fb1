// The sound card, through SDL 2's audio alone (PulseAudio, PipeWire or ALSA
// on Linux, WASAPI or DirectSound on Windows): a queue of stereo 32-bit float
// frames that the device plays in order.
//
// The queue is deep (up to QUEUE_CAPACITY_SECONDS) so that a busy moment of
// the writer's thread costs nothing, and what must act at once acts on the
// way out of it, in SDL's audio thread: the volume glides there, Pause and
// resume ramp there, and a fade-out runs there. The queue has one writer;
// writing takes no lock, so the audio thread never waits for a writer that
// the system has put aside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fendrel::player {

// How much sound the queue can hold, and how long Pause and resume ramp.
inline constexpr double QUEUE_CAPACITY_SECONDS = 2.0;
inline constexpr double PAUSE_RAMP_SECONDS = 0.03;

class AudioOutput {
 public:
  // The names of the outputs the system offers now.
  static std::vector<std::string> devices();
  // Asks for the priority the system gives sound threads where that needs
  // no privilege (Windows' multimedia class "Audio" task; elsewhere a lower
  // nice level, through RealtimeKit when the user may not set it), for the
  // thread that mixes or (`device`) the one that hands the sound to the
  // device. Keeps the normal one when refused, and logs it.
  static void raise_thread_priority(bool device = false);

  // Opens the output named `device`, or the system's default when the name
  // is empty or that output is gone. Null, and `why`, when there is none.
  static std::unique_ptr<AudioOutput> open(const std::string& device, std::string& why);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  int rate() const { return rate_; }
  // The output's name as opened; empty for the system default.
  const std::string& device() const { return device_; }
  // The frames the device asks for at a time.
  int device_frames() const { return device_frames_; }

  // The device takes sound from the queue: at first and after each clear,
  // once the queue holds enough that its first request (a whole device
  // buffer at once) finds it there.
  void start();
  // Adds up to `count` frames to the queue; returns how many it took (fewer
  // when the queue is full).
  std::size_t write(const float* frames, std::size_t count);
  // Frames queued and not yet handed to the device.
  std::size_t queued() const;
  // The queue's ends as counts of frames since the output opened: all that
  // was written, and all that went out to the device.
  std::int64_t written() const { return written_.load(std::memory_order_acquire); }
  std::int64_t played() const { return played_.load(std::memory_order_acquire); }
  // Drops what is queued from frame `at` on (a count as `written` gives).
  // False, and nothing dropped, when the device has already taken frame `at`.
  bool cut(std::int64_t at);
  // Drops everything queued, and ends a pause or a fade; the device takes
  // nothing more until `start`.
  void clear();

  // Takes effect at once, gliding over a few milliseconds, never in a step.
  void set_volume(double factor);
  // Pausing ramps down and then holds the queue where it is; resuming ramps up.
  void pause(bool paused);
  // Falls to silence over `frames` on the equal-power curve, from what is
  // heard now; the queue then holds until `clear`.
  void fade_out(std::int64_t frames);
  bool faded() const { return faded_.load(std::memory_order_acquire); }
  // Frames of silence the device got while sound was due and the queue was
  // empty: each one a gap a listener hears.
  std::int64_t starved() const { return starved_.load(std::memory_order_relaxed); }
  // False once the output has gone away (unplugged, the sound server ended).
  bool alive() const;

 private:
  AudioOutput() = default;
  static void callback(void* self, unsigned char* stream, int bytes);
  void fill(float* out, std::size_t frames);

  unsigned device_id_ = 0;
  int rate_ = 0;
  int device_frames_ = 0;
  std::string device_;

  // The queue: one writer (written_), one reader (played_, SDL's thread).
  std::vector<float> ring_;
  std::size_t capacity_ = 0;  // in frames
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> played_{0};
  std::atomic<std::int64_t> starved_{0};

  // What acts on the way out. Set by the writer's side, read by SDL's thread.
  std::atomic<float> volume_{1.f};
  std::atomic<bool> paused_{false};
  std::atomic<bool> faded_{false};
  std::atomic<bool> go_{false};  // the queue may be taken from
  // Under SDL's device lock: the fade asked for, and the audio thread's own.
  std::int64_t fade_frames_ = 0;
  std::int64_t fade_done_ = 0;
  float volume_now_ = 1.f;
  double pause_level_ = 0.0;  // 1: sounding, 0: held; every start rises from 0
  bool primed_ = false;       // sound has gone out since the last clear
  bool raised_ = false;       // SDL's thread has asked for its priority
  bool started_ = false;      // the writer's own
};

}  // namespace fendrel::player
