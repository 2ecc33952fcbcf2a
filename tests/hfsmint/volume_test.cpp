// The driver's conversions and the geometry that follows from the sector count.
#include "messages.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace hfsmint {
namespace {

TEST(SectorCount, ReadsDecimalWithTheRulesOfTheArgument) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // Positive text from 2147483648 to 4294967295 keeps its low 32 bits, so 4294967295 reads as -1.
  // Above that the result stays at the maximum, and anything below -2147483648 stays at the
  // minimum, so -4294967295 does not come back as 1.
  const Case cases[] = {
      {"100", 100},
      {"99", 99},
      {"abc", 0},
      {"", 0},
      {"-200", -200},
      {"  +100", 100},
      {"\t\n\v\f\r 100", 100},
      {"+ 100", 0},  // no white space after the sign
      {"100sectors", 100},
      {"1e5", 1},
      // Numbers that 32 bits do not hold: no wrapped value, but one out of
      // range, so that 4294967396 and -4294967196 are not taken as 100.
      {"4294967296", std::numeric_limits<std::int32_t>::max()},
      {"4294967396", std::numeric_limits<std::int32_t>::max()},
      {" +4294967396x", std::numeric_limits<std::int32_t>::max()},
      {"99999999999999999999999999999", std::numeric_limits<std::int32_t>::max()},
      {"-4294967196", std::numeric_limits<std::int32_t>::min()},
      {"-4294967296", std::numeric_limits<std::int32_t>::min()},
      {"-99999999999999999999999999999", std::numeric_limits<std::int32_t>::min()},
      {"-4294967295", std::numeric_limits<std::int32_t>::min()},
      {"-2147483649", std::numeric_limits<std::int32_t>::min()},
      {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<std::int32_t>::min()},
      {"4294967295", -1},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"1073676290", 1073676290},
      {"-", 0},
      {"--5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sector_count(c.text), c.value) << '"' << c.text << '"';
}

// Unlike the sector count, the whole text must be digits: a sign, white space or trailing letters
// refuse it, while leading zeros do not. 4102444799 is the last second accepted.
TEST(SourceDateEpoch, AcceptsPlainDecimalFromZeroToTheEndOf2099) {
  EXPECT_EQ(parse_source_date_epoch("0"), std::time_t{0});
  EXPECT_EQ(parse_source_date_epoch("680017507"), std::time_t{680017507});
  EXPECT_EQ(parse_source_date_epoch("0042"), std::time_t{42});
  EXPECT_EQ(parse_source_date_epoch("4102444799"), std::time_t{4102444799});
  for (const char* bad : {"", "4102444800", "99999999999999999999999", "-1", "+5", " 5", "5 ", "12abc", "0x10", "1.5"})
    EXPECT_FALSE(parse_source_date_epoch(bad)) << '"' << bad << '"';
}

// The month and the day of the month stay zero, so hfs_date has to work from the year and the day
// of the year. tm_yday counts from 0: day 200 of 1991 is 20 July.
std::tm make_tm(int year, int yday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_yday = yday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(CreationTime, FormulaOfTheBrokenDownTime) {
  EXPECT_EQ(hfs_date(make_tm(1991, 200, 13, 45, 7)), 2762862307u);  // A4 AD EE E3
  EXPECT_EQ(hfs_date(make_tm(1970, 0, 0, 0, 0)), 2082844800u);      // 7C 25 B0 80
  // 1972 is a leap year, so day 365 is 31 December: 730 days for 1970 and 1971 and 365 more make 3
  // * 365, and the last day adds 86399 seconds.
  EXPECT_EQ(hfs_date(make_tm(1972, 365, 23, 59, 59)), 2082844800u + 3 * 365 * 86400u + 86400u - 1);
}

// Seconds from 1970-01-01 00:00:00 to 1 January of year, counted one year at
// a time with the Gregorian calendar's rule.
std::int64_t seconds_to_new_year(int year) {
  std::int64_t days = 0;
  // The year asked for is not counted itself: 1970 gives 0, and 1973 gives 365 + 365 + 366 = 1096
  // days.
  for (int y = 1970; y < year; ++y) days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
  return days * 86400;
}

TEST(CreationTime, FirstOfJanuaryOfEveryYearFrom1970To2100) {
  // The helper is checked against two known dates first, since the loop below takes its expected
  // values from it.
  ASSERT_EQ(seconds_to_new_year(2001), 978307200);
  ASSERT_EQ(seconds_to_new_year(2100), 4102444800);
  // The sum passes 2^32 during 2040, so later years expect the remainder: 2100 gives 6185289600 -
  // 4294967296 = 1890322304.
  for (int year = 1970; year <= 2100; ++year)
    EXPECT_EQ(hfs_date(make_tm(year, 0, 0, 0, 0)),
              static_cast<std::uint32_t>((seconds_to_new_year(year) + 2082844800) % 4294967296))
        << year;
}

class UtcClock : public ::testing::Test {
 protected:
  // The dates of SOURCE_DATE_EPOCH must not depend on the local time zone.
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// New York is behind UTC all year, so a conversion to local time would miss both values, the July
// one by four hours and epoch 0 by five.
TEST_F(UtcClock, EpochGivesItsUtcWallClockTime) {
  EXPECT_EQ(hfs_date(wall_clock_time(std::time_t{680017507})), 2762862307u);
  EXPECT_EQ(hfs_date(wall_clock_time(std::time_t{0})), 2082844800u);
}

// The narrowing cast keeps the low 32 bits: 2212122496 + 2082844800 is exactly 2^32, so that epoch
// expects 0.
TEST_F(UtcClock, FormulaIsExactThrough2100ModuloTwoToThe32) {
  // 2000-02-29, 2038-01-19, 2040-02-06 (the HFS wrap), 2100-02-28 and 03-01, the last second.
  for (std::time_t epoch : {std::time_t{951782400}, std::time_t{2147483647}, std::time_t{2212122496},
                            std::time_t{4107456000}, std::time_t{4107542400}, std::time_t{4102444799}})
    EXPECT_EQ(hfs_date(wall_clock_time(epoch)),
              static_cast<std::uint32_t>(static_cast<std::uint64_t>(epoch) + 2082844800u))
        << epoch;
}

TEST(Geometry, WorkedValues) {
  struct Row {
    std::int32_t n, s, e, m, a, t, d, free_blocks, sectors_after_blocks;
  };
  // For n = 200000, L is 199998: S = 265533 / 65536 = 4, E = 199998 / 4 = 49999, M = 54094 / 4096
  // = 13, A = 199982 / 4 = 49995, T = 49995 / 128 = 390 and D = 391. Rows 65538 and 65539 stand on
  // either side of the step from S = 1 to S = 2.
  const Row rows[] = {
      {100, 1, 95, 1, 94, 12, 13, 57, 0},
      {1000, 1, 995, 1, 994, 12, 13, 957, 0},
      {16384, 1, 16379, 4, 16375, 127, 128, 15993, 0},
      {65538, 1, 65533, 16, 65517, 511, 512, 63983, 0},
      {65539, 2, 32767, 8, 32763, 255, 256, 31997, 0},
      {65540, 2, 32768, 8, 32763, 255, 256, 31997, 1},
      {200000, 4, 49999, 13, 49995, 390, 391, 48824, 2},
      {262146, 4, 65536, 16, 65531, 511, 512, 63997, 1},
      {524288, 8, 65536, 16, 65533, 511, 512, 63999, 3},
      {2097152, 32, 65536, 16, 65535, 511, 512, 64001, 11},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    const Geometry g = compute_geometry(r.n - 2);
    EXPECT_EQ(g.nsecs_in_alblock, r.s);
    EXPECT_EQ(g.nalblocks_first_pass, r.e);
    EXPECT_EQ(g.nsecs_in_map, r.m);
    EXPECT_EQ(g.nalblocks, r.a);
    EXPECT_EQ(g.nalblocks_in_tree, r.t);
    EXPECT_EQ(g.nalblocks_in_desktop, r.d);
    // Two trees of T blocks each and the desktop's blocks are taken from the total: 49995 - 780 -
    // 391 = 48824 for n = 200000.
    EXPECT_EQ(g.nalblocks - 2 * g.nalblocks_in_tree - g.nalblocks_in_desktop, r.free_blocks);
    // The allocation blocks start at sector 3 + M and must end by sector n - 2. What remains is
    // less than one block, as 199998 - 199996 = 2 with S = 4.
    const std::int32_t after_last_block = 3 + g.nsecs_in_map + g.nalblocks * g.nsecs_in_alblock;
    EXPECT_EQ(r.n - 2 - after_last_block, r.sectors_after_blocks);
  }
}

// Every field of the image worked out in 64 bits; the name of the first one
// whose exact value does not fit its width (or of the 32-bit arithmetic of
// the geometry that overflows), or "" when the whole image is exact.
std::string first_inexact_field(std::int64_t n) {
  constexpr std::int64_t max16 = 0xFFFF, max32 = 0xFFFFFFFF, maxs32 = 0x7FFFFFFF;
  if (n > maxs32) return "nsecs_left";
  const std::int64_t l = n - 2;
  // The geometry adds 65535 in 32 bits before it divides, so the sum has to fit, not just the
  // quotient.
  if (l + 65535 > maxs32) return "S = (L + 65535) / 65536";
  const std::int64_t s = (l + 65535) / 65536;
  const std::int64_t e = (l + s - 4) / s;
  const std::int64_t m = (e + 4095) / 4096;
  const std::int64_t a = (l - m - 3) / s;
  // Below 1536 blocks the quotient is under 12 and the floor applies: 94 blocks give T = 12.
  const std::int64_t t = std::max<std::int64_t>(a / 128, 12);
  const std::int64_t d = t + 1;
  // The order matters: the first entry that does not fit is the one reported.
  const struct {
    const char* name;
    std::int64_t value, max;
  } fields[] = {
      {"drNmAlBlks", a, max16},           {"drAllocPtr", 2 * t, max16},
      {"drAlBlSt", 3 + m, max16},         {"drFreeBks", a - 2 * t - d, max16},
      {"drAlBlkSiz", s * 512, max32},     {"drClpSiz", 4 * s * 512, max32},
      {"drXTClpSiz", t * s * 512, max32}, {"drXTExtRec", t, max16},
      {"drCTExtRec", 2 * t, max16},       {"bthNNodes", t * s, maxs32},
      {"filRPyLen", d * s * 512, max32},  {"xdrStABN", 2 * t, max16},
      {"xdrNumABlks", d, max16},          {"U", 2 * t + d, 4096},
  };
  for (const auto& f : fields)
    if (f.value < 0 || f.value > f.max) return f.name;
  return "";
}

TEST(LargestCount, EveryFieldIsExactUpToItAndFilRPyLenOverflowsPastIt) {
  EXPECT_EQ(first_inexact_field(max_nsecs), "");
  // One sector more raises S from 16383 to 16384, and 512 * 16384 * 512 is 2^32, one more than the
  // field holds.
  EXPECT_EQ(first_inexact_field(std::int64_t{max_nsecs} + 1), "filRPyLen");
  // The largest and smallest counts of every allocation block size up to the limit.
  for (std::int64_t s = 1; s * 65536 + 2 <= max_nsecs; ++s) {
    ASSERT_EQ(first_inexact_field(s * 65536 + 2), "") << s;
    // L is then (s - 1) * 65536 + 1, the least that rounds up to s. For s = 1 the count would be
    // 3, so min_nsecs takes its place.
    ASSERT_EQ(first_inexact_field(std::max<std::int64_t>((s - 1) * 65536 + 3, min_nsecs)), "") << s;
  }
  ASSERT_EQ(first_inexact_field(min_nsecs), "");
}

TEST(LargestCount, GeometryOfTheLargestCount) {
  const Geometry g = compute_geometry(max_nsecs - 2);
  EXPECT_EQ(g.nsecs_in_alblock, 16383);
  EXPECT_EQ(g.nalblocks_first_pass, 65536);
  EXPECT_EQ(g.nsecs_in_map, 16);
  EXPECT_EQ(g.nalblocks, 65535);
  EXPECT_EQ(g.nalblocks_in_tree, 511);
  // The first factor is D = T + 1 = 512. It is 64 bits wide because the product would overflow an
  // int.
  EXPECT_EQ(std::uint64_t{512} * 16383 * 512, 4294705152u);  // filRPyLen, just below 2^32
}

}  // namespace
}  // namespace hfsmint
