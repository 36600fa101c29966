// The ODMG calendar classes d_Date, d_Time, d_Timestamp and d_Interval.
// Their calendar is the Julian one before 1582-10-15 and the Gregorian one
// from then on, and their weekdays count from Sunday = 0 (unlike NxDate's
// proleptic Gregorian calendar with Monday = 0). A d_Time carries its zone:
// the hour field holds zone hour plus hour, the minute field zone minute plus
// minute. Plain value classes; not thread-safe (one writer at a time). The
// default time zone is process-wide and belongs to start-up.
#ifndef NX_INC_NXODMGDATE_H_
#define NX_INC_NXODMGDATE_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxDate;
class NxTime;
class NxDateTime;
class d_Timestamp;

// A signed length of time in seconds (a 32-bit float).
class NX_EXPORT d_Interval {
 public:
  d_Interval() : seconds_(0.0f) {}
  // |day| days + |hour| hours + |minute| minutes + |second| seconds,
  // negated when any of the four is negative.
  d_Interval(int day, int hour, int minute, float second);
  static d_Interval FromSeconds(float s) {
    d_Interval i;
    i.seconds_ = s;
    return i;
  }
  d_Interval(const d_Interval&) = default;
  d_Interval& operator=(const d_Interval&) = default;

  float seconds() const { return seconds_; }

  d_Interval operator-() const { return FromSeconds(-seconds_); }
  d_Interval& operator+=(const d_Interval& o) {
    seconds_ += o.seconds_;
    return *this;
  }
  d_Interval& operator-=(const d_Interval& o) {
    seconds_ -= o.seconds_;
    return *this;
  }
  d_Interval operator+(const d_Interval& o) const { return FromSeconds(seconds_ + o.seconds_); }
  d_Interval operator-(const d_Interval& o) const { return FromSeconds(seconds_ - o.seconds_); }
  d_Interval operator*(int n) const { return FromSeconds(seconds_ * static_cast<float>(n)); }
  // A divisor of 0 returns the interval unchanged.
  d_Interval operator/(int n) const {
    return n == 0 ? *this : FromSeconds(seconds_ / static_cast<float>(n));
  }
  int is_zero() const { return seconds_ == 0.0f; }

 private:
  float seconds_;
};

inline d_Interval operator*(int n, const d_Interval& i) { return i * n; }

// Adds a day until the interval is not negative.
NX_EXPORT void makePositiveInterval(d_Interval& i);

class NX_EXPORT d_Date {
 public:
  enum Weekday {
    Sunday = 0,
    Monday = 1,
    Tuesday = 2,
    Wednesday = 3,
    Thursday = 4,
    Friday = 5,
    Saturday = 6,
  };

  // Today's local date.
  d_Date();
  // Month and day keep their low byte.
  d_Date(short year, unsigned short month, unsigned short day)
      : year_(year), month_(static_cast<u8>(month)), day_(static_cast<u8>(day)) {}
  // January 1 of the year moved forward by dayOfYear - 1 days.
  d_Date(short year, unsigned short dayOfYear);
  d_Date(const d_Timestamp& ts);
  d_Date(const NxDate& d);
  d_Date(const NxDateTime& dt);
  d_Date(const d_Date&) = default;
  d_Date& operator=(const d_Date&) = default;
  d_Date& operator=(const d_Timestamp& ts);
  d_Date& operator=(const NxDate& d);
  d_Date& operator=(const NxDateTime& dt);

  short year() const { return year_; }
  unsigned short month() const { return month_; }
  unsigned short day() const { return day_; }

  static d_Date current();
  static int days_in_month(short year, unsigned short month);
  int days_in_month() const { return days_in_month(year_, month_); }

  // The Julian day count minus one; Julian calendar before 1582-10-15.
  int getAbsDate() const;
  d_Date& setAbsDate(int absDate);

  Weekday day_of_week() const;
  unsigned short day_of_year() const;
  // Forward to the next (back to the previous) given weekday: 1 to 7 days.
  d_Date& next(Weekday w);
  d_Date& previous(Weekday w);

  d_Date operator++(int);
  d_Date operator--(int);
  // By the interval's whole days (truncated toward zero).
  d_Date& operator+=(const d_Interval& i);
  d_Date& operator-=(const d_Interval& i);
  d_Date operator+(const d_Interval& i) const;
  d_Date operator-(const d_Interval& i) const;

  // The absolute date of this minus that of the other: 0 when equal, the
  // sign orders them.
  int operator!=(const d_Date& o) const { return getAbsDate() - o.getAbsDate(); }
  int operator==(const d_Date& o) const { return (*this != o) == 0; }

  // 1 when the closed periods [a1, a2] and [b1, b2] (ends in either order)
  // share a point.
  static int overlaps(const d_Date& a1, const d_Date& a2, const d_Date& b1, const d_Date& b2);
  static int overlaps(const d_Date& a1, const d_Date& a2, const d_Timestamp& b1,
                      const d_Timestamp& b2);

