/*
 * Works out which opening a local time falls in, then compares it with the one seen at the last
 * tick to decide on a start or a stop. An opening is known by its starting date alone, so one that
 * runs past midnight stays the same opening on both days.
 */
#include "player/schedule.h"

#include "base/time_stamp.h"

#include <chrono>

namespace fendrel::player {

namespace {

constexpr int DAY_MINUTES = 24 * 60;

bool valid(const Hours& h) {
  return h.from >= 0 && h.from < DAY_MINUTES && h.to >= 0 && h.to < DAY_MINUTES;
}

bool past_midnight(const Hours& h) {
  // Equal times count too: 09:00 to 09:00 is open for 24 hours.
  return h.to <= h.from;
}

Opening the_day_before(const LocalTime& t) {
  using namespace std::chrono;
  // Going through `sys_days` carries over month and year ends: the day before 1 March 2024 is 29
  // February.
  const year_month_day day{sys_days{year{t.year} / month{static_cast<unsigned>(t.month)} /
                                    static_cast<unsigned>(t.day)} -
                           days{1}};
  return {static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
          static_cast<int>(static_cast<unsigned>(day.day()))};
}

}  // namespace

LocalTime local_time(std::time_t t) {
  const std::tm tm = time_stamp::local(t);
  // `tm_wday` has Sunday as 0; here Sunday gives (0 + 6) % 7 = 6 and Monday 0.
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
  // With Friday 22:00 to 02:00, Saturday 01:30 is minute 90, below 120, and gives Friday's date.
  if (yesterday.open && valid(yesterday) && past_midnight(yesterday) && now.minute < yesterday.to)
    return the_day_before(now);
  return std::nullopt;
}

Scheduler::Step Scheduler::tick(const Week& week, const LocalTime& now) {
  const std::optional<Opening> opening = opening_at(week, now);
  if (!looked_) {
    looked_ = true;
    // Noted even though nothing starts, so that the end of this opening still gives `Stop`.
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
