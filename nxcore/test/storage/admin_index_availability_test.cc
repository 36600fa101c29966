// Whether a member index of a class can be used, asked of the
// administration by class and index name: the class is looked up in the
// dictionary, the index among its index paths, and the bucket of the class
// that owns the index answers.
#include <string>

#include <gtest/gtest.h>

#include "inc/nxerror.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"

namespace nxtest {
namespace {

class IndexAvailability : public LocalBucketTest {
 protected:
  void SetUp() override {
    person_ = Class("Person", 123, NxCREATEABLE, {{"byName", ""}, {"stubbed", "stub"}});
    NxLocalBucket* bucket = Bucket(person_);
    ASSERT_NE(bucket, nullptr);
    Open(bucket, Path(person_, 1, "byName"), "byName", "");
    Open(bucket, Path(person_, 2, "stubbed", "stub"), "stubbed", "stub");
    // A class whose index path belongs to its base class Person.
    student_ = Class("Student", 124);
    Path(student_, 1, "byName")->owningClassHandle = person_->GetHandle();
    Class("Plain", 125);
    dict_.Add(new NxMetaNonPersClass(), "Transient", 300);
  }
  void Open(NxLocalBucket* bucket, NxIndexMP* path, const char* name, const char* service) {
    short id = path->logicalIndexId;
    ASSERT_EQ(bucket->OpenIndexTree(name, service, path, id, 1), 0) << name;
  }

  NxMetaPersClass* person_ = nullptr;
  NxMetaPersClass* student_ = nullptr;
};

TEST_F(IndexAvailability, TheBucketHoldingTheIndexAnswers) {
  const struct {
    const char* cls;
    const char* index;
    int rc;
  } cases[] = {
      {"Person", "byName", 0},
      {"Person", "stubbed", ERR_NX_INDEX_SERVICE_LOAD},
      {"Person", "unknown", ERR_NX_NO_INDEX},
      {"Student", "byName", 0},  // held by Person's bucket, not Student's
      {"Plain", "byName", ERR_NX_NO_INDEX},
      {"Transient", "byName", ERR_NX_ILLEGAL_PARAMETER},
      {"Nobody", "byName", ERR_NX_NO_CLASSDESC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_.admin.CheckIndexAvailability(NxString(c.cls), NxString(c.index)), c.rc)
        << c.cls << " " << c.index;
  }
}

TEST_F(IndexAvailability, WithoutADictionaryEveryIndexCounts) {
  NxClassDict* dictionary = base_.admin.GetDictionaryPtr();
  base_.admin.SetDictionaryPtr(nullptr);
  EXPECT_EQ(base_.admin.CheckIndexAvailability(NxString("Nobody"), NxString("unknown")), 0);
  base_.admin.SetDictionaryPtr(dictionary);
}

}  // namespace
}  // namespace nxtest
