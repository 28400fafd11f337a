// The Windows build's tick count, from performance counter readings:
// hundredths of a second, so that the engine's time-outs last as long as on
// Linux. Built natively: the arithmetic is plain integers.
#include "platform/wintickcount.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Counter rates that Windows machines report: 10 MHz (Windows 10 and later),
// the ACPI PM timer's 3.579545 MHz, the old 1.193182 MHz timer, and a
// processor clock of 2.4 GHz (some Windows 7 machines).
constexpr int64_t Rates[] = {10'000'000, 3'579'545, 1'193'182, 2'400'000'000};

// The engine's time-outs in ticks and the real time each must last.
TEST(WinTickCount, TimeOutsLastAsLongAsOnLinux) {
  struct Case {
    int64_t Ticks;
    int64_t Milliseconds;
  };
  for (int64_t rate : Rates) {
    for (const Case& c : {Case{100, 1000}, Case{50, 500}, Case{2500, 25000}, Case{5000, 50000}}) {
      // Counted from an arbitrary moment of uptime, as a real wait is.
      const int64_t start = 123'456'789'012 % (rate * 1000) + rate * 3600;
      const int64_t end = start + rate * c.Milliseconds / 1000;
      const uint32_t elapsed = TicksOfCounter(end, rate) - TicksOfCounter(start, rate);
      // The two readings fall anywhere within their ticks: one tick either way.
      EXPECT_GE(elapsed + 1, static_cast<uint32_t>(c.Ticks)) << "rate " << rate << ", " << c.Milliseconds << " ms";
      EXPECT_LE(elapsed, static_cast<uint32_t>(c.Ticks + 1)) << "rate " << rate << ", " << c.Milliseconds << " ms";
    }
  }
}

// Every reading is the exact count of whole hundredths, rounded down; so a
// tick never comes early and the count never goes back.
TEST(WinTickCount, WholeHundredthsRoundedDown) {
  for (int64_t rate : Rates) {
    EXPECT_EQ(TicksOfCounter(0, rate), 0u);
    EXPECT_EQ(TicksOfCounter(rate - 1, rate), 99u) << rate;
    EXPECT_EQ(TicksOfCounter(rate, rate), 100u) << rate;
    // Tick 750 (7.5 s) begins at the first reading at or past 7.5 s.
    const int64_t boundary = (750 * rate + 99) / 100;
    EXPECT_EQ(TicksOfCounter(boundary - 1, rate), 749u) << rate;
    EXPECT_EQ(TicksOfCounter(boundary, rate), 750u) << rate;
    // Never back, over consecutive readings across a whole second.
    uint32_t last = TicksOfCounter(5 * rate - rate / 20, rate);
    for (int64_t count = 5 * rate - rate / 20; count < 5 * rate + rate / 20; count += 997) {
      const uint32_t now = TicksOfCounter(count, rate);
      ASSERT_GE(now, last) << "rate " << rate << ", count " << count;
      last = now;
    }
  }
}

// After 497 days of uptime the 32-bit count wraps. The engine subtracts two
// readings as unsigned 32-bit numbers: a wait across the wrap must still see
// its real length, and nothing may overflow on the way there, also with a
// counter at the processor's clock, and after years of uptime.
TEST(WinTickCount, LongUptimeAndTheWrapKeepDifferencesRight) {
  for (int64_t rate : Rates) {
    // The count reaches 2^32 ticks at 42,949,672.96 s.
    const int64_t wrapSecond = (int64_t{1} << 32) / 100;  // 42,949,672 s
    const int64_t before = wrapSecond * rate;             // 0.96 s before the wrap
    const int64_t after = before + 2 * rate;              // 1.04 s after it
    EXPECT_GT(TicksOfCounter(before, rate), TicksOfCounter(after, rate)) << "the count wrapped";
    EXPECT_EQ(static_cast<uint32_t>(TicksOfCounter(after, rate) - TicksOfCounter(before, rate)), 200u) << rate;
    // Ten years of uptime: 315,360,000 s, 31,536,000,000 ticks; the low 32 bits.
    const int64_t tenYears = int64_t{315'360'000} * rate;
    EXPECT_EQ(TicksOfCounter(tenYears, rate), static_cast<uint32_t>(int64_t{31'536'000'000})) << rate;
    EXPECT_EQ(static_cast<uint32_t>(TicksOfCounter(tenYears + (rate + 1) / 2, rate) - TicksOfCounter(tenYears, rate)),
              50u)
        << rate;
  }
  // The largest reading the counter can give still converts exactly.
  const int64_t top = INT64_MAX;
  const int64_t rate = 2'400'000'000;
  __extension__ typedef unsigned __int128 Wide;  // room for top * 100
  const Wide exact = static_cast<Wide>(top) * 100 / rate;
  EXPECT_EQ(TicksOfCounter(top, rate), static_cast<uint32_t>(exact));
}

}  // namespace