 private:
  d_Date& MoveDays(int n) { return setAbsDate(getAbsDate() + n); }

  i16 year_;
  u8 month_;
  u8 day_;
};

inline d_Date operator+(const d_Interval& i, const d_Date& d) { return d + i; }

class NX_EXPORT d_Time {
 public:
  using Time_Zone = int;

  // The current local time in the default zone, hundredths 0.
  d_Time();
  d_Time(unsigned short hour, unsigned short minute, float second);
  d_Time(unsigned short hour, unsigned short minute, float second, short zoneHour,
         short zoneMinute);
  // A negative count gets whole days added; the hour is not reduced
  // modulo 24.
  explicit d_Time(int seconds);
  d_Time(const d_Timestamp& ts);
  d_Time(const NxTime& t);
  d_Time(const NxDateTime& dt);
  d_Time(const d_Time&) = default;
  d_Time& operator=(const d_Time&) = default;
  d_Time& operator=(const d_Timestamp& ts);
  d_Time& operator=(const NxTime& t);
  d_Time& operator=(const NxDateTime& dt);

  // Local values (fields minus the zone).
  int hour() const { return hourField_ - zoneHour_; }
  int minute() const { return minuteField_ - zoneMinute_; }
  float second() const { return second_ + hundredths_ / 100.0f; }
  int tz_hour() const { return zoneHour_; }
  int tz_minute() const { return zoneMinute_; }
  // The raw fields.
  int hour_field() const { return hourField_; }
  int minute_field() const { return minuteField_; }
  int whole_seconds() const { return second_; }
  int hundredths() const { return hundredths_; }

  static d_Time current();
  static void set_default_Time_Zone(Time_Zone z);
  static void set_default_Time_Zone_to_local();
  static Time_Zone default_Time_Zone();

  // The local hour difference, else the local minute difference, else the
  // difference of the seconds with hundredths truncated to an int.
  int operator!=(const d_Time& o) const;
  int operator==(const d_Time& o) const { return (*this != o) == 0; }

  d_Time& operator+=(const d_Interval& i);
  d_Time& operator-=(const d_Interval& i);
  d_Time operator+(const d_Interval& i) const;
  d_Time operator-(const d_Interval& i) const;
  // The raw fields' seconds (hundredths not counted) of this minus those of
  // the other.
  d_Interval operator-(const d_Time& o) const;

  static int overlaps(const d_Time& a1, const d_Time& a2, const d_Time& b1, const d_Time& b2);
  static int overlaps(const d_Time& a1, const d_Time& a2, const d_Timestamp& b1,
                      const d_Timestamp& b2);

 private:
  friend class d_Timestamp;
  // Sets the fields from seconds of the raw day (zone bytes unchanged).
  void SetRawSeconds(double s);

  i8 zoneHour_;
  i8 zoneMinute_;
  i8 hourField_;
  i8 minuteField_;
  i8 second_;
  i8 hundredths_;
};

inline d_Time operator+(const d_Interval& i, const d_Time& t) { return t + i; }

class NX_EXPORT d_Timestamp {
 public:
  // Today's local date and the current local time.
  d_Timestamp() = default;
  d_Timestamp(const d_Date& d, const d_Time& t) : date_(d), time_(t) {}
  d_Timestamp(const d_Timestamp&) = default;
  d_Timestamp& operator=(const d_Timestamp&) = default;
  // The date part only.
  d_Timestamp& operator=(const d_Date& d) {
    date_ = d;
    return *this;
  }
  d_Timestamp& operator=(const NxDateTime& dt);

  const d_Date& date() const { return date_; }
  const d_Time& time() const { return time_; }
  d_Date& date() { return date_; }
  d_Time& time() { return time_; }

  static d_Timestamp current();

  d_Timestamp& operator+=(const d_Interval& i);
  d_Timestamp& operator-=(const d_Interval& i);
  d_Timestamp operator+(const d_Interval& i) const;
  d_Timestamp operator-(const d_Interval& i) const;

  // The date difference, else the time difference.
  int operator!=(const d_Timestamp& o) const;
  int operator==(const d_Timestamp& o) const { return (*this != o) == 0; }
  int operator>=(const d_Timestamp& o) const;

  static int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Timestamp& b1,
                      const d_Timestamp& b2);
  static int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Date& b1,
                      const d_Date& b2);
  static int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Time& b1,
                      const d_Time& b2);

 private:
  d_Date date_;
  d_Time time_;
};

inline d_Timestamp operator+(const d_Interval& i, const d_Timestamp& t) { return t + i; }

static_assert(sizeof(d_Date) == 4 && sizeof(d_Time) == 6 && sizeof(d_Timestamp) == 10 &&
                  sizeof(d_Interval) == 4,
              "memory sizes of the ODMG date types");

// Advances position by step and answers 0 when position + step is below
// end; otherwise leaves it and answers WRN_NX_UNCOMPARABLE.
NX_EXPORT int IncrementPointer(void*& position, void* end, u32 step);

#endif  // NX_INC_NXODMGDATE_H_
