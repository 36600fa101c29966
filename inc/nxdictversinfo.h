// The dictionary version record of a database: when its dictionary was
// created and last modified, the schema revision and the layout and index
// versions. All three numbers 0xFFFF mean that the versions are not known.
// A plain value; not thread-safe.
#ifndef NX_INC_NXDICTVERSINFO_H_
#define NX_INC_NXDICTVERSINFO_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// A time stamp of the information records, to the second. It stands for
// the type manager's date-time value, which the records take once the
// kernel can use it; NxInfoDateTimeOf is the one place that builds it.
struct NxInfoDateTime {
  i16 year = 0;
  i8 month = 0;
  i8 day = 0;
  i8 hour = 0;
  i8 minute = 0;
  i8 second = 0;
  bool operator==(const NxInfoDateTime&) const = default;
};

NX_EXPORT NxInfoDateTime NxInfoDateTimeOf(int year, int month, int day, int hour, int minute,
                                          int second);

class NX_EXPORT NxDictVersInfo {
 public:
  // The initial state: empty times, all versions 0.
  NxDictVersInfo() = default;

  // 1 when all three numbers are 0xFFFF.
  unsigned short VersionsUnknown() const {
    return revision == 0xFFFF && layoutVersion == 0xFFFF && indexVersion == 0xFFFF;
  }
  bool operator==(const NxDictVersInfo&) const = default;

  NxInfoDateTime creationTime;
  NxInfoDateTime modificationTime;
  u16 revision = 0;
  u16 layoutVersion = 0;
  u16 indexVersion = 0;
};

#endif  // NX_INC_NXDICTVERSINFO_H_
