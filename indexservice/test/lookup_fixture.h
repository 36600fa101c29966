// The world of the look-up and position tests: a service over a new index
// file with an integer member index whose data are stored references and
// the surrogate index, helpers for stored values, searches by member
// values, positions that free themselves and seek output buffers.
#ifndef NX_INDEXSERVICE_TEST_LOOKUP_FIXTURE_H_
#define NX_INDEXSERVICE_TEST_LOOKUP_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxconst.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxposition.h"
#include "inc/nxsearch.h"
#include "inc/nxtypmgr.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {

NxTypeMgr& LookupTypes();
// The reference of object n (class 100 unless given).
NxRef Ref(u32 n, u16 classNumber = 100);
std::string StoredRef(const NxRef& ref);
std::string StoredOid(u32 n);
std::string StoredClid(u16 classNumber);
// The object an entry's stored reference names (its object id's low word).
u32 RefNumber(const NxRef& ref);

// A search by member values: one value of the type, the operator, the
// values read in memory form.
class ValueSearch {
 public:
  ValueSearch(char type, const void* value, u16 op);
  const NxIndexSearchSpec* get() const { return &spec_; }
  NxIndexSearchSpec* operator->() { return &spec_; }

 private:
  NxSrchSpec value_;
  NxIndexSearchSpec spec_;
};

// A cursor the index service does not know.
class ForeignCursor : public NxBucketCru {
 public:
  ForeignCursor() : NxBucketCru(nullptr) {}
  int IsFilter() const override { return 0; }
};

// Output buffers of a seek, at full length before every call.
class SeekOut {
 public:
  SeekOut();
  NxIndexDataStream* key();
  NxIndexDataStream* data();
  std::string Key() const;
  std::string Data() const;

 private:
  char keyBytes_[255];
  char dataBytes_[255];
  NxSimpleIndexDataStream key_;
  NxSimpleIndexDataStream data_;
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Entries key n -> Ref(n) for each n.
  void Fill(const std::vector<i32>& keys);
  int Insert(i32 key, u32 object);
  // A new position on the member index (index number 1) or the surrogate
  // index (0); the test deletes it through Delete.
  NxPositionSpec* NewPosition(NxIndexSpec* spec, short indexNumber = 1);
  void Delete(NxPositionSpec*& position);
  NxLocalBucketCru* Local(NxPositionSpec* position) { return position->cast2NxLocalBucketCru(); }
  int Seek(NxPositionSpec* position, int count, NxSeekMode mode, SeekOut& out, NxIndexSpec* spec = nullptr);
  // The integer key of a seek's output.
  static i32 KeyOf(const std::string& key);

  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world{dir.path()};
  NxIndexSpec* member = nullptr;
  NxIndexSpec* surrogate = nullptr;
  std::vector<NxPositionSpec*> positions_;

  void TearDown() override;
};

}  // namespace service_test

#endif  // NX_INDEXSERVICE_TEST_LOOKUP_FIXTURE_H_
