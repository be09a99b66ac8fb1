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
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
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

// The reasons a file is not played, each one line that follows
// "cannot be played: ".
constexpr const char* MISSING = "the file is missing";
constexpr const char* NOT_A_FILE = "it is not a file";
constexpr const char* UNREADABLE = "the file cannot be read";
constexpr const char* NO_ACCESS = "the file cannot be read (no permission)";
constexpr const char* EMPTY = "the file is empty";
constexpr const char* DAMAGED = "the file is damaged";
constexpr const char* UNKNOWN_FORMAT = "it is in a format the player does not play";

// The names the player's own formats go by.
constexpr std::string_view OUR_SUFFIXES[] = {".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3"};

bool access_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Whether `head`, a file's first bytes, begins as one of the formats the
// player reads: then a file libsndfile refuses is damaged, not foreign.
bool looks_like_ours(std::string_view head) {
  const auto at = [&](std::size_t i) {
    return i < head.size() ? static_cast<unsigned char>(head[i]) : 0u;
  };
  if (head.starts_with("ID3") || head.starts_with("fLaC") || head.starts_with("OggS")) return true;
  if ((head.starts_with("RIFF") || head.starts_with("RIFX") || head.starts_with("RF64")) &&
      head.substr(8, 4) == "WAVE")
    return true;
  // An MPEG audio frame: the sync bits, then no reserved version, layer,
  // bit rate or sample rate.
  return at(0) == 0xFF && (at(1) & 0xE0) == 0xE0 && ((at(1) >> 3) & 3) != 1 &&
         ((at(1) >> 1) & 3) != 0 && (at(2) >> 4) != 15 && ((at(2) >> 2) & 3) != 3;
}

bool named_as_ours(const fs::path& file) {
  std::string suffix = text::path_utf8(file.extension());
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(OUR_SUFFIXES), std::end(OUR_SUFFIXES), suffix) !=
         std::end(OUR_SUFFIXES);
}

// Why `file` cannot be opened at all, or null when it can be. Asked before
// libsndfile opens it: opening a pipe would wait for a writer.
const char* unopenable(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return access_denied(ec) ? NO_ACCESS : UNREADABLE;
  if (!fs::exists(status)) return MISSING;
  if (!fs::is_regular_file(status)) return NOT_A_FILE;
  return nullptr;
}

// Why a file libsndfile refused cannot be played, from what the file is
// rather than from libsndfile's last error: that one is shared by the whole
// process and says "does not exist" of many a damaged file.
const char* refused(const fs::path& file) {
  if (const char* why = unopenable(file)) return why;
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const std::error_code why(errno, std::generic_category());
    return access_denied(why) ? NO_ACCESS : UNREADABLE;
  }
  std::string head(16, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.empty()) return EMPTY;
  return looks_like_ours(head) || named_as_ours(file) ? DAMAGED : UNKNOWN_FORMAT;
}

}  // namespace

Decoder::Decoder(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::open(const fs::path& file, std::string& why) {
  if (const char* no = unopenable(file)) {
    why = no;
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
    why = refused(file);
    return nullptr;
  }
  if (info.channels < 1 || info.channels > 64 || info.samplerate < 1000 ||
      info.samplerate > 768'000) {
    why = DAMAGED;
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
    if (error != SF_ERR_NO_ERROR) failure_ = error == SF_ERR_SYSTEM ? UNREADABLE : DAMAGED;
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
