// The sound card, through SDL 2's audio alone (PulseAudio, PipeWire or ALSA
// on Linux, WASAPI or DirectSound on Windows): a queue of stereo 32-bit float
// frames that the device plays in order. One writer at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fendrel::player {

class AudioOutput {
 public:
  // The names of the outputs the system offers now.
  static std::vector<std::string> devices();

  // Opens the output named `device`, or the system's default when the name
  // is empty or that output is gone. Null, and `why`, when there is none.
  static std::unique_ptr<AudioOutput> open(const std::string& device, std::string& why);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  int rate() const { return rate_; }
  // The output's name as opened; empty for the system default.
  const std::string& device() const { return device_; }

  // Adds frames to the queue; false when the device refused them.
  bool write(const float* frames, std::size_t count);
  // Frames queued and not yet played.
  std::size_t queued() const;
  // Pausing keeps the queue; clearing drops it.
  void pause(bool paused);
  void clear();
  // False once the output has gone away (unplugged, the sound server ended).
  bool alive() const;

 private:
  AudioOutput() = default;
  unsigned device_id_ = 0;
  int rate_ = 0;
  std::string device_;
};

}  // namespace fendrel::player
