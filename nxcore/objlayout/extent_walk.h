// A cursor over a bucket's whole extent, given back when it goes, and the
// information note that extent-wide runs send to the base's receiver.
#ifndef NX_NXCORE_OBJLAYOUT_EXTENT_WALK_H_
#define NX_NXCORE_OBJLAYOUT_EXTENT_WALK_H_

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"

namespace nx_extent {

// Positions of a whole extent.
constexpr short kExtent = -2;

class ExtentWalk {
 public:
  ExtentWalk(NxBucket* bucket, NxTransactionResource* resource) : bucket_(bucket) {
    spec_ = bucket_->CreatePositionSpec(resource, &error_, kExtent);
    cursor_ = spec_ != nullptr ? spec_->cast2NxBucketCru() : nullptr;
    if (cursor_ == nullptr && error_ >= 0) error_ = ERR_NX_NOT_IMPL;
  }
  ~ExtentWalk() {
    if (spec_ != nullptr) (void)bucket_->DeletePositionSpec(spec_);  // nothing to report then
  }
  ExtentWalk(const ExtentWalk&) = delete;
  ExtentWalk& operator=(const ExtentWalk&) = delete;

  // 0 with the cursor, or the error of making it.
  int Error() const { return cursor_ != nullptr ? 0 : error_; }
  int Seek(int offset, NxSeekMode mode, NxRef& ref) {
    return bucket_->SeekRd(cursor_, offset, mode, ref, nullptr, nullptr, 0, static_cast<NxSortOp>(0));
  }

 private:
  NxBucket* bucket_;
  NxPositionSpec* spec_ = nullptr;
  NxBucketCru* cursor_ = nullptr;
  int error_ = 0;
};

inline void Inform(NxExcept* except, const NxString& text, int code) {
  if (except == nullptr) return;
  NxInformation info;
  info.message = text;
  info.code = code;
  (void)except->Information(info);  // a note; its answer changes nothing
}

}  // namespace nx_extent

#endif  // NX_NXCORE_OBJLAYOUT_EXTENT_WALK_H_
