// The wall clock and the time-zone offset.
#include "inc/tools/nxclock.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/clock_source.h"

namespace {

void PlatformClock(timespec* now) { clock_gettime(CLOCK_REALTIME, now); }

std::atomic<NxRealtimeClock> g_clock{&PlatformClock};
std::atomic<int> g_hourOffset{0};

// Minutes east of UTC; INT_MIN until computed.
std::atomic<int> g_zoneMinutes{INT_MIN};

// Counts the zone's reads: a local time converted under an older count
// may belong to another zone.
std::atomic<unsigned> g_zoneReads{0};

// Reads the time zone once for each value of TZ. With TZ unset, tzset()
// looks at the zone file again on every call, which a commit (stamps of
// its records) cannot afford; a program that changes TZ is still followed.
void ReadZone() {
  static std::mutex mutex;
  static bool read = false;
  static bool had_tz = false;
  static std::string seen;
  std::lock_guard<std::mutex> lock(mutex);
  const char* tz = std::getenv("TZ");
  if (read && had_tz == (tz != nullptr) && (tz == nullptr || seen == tz)) return;
  tzset();
  g_zoneReads.fetch_add(1, std::memory_order_release);
  read = true;
  had_tz = tz != nullptr;
  seen = tz != nullptr ? tz : "";
}

// The standard offset of the zone in seconds west of UTC.
int StandardOffsetWest() {
  ReadZone();
  return static_cast<int>(timezone);
}

void Fill(const tm& t, btime* time, bdate* date) {
  if (time != nullptr) {
    time->hour = static_cast<u8>(t.tm_hour + g_hourOffset.load(std::memory_order_relaxed));
    time->minute = static_cast<u8>(t.tm_min);
    time->second = static_cast<u8>(t.tm_sec);
  }
  if (date != nullptr) {
    date->year = static_cast<u16>(t.tm_year + 1900);
    date->month = static_cast<u8>(t.tm_mon + 1);
    date->day = static_cast<u8>(t.tm_mday);
  }
}

// Callers read the zone first. Each thread converts a second once per
// zone: descriptions, dates and log records ask for the time many times
// within one second, and the conversion walks the zone's rules.
tm Local(const timespec& now) {
  struct Converted {
    time_t second;
    unsigned zoneReads;
    bool valid;
    tm local;
  };
  thread_local Converted last{0, 0, false, tm{}};
  const unsigned zoneReads = g_zoneReads.load(std::memory_order_acquire);
  if (last.valid && last.second == now.tv_sec && last.zoneReads == zoneReads) return last.local;
  tm t{};
  localtime_r(&now.tv_sec, &t);
  last = Converted{now.tv_sec, zoneReads, true, t};
  return t;
}

tm Utc(const timespec& now) {
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  return t;
}

}  // namespace

void NxClockNow(timespec* now) { g_clock.load()(now); }

NxRealtimeClock NxSetRealtimeClock(NxRealtimeClock clock) {
  return g_clock.exchange(clock != nullptr ? clock : &PlatformClock);
}

int NxOffsetHours(int hours) {
  return static_cast<i8>(g_hourOffset.exchange(hours, std::memory_order_relaxed));
}

int bksgettimezone() {
  int minutes = g_zoneMinutes.load(std::memory_order_relaxed);
  if (minutes != INT_MIN) return minutes;
  timespec now;
  NxClockNow(&now);
  int west = StandardOffsetWest();
  if (Local(now).tm_isdst > 0) west -= 3600;
  minutes = -(west / 60);
  g_zoneMinutes.store(minutes, std::memory_order_relaxed);
  return minutes;
}

namespace {

int LocalNow(btime* time, bdate* date) {
  timespec now;
  NxClockNow(&now);
  const int west = StandardOffsetWest();
  Fill(Local(now), time, date);
  if (time != nullptr) time->zone = west;
  return west;
}

}  // namespace

int bksgettime(btime* time) { return LocalNow(time, nullptr); }

void bksgetdate(bdate* date) { (void)LocalNow(nullptr, date); }

void bksgetlocal(btime* time, bdate* date) { (void)LocalNow(time, date); }

void bksgetsystemtime(btime* time, bdate* date) {
  timespec now;
  NxClockNow(&now);
  Fill(Utc(now), time, date);
  if (time != nullptr) time->zone = 0;
}

void bksGetHiresTime(bdate& date, btime& time, int& nanoseconds) {
  timespec now;
  NxClockNow(&now);
  ReadZone();
  Fill(Local(now), &time, &date);
  time.zone = bksgettimezone();
  nanoseconds = static_cast<int>(now.tv_nsec);
}

void bksGetHiresTimeUTC(bdate& date, btime& time, int& nanoseconds) {
  timespec now;
  NxClockNow(&now);
  Fill(Utc(now), &time, &date);
  time.zone = 0;
  nanoseconds = static_cast<int>(now.tv_nsec);
}
