// The fields of a request written by hand with the job's own puts, for
// tests that send the server bytes a real client would (or would not).
#ifndef NX_CLIENTSERVER_TEST_REQUEST_FIELDS_H_
#define NX_CLIENTSERVER_TEST_REQUEST_FIELDS_H_

#include <functional>
#include <vector>

#include "clientserver/nixo_com_job.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"

namespace nxtest {

using Fields = std::function<int(NxNixoComJob*)>;

// The parts one after the other; the first failure ends them.
inline Fields Then(std::vector<Fields> parts) {
  return [parts](NxNixoComJob* job) {
    for (const Fields& part : parts) {
      const int rc = part(job);
      if (rc != 0) return rc;
    }
    return 0;
  };
}
template <class T>
Fields Put(T value, char type) {
  return [value, type](NxNixoComJob* job) { return job->PutData(&value, type, 1); };
}
inline Fields PutRef(const NxRef& ref) { return Put(ref, NxREF_T); }
inline Fields PutDepth(NxDepthMode depth) {
  return [depth](NxNixoComJob* job) { return job->PutData(depth); };
}
// A lock and watch pair with the lock only (or neither).
inline Fields PutLockWatch(bool withLock, NxLockSpec lock) {
  return [withLock, lock](NxNixoComJob* job) {
    return job->PutData(withLock ? &lock : nullptr, static_cast<const NxWatchSpec*>(nullptr));
  };
}
// A record as a persistent class buffer travels: the word, no dependent
// object, the length and the bytes.
inline Fields PutRecord(const std::vector<u8>& bytes) {
  return [bytes](NxNixoComJob* job) {
    const u32 word = 0;
    NxObjId none;
    none.SetNull();
    const u32 length = static_cast<u32>(bytes.size());
    int rc = job->PutData(&word, NxU4B_T, 1);
    if (rc == 0) rc = job->PutData(&none, NxOBJID_T, 1);
    if (rc == 0) rc = job->PutData(&length, NxU4B_T, 1);
    if (rc == 0 && length != 0) rc = job->PutData(bytes.data(), length);
    return rc;
  };
}

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_REQUEST_FIELDS_H_
