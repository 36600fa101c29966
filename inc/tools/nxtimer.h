// Interval timers for time-outs, progress reports and statistics.
// A timer belongs to one thread.
#ifndef NX_INC_TOOLS_NXTIMER_H_
#define NX_INC_TOOLS_NXTIMER_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// HourMinSec's milliseconds argument that means "the elapsed time".
#define NX_TIMER_ELAPSED 0xFFFFFFFFu

// An interval timer. The base versions of the readings do nothing and
// answer 0; MakeTimer makes the implementation.
class NX_EXPORT NxTimer {
 public:
  virtual ~NxTimer();
  virtual u32 TicksPerSecond();
  virtual int Start();
  virtual int Stop();
  virtual int Reset();
  // 0 while fewer than `seconds` whole seconds passed since Start (and the
  // clock has not gone back); otherwise 1, restarting when asked.
  virtual int IsTimeOver(u32 seconds, int restart);
  // The accumulated time of the Start/Stop intervals.
  virtual double Seconds();
  virtual u32 MilliSeconds();
  virtual u64 Ticks();
  // Milliseconds from Start to now, without stopping.
  virtual u32 ElapsedTime();
  // The estimated total duration of a task that is `percent` done: 0 unless
  // percent is 1 to 99.
  virtual u32 EstimatedTimeLeft(u32 percent);
  // Splits milliseconds (NX_TIMER_ELAPSED: ElapsedTime()) into whole hours,
  // minutes and seconds; answers the milliseconds below one second.
  virtual u32 HourMinSec(u32& hours, u32& minutes, u32& seconds, u32 milliseconds);

  // A new timer, zeroed; the caller owns it.
  static NxTimer* MakeTimer();
  static NxTimer* MakeHiResTimer();
};

// The timer over the microsecond clock.
class NX_EXPORT GETTIMEOFDAYTimer : public NxTimer {
 public:
  GETTIMEOFDAYTimer() = default;
  ~GETTIMEOFDAYTimer() override;
  u32 TicksPerSecond() override;
  int Start() override;
  int Stop() override;
  int Reset() override;
  int IsTimeOver(u32 seconds, int restart) override;
  double Seconds() override;
  u32 MilliSeconds() override;
  u64 Ticks() override;
  u32 ElapsedTime() override;

 private:
  // Microseconds since the epoch.
  static i64 NowMicroseconds(i64* seconds, i64* microseconds);

  i64 startSeconds_ = 0;
  i64 startMicroseconds_ = 0;
  // The microsecond part may be negative after a Stop; every reading
  // combines both parts.
  i64 totalSeconds_ = 0;
  i64 totalMicroseconds_ = 0;
};

#endif  // NX_INC_TOOLS_NXTIMER_H_
