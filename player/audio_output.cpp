#include "player/audio_output.h"

#include "player/audio_file.h"
#include "player/gain.h"

#include "base/log.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#define SDL_MAIN_HANDLED 1
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace fendrel::player {

namespace {

const log::Logger LOG{"player"};

// SDL's audio part is started for the first user and stopped with the last,
// and SDL itself with it (SDL_Quit frees what SDL keeps for the process);
// its start and stop are not safe from two threads at once.
std::mutex sdl_mutex;
int sdl_users = 0;  // guarded by sdl_mutex

bool start_sdl_audio(std::string& why) {
  std::lock_guard guard(sdl_mutex);
  SDL_SetMainReady();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    ++sdl_users;
    return true;
  }
  why = std::string("no sound output could be started: ") + SDL_GetError();
  if (sdl_users == 0) SDL_Quit();
  return false;
}

void stop_sdl_audio() {
  std::lock_guard guard(sdl_mutex);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (--sdl_users == 0) SDL_Quit();
}

constexpr std::size_t FRAME_BYTES = sizeof(float) * CHANNELS;
constexpr Uint16 DEVICE_FRAMES = 8192;

}  // namespace

std::vector<std::string> AudioOutput::devices() {
  std::vector<std::string> names;
  std::string why;
  if (!start_sdl_audio(why)) return names;
  {
    std::lock_guard guard(sdl_mutex);
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
      if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(name);
  }
  stop_sdl_audio();
  return names;
}

void AudioOutput::raise_thread_priority(bool device) {
#ifdef _WIN32
  // SDL's device thread is already time-critical there (and WASAPI's is a
  // "Pro Audio" task). avrt.dll is loaded by name: a program that links it
  // would not start where it is missing.
  if (device) return;
  if (HMODULE avrt = LoadLibraryW(L"avrt.dll")) {
    using SetTask = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
    const auto set = reinterpret_cast<SetTask>(
        reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
    DWORD index = 0;
    if (set && set(L"Audio", &index)) return;
  }
  if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) == 0) return;
#elif defined(__linux__)
  // A lower nice level: allowed to a user within RLIMIT_NICE, and otherwise
  // granted by RealtimeKit where the desktop runs it (SDL asks it). Not
  // real-time: a decoder must never be able to stall the machine.
  if (SDL_LinuxSetThreadPriority(static_cast<Sint64>(::syscall(SYS_gettid)), device ? -15 : -10) ==
      0)
    return;
#else
  if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) == 0) return;
#endif
  LOG.info("The player's {} thread keeps its normal priority ({}).", device ? "output" : "mixing",
           SDL_GetError());
}

std::unique_ptr<AudioOutput> AudioOutput::open(const std::string& device, std::string& why) {
  if (!start_sdl_audio(why)) return nullptr;
  // From here its destructor balances the start.
  std::unique_ptr<AudioOutput> out(new AudioOutput());
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = CHANNELS;
  // What the device (and the sound server behind it) holds: 170 ms at 48 kHz.
  // SDL hands the sound server one such buffer at a time, so it is all the
  // slack the server and SDL's audio thread have on a busy machine (at 43
  // and 85 ms both had gaps under load), and it is what Pause and the fades
  // take to be heard. The depth that rides out a busy second of the mixer
  // is in our own queue, which the callback reads without a lock.
  want.samples = DEVICE_FRAMES;
  want.callback = &AudioOutput::callback;
  want.userdata = out.get();
  SDL_AudioSpec have{};
  {
    std::lock_guard guard(sdl_mutex);
    bool listed = false;
    for (int i = 0, n = SDL_GetNumAudioDevices(0); i < n && !device.empty(); ++i)
      if (const char* name = SDL_GetAudioDeviceName(i, 0); name && device == name) listed = true;
    if (listed) {
      out->device_id_ =
          SDL_OpenAudioDevice(device.c_str(), 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
      if (out->device_id_ != 0) out->device_ = device;
    }
    if (out->device_id_ == 0)
      out->device_id_ =
          SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (out->device_id_ == 0)
      why = std::string("the sound output could not be opened: ") + SDL_GetError();
  }
  // A failed output stops SDL's audio again as it goes.
  if (out->device_id_ == 0) return nullptr;
  out->rate_ = have.freq;
  out->device_frames_ = have.samples;
  out->capacity_ = static_cast<std::size_t>(QUEUE_CAPACITY_SECONDS * have.freq);
  // SDL's thread reads the ring only once `start` unpauses the device.
  out->ring_.assign(out->capacity_ * CHANNELS, 0.f);
  return out;
}

AudioOutput::~AudioOutput() {
  if (device_id_ != 0) SDL_CloseAudioDevice(device_id_);
  stop_sdl_audio();
}

void AudioOutput::callback(void* self, unsigned char* stream, int bytes) {
  static_cast<AudioOutput*>(self)->fill(reinterpret_cast<float*>(stream),
                                        static_cast<std::size_t>(bytes) / FRAME_BYTES);
}

// SDL's audio thread, with the device lock held: the queue's frames, or
// silence, through the pause ramp, the fade and the volume.
void AudioOutput::fill(float* out, std::size_t frames) {
  if (!raised_) {
    raise_thread_priority(true);
    raised_ = true;
  }
  const std::int64_t end = written_.load(std::memory_order_acquire);
  std::int64_t at = played_.load(std::memory_order_relaxed);
  const bool paused = paused_.load(std::memory_order_relaxed);
  // Until the writer has filled the queue again after a clear, nothing of it
  // is taken: a device asking for a whole buffer would otherwise get the
  // first block and silence after it.
  const bool go = go_.load(std::memory_order_acquire);
  const float volume = volume_.load(std::memory_order_relaxed);
  const double ramp_step = 1.0 / std::max(1.0, PAUSE_RAMP_SECONDS * rate_);
  // The volume glides to where it is set within about 20 ms.
  const float glide = static_cast<float>(1.0 / std::max(1.0, 0.02 * rate_));
  std::int64_t starved = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float* o = out + f * CHANNELS;
    pause_level_ = std::clamp(pause_level_ + (paused ? -ramp_step : ramp_step), 0.0, 1.0);
    const bool held =
        !go || (paused && pause_level_ <= 0) || faded_.load(std::memory_order_relaxed);
    if (held || at >= end) {
      if (!held && primed_) ++starved;
      o[0] = o[1] = 0.f;
      continue;
    }
    const float* in =
        ring_.data() +
        static_cast<std::size_t>(at % static_cast<std::int64_t>(capacity_)) * CHANNELS;
    ++at;
    primed_ = true;
    double gain = crossfade(1.0 - pause_level_).first;
    if (fade_frames_ > 0) {
      gain *= crossfade(static_cast<double>(fade_done_) / static_cast<double>(fade_frames_)).first;
      if (++fade_done_ >= fade_frames_) faded_.store(true, std::memory_order_release);
    }
    if (volume_now_ < volume)
      volume_now_ = std::min(volume, volume_now_ + glide);
    else if (volume_now_ > volume)
      volume_now_ = std::max(volume, volume_now_ - glide);
    const auto g = static_cast<float>(gain * volume_now_);
    o[0] = in[0] * g;
    o[1] = in[1] * g;
  }
  played_.store(at, std::memory_order_release);
  if (starved > 0) starved_.fetch_add(starved, std::memory_order_relaxed);
}

