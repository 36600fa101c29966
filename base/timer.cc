// Interval timers.
#include "inc/tools/nxtimer.h"

#include <cstdint>
#include <new>

#include "base/clock_source.h"

namespace {
constexpr i64 kMicrosPerSecond = 1000000;
constexpr u32 kMillisPerSecond = 1000;
}  // namespace

NxTimer::~NxTimer() = default;
// The base timer measures nothing: its calls report success and its readings are zero.
u32 NxTimer::TicksPerSecond() { return 0; }
int NxTimer::Start() { return 0; }
int NxTimer::Stop() { return 0; }
int NxTimer::Reset() { return 0; }
int NxTimer::IsTimeOver(u32, int) { return 0; }
double NxTimer::Seconds() { return 0.0; }
u32 NxTimer::MilliSeconds() { return 0; }
u64 NxTimer::Ticks() { return 0; }
u32 NxTimer::ElapsedTime() { return 0; }

// Projects the whole run time, elapsed part included: 30000 ms at 25 percent gives 120000. A
// percent outside 1..99 gives 0, and a projection too large for 32 bits is capped.
u32 NxTimer::EstimatedTimeLeft(u32 percent) {
  if (percent < 1 || percent > 99) return 0;
  // In 64 bits: a task running for more than 12 hours would overflow.
  const u64 total = static_cast<u64>(ElapsedTime()) * 100 / percent;
  return total > UINT32_MAX ? UINT32_MAX : static_cast<u32>(total);
}

// Hours are not wrapped at 24, and the leftover milliseconds are the return value: 3723004 gives
// 1, 2, 3 and returns 4.
u32 NxTimer::HourMinSec(u32& hours, u32& minutes, u32& seconds, u32 milliseconds) {
  if (milliseconds == NX_TIMER_ELAPSED) milliseconds = ElapsedTime();
  hours = milliseconds / 3600000;
  minutes = milliseconds / 60000 % 60;
  seconds = milliseconds / kMillisPerSecond % 60;
  return milliseconds % kMillisPerSecond;
}

// The caller owns the timer and must check for null, which is the answer when memory runs out.
NxTimer* NxTimer::MakeTimer() { return new (std::nothrow) GETTIMEOFDAYTimer; }
NxTimer* NxTimer::MakeHiResTimer() { return MakeTimer(); }

GETTIMEOFDAYTimer::~GETTIMEOFDAYTimer() = default;

i64 GETTIMEOFDAYTimer::NowMicroseconds(i64* seconds, i64* microseconds) {
  timespec now;
  NxClockNow(&now);
  *seconds = now.tv_sec;
  *microseconds = now.tv_nsec / 1000;
  return *seconds * kMicrosPerSecond + *microseconds;
}

u32 GETTIMEOFDAYTimer::TicksPerSecond() { return kMicrosPerSecond; }

int GETTIMEOFDAYTimer::Start() {
  NowMicroseconds(&startSeconds_, &startMicroseconds_);
  return 0;
}

// Adds the span since Start to the totals. The start point stays put, so a second Stop without a
// new Start would count the first span again.
int GETTIMEOFDAYTimer::Stop() {
  i64 seconds, microseconds;
  NowMicroseconds(&seconds, &microseconds);
  totalSeconds_ += seconds - startSeconds_;
  // This difference can be negative: from 1.9 s to 3.1 s adds 2 seconds and -800000 microseconds,
  // which still sum to 1.2 s.
  totalMicroseconds_ += microseconds - startMicroseconds_;
  if (totalMicroseconds_ > kMicrosPerSecond - 1) {
    totalSeconds_ += totalMicroseconds_ / kMicrosPerSecond;
    totalMicroseconds_ %= kMicrosPerSecond;
  }
  return 0;
}

// Clears the start point too, so Start must come before the next Stop.
int GETTIMEOFDAYTimer::Reset() {
  startSeconds_ = startMicroseconds_ = totalSeconds_ = totalMicroseconds_ = 0;
  return 0;
}

int GETTIMEOFDAYTimer::IsTimeOver(u32 seconds, int restart) {
  i64 nowSeconds, nowMicroseconds;
  const i64 now = NowMicroseconds(&nowSeconds, &nowMicroseconds);
  const i64 passed = now - (startSeconds_ * kMicrosPerSecond + startMicroseconds_);
  // A clock that went backwards counts as time over. Only whole seconds count: 1999999
  // microseconds is not yet 2.
  if (passed >= 0 && passed / kMicrosPerSecond < static_cast<i64>(seconds)) return 0;
  if (restart != 0) {
    startSeconds_ = nowSeconds;
    startMicroseconds_ = nowMicroseconds;
  }
  return 1;
}

double GETTIMEOFDAYTimer::Seconds() {
  return static_cast<double>(totalSeconds_) +
         static_cast<double>(totalMicroseconds_) / static_cast<double>(kMicrosPerSecond);
}

// Reads the totals, which only Stop advances; a span still running is left out.
u32 GETTIMEOFDAYTimer::MilliSeconds() {
  return static_cast<u32>(totalSeconds_ * kMillisPerSecond + totalMicroseconds_ / 1000);
}

u64 GETTIMEOFDAYTimer::Ticks() {
  return static_cast<u64>(totalSeconds_ * kMicrosPerSecond + totalMicroseconds_);
}

// Measures from the start point to now, ignoring the totals, so it needs no Stop.
u32 GETTIMEOFDAYTimer::ElapsedTime() {
  i64 seconds, microseconds;
  const i64 now = NowMicroseconds(&seconds, &microseconds);
  return static_cast<u32>((now - (startSeconds_ * kMicrosPerSecond + startMicroseconds_)) / 1000);
}
