#include "player/audio_file.h"

#include "base/text.h"

#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <windows.h>
#endif
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace fendrel::player {

namespace fs = std::filesystem;

struct Decoder::Handle {
  SNDFILE* file = nullptr;
  ~Handle() {
    if (file) sf_close(file);
  }
};

namespace {

// libsndfile's own words, made to follow "cannot be played: ".
std::string said(SNDFILE* file, int error) {
  switch (error) {
    case SF_ERR_UNRECOGNISED_FORMAT:
      return "it is in a format the player does not decode";
    case SF_ERR_MALFORMED_FILE:
    case SF_ERR_UNSUPPORTED_ENCODING:
      return "the file is damaged or encoded in a way the player does not decode";
    default:
      break;
  }
  std::string words = text::trim(sf_strerror(file));
  while (!words.empty() && words.back() == '.') words.pop_back();
  if (!words.empty())
    words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return words.empty() ? "the file could not be read" : words;
}

}  // namespace

Decoder::Decoder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::open(const fs::path& file, std::string& why) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    why = fs::exists(file, ec) ? "it is not a file" : "the file is missing";
    return nullptr;
  }
  SF_INFO info{};
  auto handle = std::make_unique<Handle>();
#ifdef _WIN32
  handle->file = sf_wchar_open(file.c_str(), SFM_READ, &info);
#else
  handle->file = sf_open(file.c_str(), SFM_READ, &info);
#endif
  if (!handle->file) {
    why = said(nullptr, sf_error(nullptr));
    return nullptr;
  }
  if (info.channels < 1 || info.channels > 64 || info.samplerate < 1000 ||
      info.samplerate > 768'000) {
    why = "the file is damaged or encoded in a way the player does not decode";
    return nullptr;
  }
  // Samples past full scale in a float file are read as they are; the
  // loudness gain and the true-peak ceiling take care of them.
  sf_command(handle->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  std::unique_ptr<Decoder> d(new Decoder(std::move(handle)));
  d->channels_ = info.channels;
  d->rate_ = info.samplerate;
  if (info.frames > 0 && info.frames < (std::int64_t{1} << 40)) d->frames_ = info.frames;
  return d;
}

std::size_t Decoder::read(float* out, std::size_t frames) {
  if (!handle_->file || frames == 0) return 0;
  const sf_count_t got = sf_readf_float(handle_->file, out, static_cast<sf_count_t>(frames));
  if (got <= 0) {
    const int error = sf_error(handle_->file);
    if (error != SF_ERR_NO_ERROR) failure_ = said(handle_->file, error);
    sf_close(handle_->file);
    handle_->file = nullptr;
    return 0;
  }
  return static_cast<std::size_t>(got);
}

bool Decoder::seek(std::int64_t frame) {
  return handle_->file && sf_seek(handle_->file, frame, SEEK_SET) >= 0;
}

// --- TrackStream ---------------------------------------------------------------

struct TrackStream::Resampler {
  soxr_t soxr = nullptr;
  ~Resampler() {
    if (soxr) soxr_delete(soxr);
  }
};

namespace {
constexpr std::size_t BLOCK = 4096;  // frames decoded at a time
}

TrackStream::~TrackStream() = default;

std::unique_ptr<TrackStream> TrackStream::open(const fs::path& file, int rate, std::string& why) {
  auto decoder = Decoder::open(file, why);
  if (!decoder) return nullptr;
  std::unique_ptr<TrackStream> s(new TrackStream());
  if (decoder->rate() != rate) {
    s->resampler_ = std::make_unique<Resampler>();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    s->resampler_->soxr =
        soxr_create(decoder->rate(), rate, CHANNELS, &error, &io, &quality, nullptr);
    if (error || !s->resampler_->soxr) {
      why = "its sample rate cannot be converted";
      return nullptr;
    }
  }
  s->out_rate_ = rate;
  if (decoder->frames())
    s->length_ =
        static_cast<std::int64_t>(static_cast<double>(*decoder->frames()) * rate / decoder->rate());
  s->native_.resize(BLOCK * static_cast<std::size_t>(decoder->channels()));
  s->decoder_ = std::move(decoder);
  return s;
}

bool TrackStream::start_at(std::int64_t frame) {
  const auto rate = resampler_ ? out_rate_ : decoder_->rate();
  if (!decoder_->seek(
          static_cast<std::int64_t>(static_cast<double>(frame) * decoder_->rate() / rate)))
    return false;
  // What the resampler held belongs to where the stream was.
  if (resampler_) soxr_clear(resampler_->soxr);
  pending_.clear();
  pending_at_ = 0;
  input_done_ = false;
  return true;
}

// The decoder's frames as left and right: one channel on both sides, more
// than two as their first two (the front pair in every layout we meet).
std::size_t TrackStream::read_stereo(float* out, std::size_t frames) {
  const auto channels = static_cast<std::size_t>(decoder_->channels());
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t want = std::min(frames - done, BLOCK);
    const std::size_t got = decoder_->read(native_.data(), want);
    if (got == 0) break;
    for (std::size_t f = 0; f < got; ++f) {
      const float* in = native_.data() + f * channels;
      out[(done + f) * 2] = in[0];
      out[(done + f) * 2 + 1] = channels > 1 ? in[1] : in[0];
    }
    done += got;
  }
  return done;
}

std::size_t TrackStream::read(float* out, std::size_t frames) {
  if (!resampler_) return read_stereo(out, frames);
  std::size_t produced = 0;
  while (produced < frames) {
    if (pending_at_ * 2 >= pending_.size() && !input_done_) {
      pending_.resize(BLOCK * 2);
      const std::size_t got = read_stereo(pending_.data(), BLOCK);
      pending_.resize(got * 2);
      pending_at_ = 0;
      input_done_ = got == 0;
    }
    std::size_t used = 0, made = 0;
    if (!input_done_) {
      soxr_process(resampler_->soxr, pending_.data() + pending_at_ * 2,
                   pending_.size() / 2 - pending_at_, &used, out + produced * 2, frames - produced,
                   &made);
      pending_at_ += used;
    } else {
      // The end of the input: what the filter still holds.
      soxr_process(resampler_->soxr, nullptr, 0, nullptr, out + produced * 2, frames - produced,
                   &made);
      if (made == 0) break;
    }
    produced += made;
  }
  return produced;
}

}  // namespace fendrel::player