std::size_t AudioOutput::write(const float* frames, std::size_t count) {
  const std::int64_t end = written_.load(std::memory_order_relaxed);
  const std::int64_t start = played_.load(std::memory_order_acquire);
  const auto room = capacity_ - static_cast<std::size_t>(end - start);
  count = std::min(count, room);
  for (std::size_t f = 0; f < count; ++f) {
    const auto slot = static_cast<std::size_t>((end + static_cast<std::int64_t>(f)) %
                                               static_cast<std::int64_t>(capacity_));
    ring_[slot * CHANNELS] = frames[f * CHANNELS];
    ring_[slot * CHANNELS + 1] = frames[f * CHANNELS + 1];
  }
  written_.store(end + static_cast<std::int64_t>(count), std::memory_order_release);
  return count;
}

void AudioOutput::start() {
  go_.store(true, std::memory_order_release);
  if (started_) return;
  started_ = true;
  SDL_PauseAudioDevice(device_id_, 0);
}

std::size_t AudioOutput::queued() const {
  return static_cast<std::size_t>(written() - played());
}

bool AudioOutput::cut(std::int64_t at) {
  SDL_LockAudioDevice(device_id_);
  const bool can = at >= played_.load(std::memory_order_relaxed);
  if (can && at < written_.load(std::memory_order_relaxed))
    written_.store(at, std::memory_order_release);
  SDL_UnlockAudioDevice(device_id_);
  return can;
}

void AudioOutput::clear() {
  SDL_LockAudioDevice(device_id_);
  written_.store(played_.load(std::memory_order_relaxed), std::memory_order_release);
  paused_.store(false, std::memory_order_relaxed);
  // What comes next rises from silence over the ramp.
  pause_level_ = 0.0;
  faded_.store(false, std::memory_order_relaxed);
  go_.store(false, std::memory_order_relaxed);
  fade_frames_ = fade_done_ = 0;
  primed_ = false;
  SDL_UnlockAudioDevice(device_id_);
}

void AudioOutput::set_volume(double factor) {
  volume_.store(static_cast<float>(std::clamp(factor, 0.0, 1.0)), std::memory_order_relaxed);
}

void AudioOutput::pause(bool paused) {
  paused_.store(paused, std::memory_order_relaxed);
}

void AudioOutput::fade_out(std::int64_t frames) {
  SDL_LockAudioDevice(device_id_);
  // A fade already under way and shorter goes on as it is.
  const std::int64_t left = fade_frames_ - fade_done_;
  if (fade_frames_ == 0 || left > frames) {
    // From the level it stands at: the new fall starts on the curve there.
    const double level =
        fade_frames_ > 0
            ? crossfade(static_cast<double>(fade_done_) / static_cast<double>(fade_frames_)).first
            : 1.0;
    const double t = std::acos(std::clamp(level, 0.0, 1.0)) / (std::numbers::pi / 2);
    fade_frames_ = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(static_cast<double>(frames) / std::max(1e-9, 1.0 - t)));
    fade_done_ = static_cast<std::int64_t>(t * static_cast<double>(fade_frames_));
  }
  SDL_UnlockAudioDevice(device_id_);
}

bool AudioOutput::alive() const {
  return SDL_GetAudioDeviceStatus(device_id_) != SDL_AUDIO_STOPPED;
}

}  // namespace fendrel::player
