/*
 * Checks local and UTC time, timers, statistics counters and a configuration switch without
 * depending on the real time. The tests set g_now by hand and TestClock hands it to the code,
 * installed by InjectedClock in this process or by InChild in a forked one. Tests that need a time
 * zone, or a value read once per process, run in a child so that neither the environment nor
 * cached state reaches other tests.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock_source.h"
#include "base/test/fake_config.h"
#include "inc/tools/nxclock.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxstatistics.h"
#include "inc/tools/nxtimer.h"

namespace {

// An injected clock the tests move by hand.
timespec g_now{};
void TestClock(timespec* now) { *now = g_now; }

void SetNow(time_t seconds, long microseconds) {
  g_now.tv_sec = seconds;
  // timespec counts nanoseconds, so 123456 microseconds become 123456000.
  g_now.tv_nsec = microseconds * 1000;
}

// Installs TestClock for the life of the object and puts the previous clock back at the end of the
// scope, also when an ASSERT leaves the test early. The time restarts at a fixed value, so nothing
// carries over from an earlier test.
class InjectedClock {
 public:
  InjectedClock() : previous_(NxSetRealtimeClock(&TestClock)) { SetNow(1000000, 0); }
  ~InjectedClock() { NxSetRealtimeClock(previous_); }

 private:
  NxRealtimeClock previous_;
};

// Runs `body` in a child process with TZ set (the zone offset is cached per
// process); the child's exit code is the number of failed checks.
int InChild(const char* tz, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setenv("TZ", tz, 1);
    tzset();
    NxSetRealtimeClock(&TestClock);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ended by a signal answers 100, so a crash is not mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// 2021-07-01 12:00:00 UTC (summer) and 2021-12-01 12:00:00 UTC (winter).
constexpr time_t kSummer = 1625140800;
constexpr time_t kWinter = 1638360000;

}  // namespace

TEST(TimeZone, MinutesEastUnderPosixZones) {
  struct Case {
    const char* tz;
    time_t at;
    int minutes;
  } cases[] = {
      {"UTC0", kSummer, 0},
      {"XST-1", kSummer, 60},                        // one hour east, no daylight saving
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, 120},  // daylight saving in effect
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, 60},
      {"EST5EDT,M3.2.0,M11.1.0", kWinter, -300},
      {"IST-5:30", kWinter, 330},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InChild(c.tz,
                      [&] {
                        SetNow(c.at, 0);
                        return bksgettimezone() == c.minutes ? 0 : 1;
                      }),
              0)
        << c.tz;
  }
}

TEST(TimeZone, ValueIsKeptWhenDaylightSavingEnds) {
  EXPECT_EQ(InChild("CET-1CEST,M3.5.0,M10.5.0/3",
                    [] {
                      SetNow(kSummer, 0);
                      int first = bksgettimezone();
                      SetNow(kWinter, 0);
                      // A fresh reading in winter would be 60, so the second 120 shows that the
                      // first answer is kept.
                      return first == 120 && bksgettimezone() == 120 ? 0 : 1;
                    }),
            0);
}

TEST(Clock, LocalAndUtcFieldsWithTheHourOffset) {
  EXPECT_EQ(InChild("CET-1CEST,M3.5.0,M10.5.0/3",
                    [] {
                      int failures = 0;
                      auto check = [&](bool ok) { failures += ok ? 0 : 1; };
                      SetNow(kSummer + 3 * 60 + 4, 123456);  // 12:03:04.123456 UTC
                      btime t{};
                      bdate d{};
                      // The zone here is in seconds, positive to the west, and leaves out daylight
                      // saving: -3600, although the local hour is two ahead of UTC.
                      check(bksgettime(&t) == -3600);
                      check(t.hour == 14 && t.minute == 3 && t.second == 4 && t.zone == -3600);
                      bksgetdate(&d);
                      check(d.year == 2021 && d.month == 7 && d.day == 1);
                      bksgetsystemtime(&t, &d);
                      check(t.hour == 12 && t.zone == 0 && d.day == 1);
                      int ns = 0;
                      bksGetHiresTime(d, t, ns);
                      // This call counts the zone in minutes to the east with daylight saving
                      // included, so the same moment shows 120.
                      check(t.hour == 14 && t.zone == 120 && ns == 123456000);
                      bksGetHiresTimeUTC(d, t, ns);
                      check(t.hour == 12 && t.zone == 0 && ns == 123456000);

                      // The offset moves the hour only, never the date.
                      check(NxOffsetHours(13) == 0);
                      bksGetHiresTimeUTC(d, t, ns);
                      check(t.hour == 25 && d.day == 1);
                      bksgettime(&t);
                      check(t.hour == 27);
                      check(NxOffsetHours(-1) == 13);
                      bksgetsystemtime(&t, &d);
                      check(t.hour == 11);
                      // The stored offset has 8 bits, so 300 becomes 300 - 256 = 44, read back by
                      // the next call, which also sets the offset to 0 again.
                      check(NxOffsetHours(300) == -1);
                      check(NxOffsetHours(0) == 44);  // 300 as a signed 8-bit value
                      return failures;
                    }),
            0);
}

// Each thread keeps its last converted second: a second read again under
// another zone, and the seconds on both sides of a change to daylight
// saving, still give their own local fields.
TEST(Clock, LocalFieldsFollowTheZoneAndTheSecond) {
  EXPECT_EQ(InChild("UTC0",
                    [] {
                      int failures = 0;
                      auto check = [&](bool ok) { failures += ok ? 0 : 1; };
                      SetNow(kSummer, 0);  // 12:00:00 UTC
                      btime t{};
                      bksgettime(&t);
                      check(t.hour == 12);
                      bksgettime(&t);
                      check(t.hour == 12);
                      // The clock does not move and the test does not call tzset, so a kept second
                      // must not be reused on the strength of its number alone.
                      setenv("TZ", "XST-3", 1);
                      bksgettime(&t);
                      check(t.hour == 15);
                      setenv("TZ", "UTC0", 1);
                      bksgettime(&t);
                      check(t.hour == 12);
                      // 2021-03-28 01:00:00 UTC: 02:00 CET becomes 03:00 CEST.
                      setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
                      constexpr time_t kChange = 1616893200;
                      // One second before the change is 00:59:59 UTC, still 01:59:59 in winter
                      // time. The next second reads 03:00:00, so the local hour jumps by two.
                      SetNow(kChange - 1, 999999);
                      bksgettime(&t);
                      check(t.hour == 1 && t.minute == 59 && t.second == 59);
                      SetNow(kChange, 0);
                      bksgettime(&t);
                      check(t.hour == 3 && t.minute == 0 && t.second == 0);
                      bdate d{};
                      SetNow(kChange - 1, 0);
                      bksgetdate(&d);
                      check(d.year == 2021 && d.month == 3 && d.day == 28);
                      return failures;
                    }),
            0);
}

TEST(Timer, AccumulatesIntervalsExactly) {
  InjectedClock clock;
  std::unique_ptr<NxTimer> timer(NxTimer::MakeTimer());
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->TicksPerSecond(), 1000000u);
  // The interval crosses a whole second: from 5000.9 to 5001.1 is 0.2 s, or 200000 ticks, although
  // the microsecond part gets smaller.
  SetNow(5000, 900000);
  timer->Start();
  SetNow(5001, 100000);
  timer->Stop();
  EXPECT_EQ(timer->MilliSeconds(), 200u);
  EXPECT_EQ(timer->Ticks(), 200000u);
  EXPECT_DOUBLE_EQ(timer->Seconds(), 0.2);

  // A second interval adds to the first; the carry is exact.
  SetNow(6000, 500000);
  timer->Start();
  SetNow(6002, 400000);
  timer->Stop();
  // 6000.5 to 6002.4 adds 1.9 s to the 0.2 s already kept, which makes 2100000 ticks.
  EXPECT_EQ(timer->Ticks(), 2100000u);
  EXPECT_EQ(timer->MilliSeconds(), 2100u);
  timer->Reset();
  EXPECT_EQ(timer->Ticks(), 0u);

  std::unique_ptr<NxTimer> hires(NxTimer::MakeHiResTimer());
  EXPECT_EQ(hires->MilliSeconds(), 0u);
}

TEST(Timer, IsTimeOverAndElapsedTime) {
  InjectedClock clock;
  std::unique_ptr<NxTimer> timer(NxTimer::MakeTimer());
  SetNow(100, 500000);
  timer->Start();
  // The whole seconds alone differ by 105 - 100 = 5, so a comparison that ignored the fractions
  // would answer too early.
  SetNow(105, 400000);  // 4.9 s: not yet five whole seconds
  EXPECT_EQ(timer->IsTimeOver(5, 1), 0);
  EXPECT_EQ(timer->ElapsedTime(), 4900u);
  SetNow(106, 500000);
  // The second argument 1 restarts the timer once the time is over, so the next call starts from
  // 106.5 and answers 0. With 0 the start stays and the answer repeats.
  EXPECT_EQ(timer->IsTimeOver(5, 1), 1);  // restarts
  EXPECT_EQ(timer->IsTimeOver(5, 1), 0);
  EXPECT_EQ(timer->ElapsedTime(), 0u);
  SetNow(112, 500000);
  EXPECT_EQ(timer->IsTimeOver(5, 0), 1);  // no restart
  EXPECT_EQ(timer->IsTimeOver(5, 0), 1);
  SetNow(90, 0);  // the clock went back
  // A clock set to before the start counts as time over, so a caller does not have to wait for the
  // clock to catch up.
  EXPECT_EQ(timer->IsTimeOver(5, 0), 1);
}

TEST(Timer, EstimatedTimeLeftAndHourMinSec) {
  InjectedClock clock;
  std::unique_ptr<NxTimer> timer(NxTimer::MakeTimer());
  SetNow(1000, 0);
  timer->Start();
  SetNow(1030, 0);
  EXPECT_EQ(timer->EstimatedTimeLeft(0), 0u);
  EXPECT_EQ(timer->EstimatedTimeLeft(100), 0u);
  // The answer is elapsed time * 100 / percent: 30000 * 100 / 25 = 120000, and 99 percent gives
  // 30303 with the fraction cut. At 0 and 100 percent it is 0, which also avoids a division by
  // zero.
  EXPECT_EQ(timer->EstimatedTimeLeft(25), 120000u);
  EXPECT_EQ(timer->EstimatedTimeLeft(99), 30303u);
  SetNow(1000 + 13 * 3600, 0);  // 13 hours: the product exceeds 32 bits
  // 13 hours are 46800000 ms, and times 100 that is 4680000000, more than 32 bits hold, although
  // the final 93600000 fits.
  EXPECT_EQ(timer->EstimatedTimeLeft(50), 2u * 13 * 3600 * 1000);

  u32 h = 9, m = 9, s = 9;
  // 3723004 ms split into 1 h, 2 min and 3 s, and the remaining 4 ms are the return value.
  EXPECT_EQ(timer->HourMinSec(h, m, s, 3723004), 4u);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(s, 3u);
  SetNow(1000 + 2 * 3600 + 59 * 60 + 58, 7000);
  // NX_TIMER_ELAPSED stands in for a duration and makes the call split the time since Start.
  EXPECT_EQ(timer->HourMinSec(h, m, s, NX_TIMER_ELAPSED), 7u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(m, 59u);
  EXPECT_EQ(s, 58u);
}

TEST(Timer, BaseVersionsAnswerZero) {
  NxTimer base;
  EXPECT_EQ(base.TicksPerSecond(), 0u);
  EXPECT_EQ(base.Start(), 0);
  // Even a limit of zero seconds is not over in the base class.
  EXPECT_EQ(base.IsTimeOver(0, 1), 0);
  EXPECT_EQ(base.Seconds(), 0.0);
  EXPECT_EQ(base.Ticks(), 0u);
  EXPECT_EQ(base.EstimatedTimeLeft(50), 0u);
}

TEST(StatisticsCounters, ChangesAndClear) {
  NxStatistics& st = *Statistics();
  // The counters are shared by the whole process, so the test clears them before it starts and
  // again at the end.
  st.Clear();
  st.IncTransactions();
  st.IncTransactions();
  st.DecTransactions();
  st.AddLocks(5);
  st.DecLocks();
  st.AddWatches(-3);
  st.IncObjDescs();
  st.AddObjDescWaitCSCount(7);
  EXPECT_EQ(st.Value(NX_STAT_TRANSACTIONS), 1);
  EXPECT_EQ(st.Value(NX_STAT_LOCKS), 4);
  EXPECT_EQ(st.Value(NX_STAT_WATCHES), -3);
  EXPECT_EQ(st.Value(NX_STAT_OBJ_DESCS), 1);
  EXPECT_EQ(st.Value(NX_STAT_OBJ_DESC_WAIT_CS), 7);
  // The waiting jobs stop at zero instead of going negative, unlike the watches above, which reach
  // -3. The return value is the count after the change, so two increments and one decrement answer
  // 1.
  EXPECT_EQ(st.DecWaitingJobs(), 0);
  EXPECT_EQ(st.Value(NX_STAT_WAITING_JOBS), 0);
  st.IncWaitingJobs();
  st.IncWaitingJobs();
  EXPECT_EQ(st.DecWaitingJobs(), 1);
  EXPECT_EQ(st.RegisterStatistics(), 0);
  EXPECT_EQ(st.DeregisterStatistics(), 0);
  st.Clear();
  for (int c = 0; c < NX_STAT_COUNTERS; ++c) {
    EXPECT_EQ(st.Value(static_cast<NxStatisticsCounter>(c)), 0) << c;
  }
}

// Concurrent updates lose nothing.
TEST(StatisticsCounters, ConcurrentUpdatesAreCounted) {
  NxStatistics& st = *Statistics();
  st.Clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&st] {
      for (int i = 0; i < 10000; ++i) {
        st.IncQueries();
        st.AddInsertedObjects(2);
        // Each thread raises the count before lowering it, so the floor at zero does not swallow a
        // decrement and the total must end at exactly 0.
        st.IncWaitingJobs();
        st.DecWaitingJobs();
      }
    });
  }
  // The threads use st by reference and the totals are final only after they end, so the join
  // comes before the checks: 4 * 10000 queries and twice as many inserted objects.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(st.Value(NX_STAT_QUERIES), 40000);
  EXPECT_EQ(st.Value(NX_STAT_INSERTED_OBJECTS), 80000);
  EXPECT_EQ(st.Value(NX_STAT_WAITING_JOBS), 0);
  st.Clear();
}

TEST(PrioritySwitch, ReadOnceFromTheServerSection) {
  EXPECT_EQ(InChild("UTC0",
                    [] {
                      ScopedFakeConfig fake;
                      fake.config().Set("servers/nxserver", "disableWin32PriorityBoost", "1");
                      int first = GetDisableWin32PriorityBoost();
                      // The configuration changes after the first read, and the answer must stay 1
                      // for the rest of the process.
                      fake.config().Set("servers/nxserver", "disableWin32PriorityBoost", "0");
                      return first == 1 && GetDisableWin32PriorityBoost() == 1 ? 0 : 1;
                    }),
            0);
}
