#include "player/schedule.h"

namespace fendrel::player {

namespace {

constexpr int DAY_MINUTES = 24 * 60;

bool valid(const Hours& h) {
  return h.from >= 0 && h.from < DAY_MINUTES && h.to >= 0 && h.to < DAY_MINUTES;
}

bool past_midnight(const Hours& h) {
  return h.to <= h.from;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Opening civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

}  // namespace

LocalTime local_time(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, (tm.tm_wday + 6) % 7,
          tm.tm_hour * 60 + tm.tm_min};
}

std::optional<Opening> opening_at(const Week& week, const LocalTime& now) {
  const Hours& today = week[static_cast<std::size_t>(now.weekday % 7)];
  if (today.open && valid(today) && now.minute >= today.from &&
      (past_midnight(today) || now.minute < today.to))
    return Opening{now.year, now.month, now.day};
  // Yesterday's hours that run past midnight into today.
  const Hours& yesterday = week[static_cast<std::size_t>((now.weekday + 6) % 7)];
  if (yesterday.open && valid(yesterday) && past_midnight(yesterday) && now.minute < yesterday.to)
    return civil_from_days(days_from_civil(now.year, now.month, now.day) - 1);
  return std::nullopt;
}

Scheduler::Step Scheduler::tick(const Week& week, const LocalTime& now) {
  const std::optional<Opening> opening = opening_at(week, now);
  if (!looked_) {
    looked_ = true;
    current_ = opening;
    return Step::None;
  }
  if (opening == current_) return Step::None;
  if (!opening || opening == ended_) {
    // Closed now, or back in an opening already ended (the clock went back).
    const bool was_open = current_.has_value();
    if (was_open) ended_ = current_;
    current_.reset();
    return was_open ? Step::Stop : Step::None;
  }
  // Into an opening; from one straight into the next (open round the clock)
  // the music simply goes on.
  const bool was_open = current_.has_value();
  if (was_open) ended_ = current_;
  current_ = opening;
  return was_open ? Step::None : Step::Start;
}

}  // namespace fendrel::player
