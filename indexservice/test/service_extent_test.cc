// A class extent walked through positions on a real database: the data
// file and the index file under one file transaction manager with
// recovery, the surrogate index filled in committed storage transactions,
// then walked both ways and by entry number, again after a close and a
// reopen, and after a power loss that keeps nothing unsynced.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxosfiles.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "indexservice/test/lookup_fixture.h"
#include "storage/test/fault_file_table.h"

namespace service_test {
namespace {

constexpr u32 kObjects = 1000;

// One process's view of the database: files, session and the extent.
class Extent {
 public:
  explicit Extent(const std::string& directory) : world(directory), resource(&world.base) {
    // The storage transactions and the service's calls share the current
    // resource's context, as in the kernel; level 0 goes to the file.
    world.base.current = &resource;
  }
  ~Extent() {
    for (NxPositionSpec*& p : positions) {
      if (p != nullptr) (void)world.service->DeletePositionSpec(p);
    }
    world.Close();
    world.base.current = nullptr;
  }
  int Create() {
    int rc = world.CreateDataFile();
    if (rc >= 0) rc = world.OpenSession(1);
    if (rc >= 0) rc = world.EnableRecovery();  // over both files
    if (rc >= 0) rc = world.CreateSurrogateIndex(extent);
    return rc;
  }
  int Open() {
    int rc = world.OpenDataFile();  // the replay runs here
    if (rc >= 0) rc = world.OpenSession(0);
    if (rc < 0) return rc;
    auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxOBJID_T);
    path->flags &= static_cast<u8>(~NxIMP_NOT_UNIQUE);
    NxIndexOpenContext context;
    context.keyDescription = path.get();
    context.dataLength = 4;
    context.expectedSize = 11;
    world.paths.push_back(std::move(path));
    rc = world.service->OpenIndex(NxString("NxObjId"), &context, extent);
    if (rc >= 0) {
      extent->indexSpecId = NxINDEX_SURROGATE_SPEC_ID;
      world.specs.push_back(extent);
    }
    return rc;
  }
  // Objects first..last in one committed storage transaction.
  int Store(u32 first, u32 last, bool commit = true) {
    int rc = world.Begin();
    for (u32 n = first; rc >= 0 && n <= last; ++n) {
      Strings k({StoredOid(n)}), d({StoredClid(static_cast<u16>(100 + n % 7))});
      rc = world.service->InsertData(extent, k.get(), d.get());
    }
    if (rc < 0) {
      (void)world.Abort();  // the insert's failure is the answer
      return rc;
    }
    return commit ? world.Commit() : 0;
  }
  NxPositionSpec* Position() {
    NxPositionSpec* p = nullptr;
    EXPECT_EQ(world.service->CreatePositionSpec(&resource, 0, extent, p), 0);
    positions.push_back(p);
    return p;
  }
  // The object ids of a walk from one end to the other.
  std::vector<u32> Walk(int direction) {
    NxPositionSpec* p = Position();
    std::vector<u32> seen;
    SeekOut out;
    int rc = world.service->Seek(extent, p, 0, direction > 0 ? NxSTART : NxEND, out.key(), out.data(), 0);
    while (rc == 0) {
      seen.push_back(Oid(out.Key()));
      rc = world.service->Seek(extent, p, direction, NxCURRENT, out.key(), out.data(), 0);
    }
    EXPECT_EQ(rc, ERR_NX_RANGE);
    return seen;
  }
  // The object id of the entry at a number.
  u32 At(NxPositionSpec* p, int number) {
    SeekOut out;
    const int rc = world.service->Seek(extent, p, number, NxSTART, out.key(), out.data(), 0);
    return rc == 0 ? Oid(out.Key()) : 0;
  }
  static u32 Oid(const std::string& key) {
    NxObjId id;
    (void)LookupTypes().Load(NxOBJID_T, &id, key.data(), 1, 1);
    return id.L;
  }

  ServiceWorld world;
  TestResource resource;
  NxIndexSpec* extent = nullptr;
  std::vector<NxPositionSpec*> positions;
};

// Both walks, the count and a few entry numbers agree with the model.
void ExpectExtent(Extent& e, const std::set<u32>& model) {
  const std::vector<u32> expected(model.begin(), model.end());
  EXPECT_EQ(e.world.service->GetNum(e.extent), static_cast<int>(model.size()));
  EXPECT_EQ(e.Walk(1), expected);
  std::vector<u32> backwards = e.Walk(-1);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, expected);
  NxPositionSpec* p = e.Position();
  for (int number : {0, 900, 950, 10, 999, 500}) {
    if (number >= static_cast<int>(expected.size())) continue;
    EXPECT_EQ(e.At(p, number), expected[static_cast<size_t>(number)]) << number;
  }
}

class ServiceExtent : public ::testing::Test {
 protected:
  void SetUp() override {
    bksSetFileTable(&fault);
  }
  void TearDown() override { bksSetFileTable(nullptr); }

  ConfigScope config;
  NxTempDir dir;
  NxFaultFileTable fault;
};

TEST_F(ServiceExtent, AWalkSeesEveryCommittedObjectAcrossReopenAndPowerLoss) {
  std::set<u32> model;
  {
    Extent e(dir.path());
    ASSERT_EQ(e.Create(), 0);
    for (u32 first = 1; first <= kObjects; first += 100) {
      ASSERT_EQ(e.Store(first, first + 99), 0) << first;
      for (u32 n = first; n <= first + 99; ++n) model.insert(n);
    }
    ExpectExtent(e, model);
  }
  {
    Extent e(dir.path());
    ASSERT_EQ(e.Open(), 0);
    ExpectExtent(e, model);
    // One more committed batch, then one the power loss takes.
    ASSERT_EQ(e.Store(kObjects + 1, kObjects + 50), 0);
    for (u32 n = kObjects + 1; n <= kObjects + 50; ++n) model.insert(n);
    ASSERT_EQ(e.Store(kObjects + 51, kObjects + 80, false), 0);
    fault.Kill();  // nothing more reaches the disk
  }
  fault.PowerLossKeeping([](size_t) { return size_t{0}; });
  Extent e(dir.path());
  ASSERT_EQ(e.Open(), 0);
  ExpectExtent(e, model);
}

}  // namespace
}  // namespace service_test
