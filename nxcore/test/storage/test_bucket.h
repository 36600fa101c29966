// A bucket that counts its closes and its destruction, for the tests of
// what registries and managers do with the buckets they own.
#ifndef NX_NXCORE_TEST_STORAGE_TEST_BUCKET_H_
#define NX_NXCORE_TEST_STORAGE_TEST_BUCKET_H_

#include <functional>

#include "nxcore/inc/nxlocalbucket.h"

namespace nxtest {

class TestBucket : public NxLocalBucket {
 public:
  // destroyed (borrowed, may be null) is counted up by the destructor;
  // every close answers closeResult.
  explicit TestBucket(int* destroyed = nullptr, int closeResult = 0)
      : NxLocalBucket(nullptr, nullptr), destroyed_(destroyed), closeResult_(closeResult) {}
  ~TestBucket() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  int Close() override {
    ++closes;
    if (atClose) atClose();
    return closeResult_;
  }
  int closes = 0;
  std::function<void()> atClose;  // run by each close

 private:
  int* destroyed_;
  int closeResult_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_TEST_BUCKET_H_
