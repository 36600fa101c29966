// The frame of every public operation of a class extent: the extent's
// transaction made current, the extent associated with its bucket and
// cursor, and the base's mutex held as reader, each undone in reverse
// order when the frame ends.
//
// Frames live on the caller's stack; they are not shared between threads.
#ifndef NX_NXCORE_DBAPI_ALL_SET_FRAME_H_
#define NX_NXCORE_DBAPI_ALL_SET_FRAME_H_

#include <optional>

#include "inc/nxallset.h"
#include "nxcore/dbapi/object_scope.h"
#include "nxcore/inc/nxcheckers.h"

namespace nxdbapi {

class AllSetFrame {
 public:
  // `name` names the mutex holder (null: the caller takes the mutex
  // itself); with makeCursor the association also makes the cursor.
  AllSetFrame(NxAllSet* set, const char* name, u16 makeCursor = 1)
      : current_(set->GetBase(), set->GetTransaction()) {
    rc = current_.rc;
    if (rc < 0) return;
    rc = set->Associate(makeCursor);
    if (rc < 0) return;
    if (name != nullptr) mutex_.emplace(name, NxMTX_SHARED, set->GetBase());
  }
  AllSetFrame(const AllSetFrame&) = delete;
  AllSetFrame& operator=(const AllSetFrame&) = delete;

  int rc = 0;

 private:
  CurrentTransactionScope current_;
  std::optional<MTXChecker> mutex_;
};

}  // namespace nxdbapi

#endif  // NX_NXCORE_DBAPI_ALL_SET_FRAME_H_
