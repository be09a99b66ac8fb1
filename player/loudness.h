// Measuring a track's loudness (EBU R128 integrated loudness and true peak,
// by libebur128) and keeping what was measured in loudness.json beside the
// playlist, so that a file is measured once. The cache is a file anyone can
// edit: every entry is checked, and one that does not match its file's size
// and time of change is measured again.
#pragma once

#include "player/gain.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace fendrel::player {

struct Measured {
  std::optional<Loudness> loudness;  // none when the file could not be read
  std::string why;                   // then: one line for the user
};

// Reads the whole file; returns early (no loudness, no reason) once `stop` is set.
Measured measure(const std::filesystem::path& file, const std::atomic<bool>& stop);

inline constexpr std::size_t LOUDNESS_CACHE_MAX_BYTES = 8 * 1024 * 1024;

class LoudnessCache {
 public:
  // Reads `folder`/loudness.json when it is there and readable; an entry that
  // is not one we write is left out.
  explicit LoudnessCache(std::filesystem::path folder);

  // What was measured for `name` in the folder, while the file is as it was then.
  std::optional<Loudness> find(const std::string& name) const;
  void put(const std::string& name, const Loudness& loudness);
  // Writes the file whole (a folder we cannot write is no failure: the
  // loudness is measured again next time). Entries for files gone are dropped.
  bool save() const;

 private:
  struct Entry {
    std::uintmax_t size = 0;
    long long changed = 0;  // the file's time of change, in the file clock's ticks
    Loudness loudness;
  };
  std::optional<std::pair<std::uintmax_t, long long>> stamp(const std::string& name) const;

  std::filesystem::path folder_;
  std::map<std::string, Entry> entries_;
};

}  // namespace fendrel::player
