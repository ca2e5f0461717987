// The full time of a record's stamp: the year inferred (the most recent one
// that does not put the stamp more than a day ahead) and the local offset,
// exactly as mktime gives them for every hour of the year, the hours of a
// change of offset included, under zones that shift by an hour, by half an
// hour, and not at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "rimla_reader.h"

namespace {

// What the stamp gives when mktime is asked for every candidate year.  A
// wall time that the zone reads twice (the hour after a change back) has two
// answers, and mktime picks one by what it was asked before: `isDst` asks
// for either.
std::string ByMktime(const char* stamp, std::time_t now, int isDst = -1) {
  int month, day, hour, minute, second;
  if (std::sscanf(stamp, "%2d/%2d %2d:%2d:%2d", &month, &day, &hour, &minute, &second) != 5)
    return "bad";
  std::tm today{};
  localtime_r(&now, &today);
  for (int year = today.tm_year + 1; year >= today.tm_year - 8; --year) {
    std::tm when{};
    when.tm_year = year;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = isDst;
    const std::tm asked = when;
    const std::time_t t = std::mktime(&when);
    if (t == static_cast<std::time_t>(-1)) continue;
    if (when.tm_mon != asked.tm_mon || when.tm_mday != asked.tm_mday) continue;
    if (t > now + 86400) continue;
    if (isDst >= 0 && (when.tm_isdst != isDst || when.tm_hour != asked.tm_hour)) return "none";
    const long offset = when.tm_gmtoff, minutes = (offset < 0 ? -offset : offset) / 60;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return out;
  }
  return "none";
}

// The answers mktime may give: one, or two for a wall time read twice.
::testing::AssertionResult AnswerOf(const char* stamp, std::time_t now, const std::string& got) {
  const std::string either = ByMktime(stamp, now), standard = ByMktime(stamp, now, 0),
                    summer = ByMktime(stamp, now, 1);
  const bool twice = standard != "none" && summer != "none" && standard != summer;
  if (got == either || (twice && (got == standard || got == summer)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << stamp << " gave " << got << ", mktime " << either
                                       << (twice ? " (or " + standard + " or " + summer + ")" : "");
}

class StampTime : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    hadZone_ = zone != nullptr;
    if (hadZone_) zone_ = zone;
    setenv("TZ", GetParam(), 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) setenv("TZ", zone_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool hadZone_ = false;
  std::string zone_;
};

TEST_P(StampTime, IsWhatMktimeGivesForEveryHourOfTheYear) {
  // "Now" in the middle of 2026; the stamps cover 2025-26 to either side of
  // the year's change and every hour, at minutes and seconds that reach the
  // edges of an hour, and days that some years lack.
  const std::time_t now = 1782000000;  // 2026-06-21
  const int minutes[][2] = {{0, 0}, {0, 1}, {29, 59}, {30, 0}, {59, 59}, {45, 60}};
  int compared = 0;
  for (int month = 1; month <= 12; ++month) {
    for (int day = 1; day <= 31; ++day) {
      for (int hour = 0; hour < 24; ++hour) {
        for (const auto& ms : minutes) {
          char stamp[16];
          std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d", month, day, hour, ms[0],
                        ms[1]);
          char out[40] = {};
          const int result = RimlaReader_StampTime(stamp, now, out, sizeof out);
          const std::string expected = ByMktime(stamp, now);
          if (expected == "none") {
            EXPECT_EQ(result, -1) << stamp;
          } else {
            ASSERT_EQ(result, 0) << stamp;
            ASSERT_TRUE(AnswerOf(stamp, now, out)) << "under " << GetParam();
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// Stamps read in another order than the ring's: the hour kept from one
// stamp never answers for another.
TEST_P(StampTime, StampsOfOtherHoursInTurnStayApart) {
  const std::time_t now = 1782000000;
  const char* stamps[] = {"03/29 01:59:59", "03/29 02:30:00", "03/29 03:00:00", "10/25 02:30:00",
                          "10/25 01:59:59", "06/21 12:00:00", "12/31 23:59:59", "01/01 00:00:00",
                          "02/29 12:00:00", "04/05 02:15:00", "10/04 02:15:00",
                          // The same hour of days either side of a change.
                          "03/28 12:00:00", "03/30 12:00:00", "10/24 12:00:00", "10/27 12:00:00",
                          "03/07 12:00:00", "03/09 12:00:00", "11/01 12:00:00", "11/03 12:00:00"};
  for (int round = 0; round < 3; ++round) {
    for (const char* stamp : stamps) {
      char out[40] = {};
      const std::string expected = ByMktime(stamp, now);
      if (expected == "none") {
        EXPECT_EQ(RimlaReader_StampTime(stamp, now, out, sizeof out), -1) << stamp;
        continue;
      }
      ASSERT_EQ(RimlaReader_StampTime(stamp, now, out, sizeof out), 0) << stamp;
      EXPECT_TRUE(AnswerOf(stamp, now, out)) << "under " << GetParam();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, StampTime,
                         ::testing::Values("Europe/Berlin", "America/New_York",
                                           "Australia/Lord_Howe", "Asia/Kolkata", "UTC"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

}  // namespace
