// The dictionary version record of a database: when its dictionary was
// created and last modified, the schema revision and the layout and index
// versions. All three numbers 0xFFFF mean that the versions are not known.
// A plain value; not thread-safe.
#ifndef NX_INC_NXDICTVERSINFO_H_
#define NX_INC_NXDICTVERSINFO_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxDictVersInfo {
 public:
  // The initial state: empty times, all versions 0.
  NxDictVersInfo() = default;

  // 1 when all three numbers are 0xFFFF.
  unsigned short VersionsUnknown() const {
    return revision == 0xFFFF && layoutVersion == 0xFFFF && indexVersion == 0xFFFF;
  }
  // Equal times (to the second) and equal numbers.
  bool operator==(const NxDictVersInfo& other) const {
    return creationTime.Compare(other.creationTime, NxCMP_IGNOREWILDCARDS) == 0 &&
           modificationTime.Compare(other.modificationTime, NxCMP_IGNOREWILDCARDS) == 0 &&
           revision == other.revision && layoutVersion == other.layoutVersion &&
           indexVersion == other.indexVersion;
  }

  NxDateTime creationTime{0, 0, 0, 0, 0, 0};
  NxDateTime modificationTime{0, 0, 0, 0, 0, 0};
  u16 revision = 0;
  u16 layoutVersion = 0;
  u16 indexVersion = 0;
};

#endif  // NX_INC_NXDICTVERSINFO_H_
