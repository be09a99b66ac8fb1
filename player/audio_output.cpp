#include "player/audio_output.h"

#include "player/audio_file.h"

#define SDL_MAIN_HANDLED 1
#include <SDL.h>

#include <mutex>

namespace fendrel::player {

namespace {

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

std::unique_ptr<AudioOutput> AudioOutput::open(const std::string& device, std::string& why) {
  if (!start_sdl_audio(why)) return nullptr;
  // From here its destructor balances the start.
  std::unique_ptr<AudioOutput> out(new AudioOutput());
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = CHANNELS;
  want.samples = 1024;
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
  SDL_PauseAudioDevice(out->device_id_, 0);
  return out;
}

AudioOutput::~AudioOutput() {
  if (device_id_ != 0) SDL_CloseAudioDevice(device_id_);
  stop_sdl_audio();
}

bool AudioOutput::write(const float* frames, std::size_t count) {
  return SDL_QueueAudio(device_id_, frames, static_cast<Uint32>(count * FRAME_BYTES)) == 0;
}

std::size_t AudioOutput::queued() const {
  return SDL_GetQueuedAudioSize(device_id_) / FRAME_BYTES;
}

void AudioOutput::pause(bool paused) {
  SDL_PauseAudioDevice(device_id_, paused ? 1 : 0);
}

void AudioOutput::clear() {
  SDL_ClearQueuedAudio(device_id_);
}

bool AudioOutput::alive() const {
  return SDL_GetAudioDeviceStatus(device_id_) != SDL_AUDIO_STOPPED;
}

}  // namespace fendrel::player
