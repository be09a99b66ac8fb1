// Opening hours: which opening a moment falls in (days, midnight, a week's
// wrap), what the player does as the clock moves, and daylight saving.
#include "player/schedule.h"

#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace fendrel::player {
namespace {

using Step = Scheduler::Step;

constexpr int at(int hour, int minute = 0) {
  return hour * 60 + minute;
}

// Monday 9-18, Tuesday closed, Wednesday 9-18, Thursday 18:00-02:00 (past
// midnight), Friday 10-22, Saturday round the clock, Sunday 00:00-04:00.
Week shop_week() {
  Week w{};
  w[0] = {true, at(9), at(18)};
  w[2] = {true, at(9), at(18)};
  w[3] = {true, at(18), at(2)};
  w[4] = {true, at(10), at(22)};
  w[5] = {true, at(0), at(0)};
  w[6] = {true, at(0), at(4)};
  return w;
}

// 2026-12-14 is a Monday.
LocalTime december(int day, int minute) {
  return {2026, 12, day, (day - 14 + 7 * 5) % 7, minute};
}

TEST(Schedule, WhichOpeningAMomentIsIn) {
  struct Case {
    LocalTime now;
    std::optional<Opening> opening;
  };
  const Opening mon{2026, 12, 14}, wed{2026, 12, 16}, thu{2026, 12, 17}, fri{2026, 12, 18},
      sat{2026, 12, 19}, sun{2026, 12, 20};
  const Case cases[] = {
      {december(14, at(8, 59)), std::nullopt},
      {december(14, at(9)), mon},  // opens on the minute
      {december(14, at(17, 59)), mon},
      {december(14, at(18)), std::nullopt},  // closed on the minute
      {december(15, at(12)), std::nullopt},  // Tuesday closed
      {december(16, at(12)), wed},
      {december(17, at(17, 59)), std::nullopt},
      {december(17, at(23, 30)), thu},
      {december(18, at(1, 59)), thu},  // Thursday's, past midnight
      {december(18, at(2)), std::nullopt},
      {december(18, at(10)), fri},
      {december(19, at(0)), sat},  // round the clock
      {december(19, at(23, 59)), sat},
      {december(20, at(0)), sun},  // Sunday begins its own opening
      {december(20, at(4)), std::nullopt},
      {december(21, at(0)), std::nullopt},              // a week round: Sunday's ended at 04:00
      {{2027, 1, 1, 4, at(1)}, Opening{2026, 12, 31}},  // a Thursday opening into a new year
      {{2028, 3, 1, 2, at(1)}, std::nullopt},
  };
  const Week week = shop_week();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.now.year << "-" << c.now.month << "-" << c.now.day << " "
                                      << c.now.minute / 60 << ":" << c.now.minute % 60);
    EXPECT_EQ(opening_at(week, c.now), c.opening);
  }
  // Into a leap day and out of a month, past midnight.
  Week thursdays{};
  thursdays[3] = {true, at(20), at(3)};
  EXPECT_EQ(opening_at(thursdays, {2024, 3, 1, 4, at(2)}), (Opening{2024, 2, 29}));
  EXPECT_EQ(opening_at(thursdays, {2026, 1, 1, 3, at(21)}), (Opening{2026, 1, 1}));
  // Hours out of range open nothing.
  Week broken{};
  broken[0] = {true, at(9), 24 * 60 + 5};
  broken[1] = {true, -1, at(3)};
  EXPECT_EQ(opening_at(broken, december(14, at(12))), std::nullopt);
  EXPECT_EQ(opening_at(broken, december(15, at(1))), std::nullopt);
}

// The steps over a run of moments.
std::vector<Step> steps(const Week& week, const std::vector<LocalTime>& moments) {
  Scheduler scheduler;
  std::vector<Step> out;
  for (const LocalTime& now : moments) out.push_back(scheduler.tick(week, now));
  return out;
}

TEST(Schedule, StartsAtOpeningAndStopsAtClosing) {
  const Week week = shop_week();
  EXPECT_EQ(steps(week, {december(14, at(8, 59)), december(14, at(9)), december(14, at(12)),
                         december(14, at(18)), december(14, at(19))}),
            (std::vector<Step>{Step::None, Step::Start, Step::None, Step::Stop, Step::None}));
  // Started inside the hours: nothing plays until asked, and closing stops it.
  EXPECT_EQ(steps(week, {december(14, at(12)), december(14, at(13)), december(14, at(18))}),
            (std::vector<Step>{Step::None, Step::None, Step::Stop}));
  // Past midnight and on through a round-the-clock Saturday into Sunday's
  // own hours: one start, one stop.
  EXPECT_EQ(steps(week, {december(17, at(17)), december(17, at(18)), december(18, at(1)),
                         december(18, at(2))}),
            (std::vector<Step>{Step::None, Step::Start, Step::None, Step::Stop}));
  EXPECT_EQ(steps(week, {december(18, at(23)), december(19, at(0)), december(20, at(0)),
                         december(20, at(3, 59)), december(20, at(4))}),
            (std::vector<Step>{Step::None, Step::Start, Step::None, Step::None, Step::Stop}));
  // A closed day: nothing at all.
  EXPECT_EQ(steps(week, {december(15, at(8)), december(15, at(9)), december(15, at(18))}),
            (std::vector<Step>{Step::None, Step::None, Step::None}));
}

#ifndef _WIN32
// Daylight saving as the system's clock shows it: Central European time,
// which goes forward at 02:00 on 2026-03-29 and back at 03:00 on 2026-10-25.
TEST(Schedule, DaylightSavingFollowsTheLocalClock) {
  // Made first, so gone last: after the zone is put back, the clock is the system's again.
  const struct Reset {
    ~Reset() { tzset(); }
  } reset;
  const fendrel::testing::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  // The changes seen minute by minute from `hour`:00 local time on the day given.
  const auto run = [](const Week& week, int month, int day, int hour, int minutes) {
    std::tm from{};
    from.tm_year = 2026 - 1900;
    from.tm_mon = month - 1;
    from.tm_mday = day;
    from.tm_hour = hour;
    from.tm_isdst = -1;
    const std::time_t start = std::mktime(&from);
    Scheduler scheduler;
    std::vector<std::pair<std::string, Step>> changes;
    for (int i = 0; i <= minutes; ++i) {
      const LocalTime now = local_time(start + 60LL * i);
      const Step step = scheduler.tick(week, now);
      if (step != Step::None)
        changes.push_back(
            {std::to_string(now.minute / 60) + ":" + std::to_string(now.minute % 60), step});
    }
    return changes;
  };
  using Changes = std::vector<std::pair<std::string, Step>>;

  // Spring: an opening at 02:30, a time that day never shows, starts at 03:00.
  Week sunday_morning{};
  sunday_morning[6] = {true, at(2, 30), at(5)};
  EXPECT_EQ(run(sunday_morning, 3, 29, 1, 5 * 60),
            (Changes{{"3:0", Step::Start}, {"5:0", Step::Stop}}));

  // Autumn: a Saturday opening until 02:30 Sunday closes once; the hour from
  // 02:00 comes again, and the shop stays closed.
  Week saturday_night{};
  saturday_night[5] = {true, at(22), at(2, 30)};
  EXPECT_EQ(run(saturday_night, 10, 24, 21, 8 * 60),
            (Changes{{"22:0", Step::Start}, {"2:30", Step::Stop}}));
}
#endif

}  // namespace
}  // namespace fendrel::player
