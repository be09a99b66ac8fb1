// The shop's opening hours: a week of days, each closed or open from one
// time to another in local time, and what the player does on its own as the
// clock moves: start when the shop opens, stop when it closes. The clock is
// read as the system shows it, so daylight-saving changes follow it.
#pragma once

#include <array>
#include <ctime>
#include <optional>

namespace fendrel::player {

// One day's hours, in minutes after local midnight (0..1439). A `to` at or
// before `from` runs past midnight: the shop closes at `to` the next day.
struct Hours {
  bool open = false;
  int from = 0;
  int to = 0;
  bool operator==(const Hours&) const = default;
};

// Monday first, as ISO 8601 counts.
using Week = std::array<Hours, 7>;

// A moment on the local wall clock.
struct LocalTime {
  int year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 3;  // 0 Monday .. 6 Sunday
  int minute = 0;   // after midnight, 0..1439
};

// `t` on the system's local clock (its time zone and daylight saving).
LocalTime local_time(std::time_t t);

// One opening of the shop, named by the day it began.
struct Opening {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Opening&) const = default;
};

// The opening `now` falls in, or nothing when the shop is closed then.
std::optional<Opening> opening_at(const Week& week, const LocalTime& now);

// What the player does on its own, told the time every few seconds.
class Scheduler {
 public:
  enum class Step { None, Start, Stop };

  // `Start` when an opening begins, `Stop` when it ends. The first look
  // only notes where the clock stands: opening the window during the hours
  // plays nothing until asked. An opening is started and ended once, also
  // when the clock goes back an hour across its closing time. A manual Play
  // outside the hours is never stopped here: nothing closes then.
  Step tick(const Week& week, const LocalTime& now);

 private:
  bool looked_ = false;
  std::optional<Opening> current_;  // the opening the clock is in, as last seen
  std::optional<Opening> ended_;    // the last opening this ended
};

}  // namespace fendrel::player
