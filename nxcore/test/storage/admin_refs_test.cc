// References of the local administration: entering and removing them in
// the extents of a class and its bases, and the error scan of a data file
// on real files with one damaged record.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxziro.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxindexstream.h"
#include "inc/nxmember.h"
#include "inc/nxparamobj.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxuserlookup.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/storage/admin_open_fixture.h"

namespace {

using nxtest::Handle;

// ---- Extents of a class and its bases ------------------------------------

class AdminExtentsTest : public nxtest::LocalBucketTest {
 protected:
  // Each class's extent is an index of its own name in the memory service.
  AdminExtentsTest() { base_.admin.SetProperties(NxADM_DBPROPS_MERGE_IXFILES); }
  // The extents report what they refuse in the thread's error details.
  ~AdminExtentsTest() override { NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear(); }
  // cls derives from base; a skipped base carries inheritance flag bit 0.
  static void Derive(NxMetaPersClass* cls, NxMetaPersClass* base, u32 attr = 0) {
    // The base is named by both its handle and its type name, and attr travels with this one link.
    // The same base can therefore be skipped from one derived class and walked from another.
    auto* entry = new NxInherit();
    entry->SetHandle(base->GetHandle());
    entry->SetClassName(base->GetTypeName());
    entry->SetAttr(attr);
    // A fatal assertion in a helper returns from the helper only. After a failure here the calling
    // test still runs on with an incomplete class tree.
    ASSERT_EQ(cls->AppendInherit(entry), 0);
  }
  // The objects in the class's extent; 0 for a class without one.
  int Count(NxMetaPersClass* cls) {
    // Answered before Bucket is called, so a class flagged as having no extent is not asked for a
    // bucket. A 0 from here says nothing about stored entries.
    if ((cls->GetClassAttr() & NxNOALLSET) != 0) return 0;
    int error = 0;
    // The number of objects is the return value and a failure comes back through error, so the two
    // are checked apart.
    const int n = Bucket(cls)->GetNum(nullptr, &error, -2);
    EXPECT_EQ(error, 0);
    return n;
  }
  NxLocalAdmin& Admin() { return base_.admin; }
};

// Vehicle, Car and Cabrio form a chain, and the gap is made in the middle. A removal that stopped
// at the first extent without the entry would leave Vehicle's behind.
TEST_F(AdminExtentsTest, AnObjectOneBaseExtentLacksIsRemovedFromTheOthersWithAWarning) {
  NxMetaPersClass* vehicle = Class("Vehicle", 200);
  NxMetaPersClass* car = Class("Car", 210);
  NxMetaPersClass* cabrio = Class("Cabrio", 220);
  Derive(car, vehicle);
  Derive(cabrio, car);
  NxRef ref = Ref(cabrio, 5);
  ASSERT_EQ(Admin().StoreObjRef(nullptr, cabrio, ref, 0, nullptr), 0);
  // One entry in each of the three extents: 1 + 1 + 1.
  EXPECT_EQ(Count(vehicle) + Count(car) + Count(cabrio), 3);

  // Goes to Car's bucket directly, past the administration, so only this one extent loses the
  // entry.
  ASSERT_EQ(Bucket(car)->DeleteObjRef(nullptr, ref), 0);
  EXPECT_EQ(Admin().DeleteObjRef(nullptr, cabrio, ref, nullptr), WRN_NX_ALREADY_DELETED);
  EXPECT_EQ(Count(vehicle) + Count(car) + Count(cabrio), 0) << "the base past the gap too";
  // Now no extent holds the object, and the answer is still the warning, not an error: removing
  // twice is tolerated.
  EXPECT_EQ(Admin().DeleteObjRef(nullptr, cabrio, ref, nullptr), WRN_NX_ALREADY_DELETED);
}

// Both reaches Thing by two ways, through Left and through Right. Abstract has no extent, and
// Hidden has one but hangs on a link marked as skipped.
TEST_F(AdminExtentsTest, AWalkPassesClassesWithoutExtentAndSkippedBasesAndMeetsSharedBasesOnce) {
  NxMetaPersClass* thing = Class("Thing", 200);
  NxMetaPersClass* abstract = Class("Abstract", 205, NxCREATEABLE | NxNOALLSET);
  NxMetaPersClass* hidden = Class("Hidden", 207);
  NxMetaPersClass* left = Class("Left", 210);
  NxMetaPersClass* right = Class("Right", 211);
  NxMetaPersClass* both = Class("Both", 220, NxCREATEABLE | 0x40);
  Derive(left, thing);
  Derive(right, thing);
  Derive(left, abstract);
  // Bit 0 is set on this link only. Hidden keeps its own extent, so its expected count of 0 is a
  // real look into an empty extent.
  Derive(right, hidden, 1);
  Derive(both, left);
  Derive(both, right);
  NxRef ref = Ref(both, 8);
  ASSERT_EQ(Admin().StoreObjRef(nullptr, both, ref, 0, nullptr), 0)
      << "Thing is entered once although both bases derive from it";
  // The two zeros have different grounds: Abstract's is Count's early return for NxNOALLSET,
  // Hidden's shows that the walk passed it by. Thing's 1 shows that the second way to it added
  // nothing.
  const struct {
    NxMetaPersClass* cls;
    int count;
  } extents[] = {{thing, 1}, {abstract, 0}, {hidden, 0}, {left, 1}, {right, 1}, {both, 1}};
  for (const auto& e : extents) EXPECT_EQ(Count(e.cls), e.count) << e.cls->GetTypeName().StrGet();
  // The plain 0 matters here. A removal that visited Thing a second time would find the entry
  // already gone, which the test above shows to be answered with WRN_NX_ALREADY_DELETED.
  EXPECT_EQ(Admin().DeleteObjRef(nullptr, both, ref, nullptr), 0);
  for (const auto& e : extents) EXPECT_EQ(Count(e.cls), 0) << e.cls->GetTypeName().StrGet();
}

// The entry a walk makes once serves every extent of the walk and no other
// reference: each extent names each object by its own id and class.
TEST_F(AdminExtentsTest, EveryExtentOfAWalkNamesEachObjectByItsOwnIdAndClass) {
  // The three-level chain gives an object of Cabrio three extents and an object of Car two, so the
  // expected table below differs by the class of the object.
  NxMetaPersClass* vehicle = Class("Vehicle", 200);
  NxMetaPersClass* car = Class("Car", 210);
  NxMetaPersClass* cabrio = Class("Cabrio", 220);
  Derive(car, vehicle);
  Derive(cabrio, car);
  NxRef first = Ref(cabrio, 5);
  NxRef second = Ref(cabrio, 6);
  NxRef plain = Ref(car, 7);
  ASSERT_EQ(Admin().StoreObjRef(nullptr, cabrio, first, 0, nullptr), 0);
  ASSERT_EQ(Admin().StoreObjRef(nullptr, cabrio, second, 0, nullptr), 0);
  ASSERT_EQ(Admin().StoreObjRef(nullptr, car, plain, 0, nullptr), 0);
  // Bytes made for one reference and handed on with another are made
  // again for it.
  NxLocalBucket::ExtentBytes made;
  // The bytes are first made for object 8 of Car and then handed on with object 9 of Cabrio. If
  // they were used unchanged, Car's extent would name 8 twice and 9 not at all. The third call
  // passes them with the same reference as the second, as a walk does from one extent to the next.
  NxRef other = Ref(car, 8);
  NxRef another = Ref(cabrio, 9);
  ASSERT_EQ(Bucket(car)->StoreObjRef(nullptr, other, 0, &made), 0);
  ASSERT_EQ(Bucket(car)->StoreObjRef(nullptr, another, 0, &made), 0);
  ASSERT_EQ(Bucket(vehicle)->StoreObjRef(nullptr, another, 0, &made), 0);

  // The two objects stored through the buckets sit only where they were put: 8 in Car alone, 9 in
  // Car and Vehicle but not in Cabrio, though Cabrio is its own class.
  const struct {
    NxMetaPersClass* extent;
    const NxRef* ref;
    bool held;
  } cases[] = {
      {vehicle, &first, true},  {car, &first, true},   {cabrio, &first, true},
      {vehicle, &second, true}, {car, &second, true},  {cabrio, &second, true},
      {vehicle, &plain, true},  {car, &plain, true},   {cabrio, &plain, false},
      {vehicle, &other, false}, {car, &other, true},   {car, &another, true},
      {vehicle, &another, true}, {cabrio, &another, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extent->GetTypeName().StrGet()) + " " + std::to_string(c.ref->oid.L));
    NxRef found;
    // Only the object id is given. The class number and version compared below can therefore come
    // only from the extent's entry.
    found.oid = c.ref->oid;
    const int rc = Bucket(c.extent)->RefreshObjRef(nullptr, found);
    if (!c.held) {
      // The exact code is left open; what counts is that an extent without the object does not
      // answer 0.
      EXPECT_NE(rc, 0);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(found.oid.B, c.ref->oid.B);
    EXPECT_EQ(found.clid.classNumber, c.ref->clid.classNumber);
    EXPECT_EQ(found.clid.version, c.ref->clid.version);
  }
  // Vehicle holds 5, 6, 7 and 9. Car holds these and 8, which makes five, and Cabrio holds only 5
  // and 6. A duplicate entry would show here even if each look-up above succeeded.
  EXPECT_EQ(Count(vehicle), 4);
  EXPECT_EQ(Count(car), 5);
  EXPECT_EQ(Count(cabrio), 2);
}

// The administration is handed a reference without a class, so it cannot know which class's extent
// to ask. The extent of class 0 supplies the missing class.
TEST_F(AdminExtentsTest, ARefreshCompletesAReferenceFromTheExtentOfClassZero) {
  NxMetaPersClass* root = Class("Root", 0);
  NxMetaPersClass* person = Class("Person", 230);
  NxRef stored = Ref(person, 12);
  // Stored in class 0's bucket alone and not in Person's, so a refresh that succeeds must have
  // read it from there.
  ASSERT_EQ(Bucket(root)->StoreObjRef(nullptr, stored, 0), 0);
  const struct {
    const char* what;
    u32 low;
    int expected;
    bool classKnown;
  } cases[] = {
      {"a null id touches nothing", 0, 0, false},
      {"a stored object", 12, 0, true},
      {"an object no longer stored", 13, WRN_NX_UNLINKED_SURROGATE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NxRef ref;
    ref.oid.L = c.low;
    // Both halves are zero for the null case, which makes the whole id null and not just its low
    // part.
    ref.oid.H = c.low != 0 ? 1 : 0;
    EXPECT_EQ(Admin().RefreshObjRef(nullptr, ref, nullptr, 1), c.expected);
    // Equality is written as a negated !=. In the null and the unlinked case the class id must
    // still differ from Person's, so a refresh that fills in a class without finding the object is
    // noticed.
    EXPECT_EQ(!(ref.clid != person->GetDescId()), c.classKnown);
  }
}

// ---- Removing every index entry of a set of objects --------------------------

class AdminIndexEntriesTest : public AdminExtentsTest {
 protected:
  // Vehicle indexes its plates, Car (a Vehicle) its models.
  void SetUp() override {
    vehicle_ = Class("Vehicle", 200, NxCREATEABLE, {{"byPlate", ""}});
    car_ = Class("Car", 210, NxCREATEABLE, {{"byModel", ""}});
    // With this link an object of Car belongs to Vehicle's extent and index as well, which is what
    // the removal tests rely on.
    Derive(car_, vehicle_);
    Open(vehicle_, Path(vehicle_, 1, "byPlate"), "byPlate");
    Open(car_, Path(car_, 1, "byModel"), "byModel");
  }
  void Open(NxMetaPersClass* cls, NxIndexMP* path, const char* name) {
    short id = path->logicalIndexId;
    // A failure ends Open but not SetUp. Since it is fatal, googletest then leaves out the test
    // body, so no test works on a missing index.
    ASSERT_EQ(Bucket(cls)->OpenIndexTree(name, "", path, id, 1), 0) << name;
  }
  NxIndexSpec* Spec(NxMetaPersClass* cls) {
    // The look-up wants a place for the descriptor entry; only the returned index specification is
    // used.
    const NxBkIdxSpecEntry* entry = nullptr;
    return Bucket(cls)->GetIndexSpec(1, entry, 1);
  }
  // An object of the class in its extents and in every index of its
  // classes under the key.
  NxRef Stored(NxMetaPersClass* cls, u32 low, const std::string& key) {
    NxRef ref = Ref(cls, low);
    // Expectations instead of assertions, because a fatal assertion cannot be used in a function
    // that returns a value. This call fills the extents; the loop below fills the indexes.
    EXPECT_EQ(Admin().StoreObjRef(nullptr, cls, ref, 0, nullptr), 0);
    for (NxMetaPersClass* owner : {vehicle_, car_}) {
      // A Car goes into both indexes, a plain Vehicle only into its own.
      if (owner == car_ && cls != car_) continue;
      NxSimpleIndexDataStream keys(0, key.data(), static_cast<u32>(key.size()));
      // The length is asked for with the same type and format that Store then writes with, so the
      // buffer fits the written reference exactly.
      std::string data(types_->DiskLenGet(NxREF_T, nullptr, NX_FORMAT_RECORD, 1), '\0');
      (void)types_->Store(NxREF_T, data.data(), &ref, NX_FORMAT_RECORD, 1);
      NxSimpleIndexDataStream stored(0, data.data(), static_cast<u32>(data.size()));
      EXPECT_EQ(base_.admin.service.InsertData(Spec(owner), &keys, &stored), 0);
    }
    return ref;
  }
  bool Indexed(NxMetaPersClass* owner, const std::string& key, const NxRef& ref) {
    NxSimpleIndexDataStream keys(0, key.data(), static_cast<u32>(key.size()));
    // Searches for the key together with the reference, so another object under the same key would
    // not count as a hit.
    return base_.admin.service.SearchData(Spec(owner), &keys, ref) == 0;
  }

  NxMetaPersClass* vehicle_ = nullptr;
  NxMetaPersClass* car_ = nullptr;
};

// Two Cars and one plain Vehicle are stored, and one of each class is listed. The unlisted Car
// shares both indexes and both extents with the listed one, so a removal that cleared by class
// instead of by object would be seen.
TEST_F(AdminIndexEntriesTest, TheListedObjectsLeaveEveryIndexAndExtentOfTheirClassesAndNoOtherDoes) {
  const NxRef first = Stored(car_, 5, "A1");
  const NxRef kept = Stored(car_, 6, "B2");
  const NxRef truck = Stored(vehicle_, 7, "C3");
  nxtest::MemoryDataContainer listed(nullptr);
  ASSERT_EQ(listed.AddData(first, nullptr), 0);
  ASSERT_EQ(listed.AddData(truck, nullptr), 0);

  ASSERT_EQ(Admin().DeleteAllIndexEntries(nullptr, &listed), 0);
  EXPECT_FALSE(Indexed(vehicle_, "A1", first));
  EXPECT_FALSE(Indexed(car_, "A1", first));
  EXPECT_FALSE(Indexed(vehicle_, "C3", truck));
  EXPECT_TRUE(Indexed(vehicle_, "B2", kept));
  EXPECT_TRUE(Indexed(car_, "B2", kept));
  // Vehicle's extent held 5, 6 and 7 and loses 5 and 7. Car's held 5 and 6 and loses 5. Object 6
  // remains in both.
  EXPECT_EQ(Count(vehicle_), 1);
  EXPECT_EQ(Count(car_), 1);

  // Nothing left to remove: the same list again changes nothing.
  EXPECT_EQ(Admin().DeleteAllIndexEntries(nullptr, &listed), 0);
  EXPECT_TRUE(Indexed(car_, "B2", kept));
  EXPECT_EQ(Count(vehicle_), 1);
}

// An empty container is a valid request with nothing to do, while a null pointer is a wrong call.
// Neither may touch the stored object.
TEST_F(AdminIndexEntriesTest, AnEmptyListRemovesNothingAndNoListIsRefused) {
  const NxRef kept = Stored(car_, 6, "B2");
  nxtest::MemoryDataContainer none(nullptr);
  EXPECT_EQ(Admin().DeleteAllIndexEntries(nullptr, &none), 0);
  EXPECT_EQ(Admin().DeleteAllIndexEntries(nullptr, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_TRUE(Indexed(car_, "B2", kept));
  EXPECT_EQ(Count(car_), 1);
}

TEST_F(AdminIndexEntriesTest, TheKeyContainerComesFromTheSurrogateIndexOfClassZero) {
  // Starts as null so that the failing call can be seen to leave it alone.
  NxIndexDataStreamContainer* container = nullptr;
  EXPECT_EQ(Admin().MakeDataContainer(container), ERR_NX_BUCKET_NOT_FOUND) << "no bucket of class 0 open";
  EXPECT_EQ(container, nullptr);
  NxMetaPersClass* root = Class("Root", 0);
  // The bucket of class 0 has to be there before the next call, which takes the container from its
  // surrogate index.
  ASSERT_NE(Bucket(root), nullptr);
  ASSERT_EQ(Admin().MakeDataContainer(container), 0);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->GetNumData(), 0u);
  // The container belongs to the caller once it is handed out.
  delete container;
}

// ---- The error scan -------------------------------------------------------------

// Lists the references a scan hands it.
class ListedRefs : public NxIndexDataStreamContainer {
 public:
  int AddData(const NxRef& ref, NxIndexDataStream*) override {
    // Keeps the record id, which is what the data file gave out when the records were made, so a
    // test can compare the two lists directly.
    ids.push_back(ref.oid.B);
    return 0;
  }
  std::vector<u32> ids;
};

// Answers a scan's progress and stops it from a percentage on.
class ScanProgress : public NxLocalExcept {
 public:
  explicit ScanProgress(NxBase* base) : NxLocalExcept(base) {}
  int ActionPending(short progress) override {
    // Noted before the decision, so the report that stops a scan is in the list too.
    seen.push_back(progress);
    // A value other than 0 asks the scan to stop.
    return progress >= stopAt ? 1 : 0;
  }
  // Above 100, the last percentage a scan reports, so by default no report stops it. With 0 the
  // first one does.
  short stopAt = 1000;
  std::vector<short> seen;
};

// The records are written and the file closed, then the file is changed on disk, then it is opened
// again. Damage depends on this order: it rewrites the whole file and needs the committed records
// in it.
class AdminScanTest : public nxtest::OpenDbTest {
 protected:
  // The records made, the marked one damaged, and the database opened with
  // `progress` told of its scans.
  std::unique_ptr<Handle> OpenDamaged(std::unique_ptr<ScanProgress>& progress) {
    std::vector<u32> ids;
    MakeRecords(ids);
    Damage();
    std::unique_ptr<Handle> h = NewHandle();
    // Not fatal, since the function returns a value. The tests check HasFailure right after the
    // call before they use the handle.
    EXPECT_EQ(h->Open(&dict_, 0), 0);
    progress = std::make_unique<ScanProgress>(&h->db);
    // Set only after the open, and passed as a plain pointer while the caller keeps ownership. The
    // tests take it out again before they close the database.
    h->db.SetExcept(progress.get());
    return h;
  }
  // Three records in one committed storage transaction; the second one
  // carries a text found nowhere else in the file.
  void MakeRecords(std::vector<u32>& ids) {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Create(&dict_), 0);
    ZIRO* file = h->admin->GetRootBlock()->GetDataFile();
    // The storage layer's own part comes first in each record and the text starts behind it. For
    // the 12 characters of "first record" the record is header + 12 bytes long.
    const u32 header = h->admin->GetInternalRecordPayloadOffset();
    ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
    for (const char* text : {"first record", kDamaged, "third record"}) {
      MemFile record;
      const std::string bytes(text);
      record.SizeSet(static_cast<int>(header + bytes.size()));
      std::memcpy(record.GetPtr(static_cast<int>(header)), bytes.data(), bytes.size());
      u32 id = 0;
      file->BeginSync();
      // The id comes back through the argument; its position in ids is the record's position in
      // the loop, so ids[1] is the one to be damaged.
      ASSERT_GE(file->New(&h->resource, id, static_cast<u32>(header + bytes.size()), &record), 0);
      file->EndSync();
      ids.push_back(id);
    }
    // Commit and close come before any change on disk, so that Damage finds the text in the file.
    ASSERT_GE(h->manager.Commit(&h->resource, 0, 1), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  // Flips one byte of the marked record's data in the file on disk.
  void Damage() {
    const std::string path = physical_ + "/objects.dat";
    std::string bytes = ReadWholeFile(path);
    const size_t at = bytes.find(kDamaged);
    ASSERT_NE(at, std::string::npos);
    // The text must occur once only. With a second copy the flipped byte might lie outside the
    // record that the tests expect to be reported.
    ASSERT_EQ(bytes.find(kDamaged, at + 1), std::string::npos);
    // Offset 3 is the blank after "the", and 0x20 ^ 0x5A is 0x7A, the letter z. The length stays
    // the same and only the content no longer fits its checksum.
    bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ 0x5A);
    WriteWholeFile(path, bytes);
  }

  static constexpr const char* kDamaged = "the record to damage";
};

TEST_F(AdminScanTest, AScanListsExactlyTheDamagedRecord) {
  std::vector<u32> ids;
  MakeRecords(ids);
  {
    // The scope ends this handle before Damage rewrites the file, so the second scan reads through
    // a newly opened one.
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Open(&dict_, 0), 0);
    ListedRefs clean;
    EXPECT_EQ(h->admin->ScanForErrors(&clean, nullptr), 0);
    EXPECT_TRUE(clean.ids.empty());
    ASSERT_EQ(h->admin->Close(), 0);
  }
  Damage();
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  ListedRefs bad;
  // The scan itself succeeds with 0 although it finds damage. What it found is told by the
  // container alone.
  EXPECT_EQ(h->admin->ScanForErrors(&bad, nullptr), 0);
  EXPECT_EQ(bad.ids, std::vector<u32>{ids[1]});
  // Without a container there is nowhere to list anything, so the call is refused.
  EXPECT_EQ(h->admin->ScanForErrors(nullptr, nullptr), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(h->admin->Close(), 0);
}

// ---- Keys of listed objects ---------------------------------------------------

// A memory service whose key look-up tells what it was handed.
class KeyFindingService : public nxtest::MemoryIndexService {
 public:
  int FindKeys(NxIndexDataStreamContainer& container) override {
    // Remembers the address, so the test can tell that the very container it passed arrived, and
    // that refused calls do not reach the service.
    handed = &container;
    return answer;
  }
  NxIndexDataStreamContainer* handed = nullptr;
  int answer = 0;
};

TEST(AdminFindKeys, TheServiceOfTheContainersIndexFillsIt) {
  NxLocalAdmin admin;
  KeyFindingService service;
  // The way to the service leads from the container to its index specification and from there to
  // the service. The three containers below break it at the first step, at the second, and not at
  // all.
  NxIndexSpec withService(&service, 0);
  NxIndexSpec withoutService(nullptr, 0);
  nxtest::MemoryDataContainer noIndex(nullptr);
  nxtest::MemoryDataContainer noService(&withoutService);
  nxtest::MemoryDataContainer listed(&withService);
  EXPECT_EQ(admin.FindKeys(nullptr), 0) << "nothing to look up";
  EXPECT_EQ(admin.FindKeys(&noIndex), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(admin.FindKeys(&noService), ERR_NX_INTERNAL_ERROR);
  // Checked before the good call: both refusals were decided without asking the service.
  EXPECT_EQ(service.handed, nullptr);
  service.answer = ERR_NX_CHECKSUM_ERROR;  // a damaged index is the caller's to count
  EXPECT_EQ(admin.FindKeys(&listed), ERR_NX_CHECKSUM_ERROR);
  EXPECT_EQ(service.handed, &listed);
}

// ---- Size information of the database files ------------------------------------

using AdminFileInfoTest = nxtest::OpenDbTest;

TEST_F(AdminFileInfoTest, EachRecordGetsTheFieldsOfItsRevisionFromTheDataFile) {
  MakeDatabase();
  std::unique_ptr<Handle> h = NewHandle();
  NxFileInfo current(4);
  EXPECT_EQ(h->db.DatabaseFileInfo(&current, nullptr), ERR_NX_NOT_OPENED) << "no data file yet";
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  u32 clusterSize = 0;
  u16 recordHeader = 0;
  // These values come from the administration itself and serve as the yardstick for the cluster
  // size in each record below.
  h->admin->GetDiskParms(clusterSize, recordHeader);

  NxFileInfo index(4);
  ASSERT_EQ(h->db.DatabaseFileInfo(&current, &index), 0);
  EXPECT_EQ(current.clusterSize, clusterSize);
  EXPECT_GT(current.totalClusters, 0u);
  EXPECT_GT(current.usedClusters, 0u);
  EXPECT_LE(current.usedClusters, current.totalClusters);
  EXPECT_EQ(current.fileSize.GetU8b(), std::filesystem::file_size(physical_ + "/objects.dat"));
  EXPECT_NE(current.storageHeaderVersion, 0u);
  EXPECT_NE(current.modificationStamp, NxDateTime(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(current.IsEncrypted(), 0);

  // An older record is never written past its own fields.
  NxFileInfo oldest(0);
  ASSERT_EQ(h->admin->DatabaseFileInfo(&oldest, nullptr), 0);
  EXPECT_EQ(oldest.clusterSize, clusterSize);
  EXPECT_EQ(oldest.totalClusters, current.totalClusters);
  EXPECT_EQ(oldest.storageHeaderVersion, 0u);
  EXPECT_EQ(oldest.modificationStamp, NxDateTime(0, 0, 0, 0, 0, 0));

  // The derived record gets the plain file fields and the root block's fields from one call.
  NxFileInfoRootBlock root(4);
  ASSERT_EQ(h->admin->DatabaseFileInfo(&root, nullptr), 0);
  EXPECT_EQ(root.clusterSize, clusterSize) << "the block file's part too";
  EXPECT_EQ(root.databaseVersion, h->admin->GetRootBlock()->version);
  EXPECT_STREQ(root.dictionaryName.StrGet(), "dict");
  EXPECT_EQ(root.typeManagerVersion, h->admin->GetTypeMgrVersion());
  EXPECT_EQ(root.IsDictionary(), 0);

  NxFileInfoExtended counted(4);
  ASSERT_EQ(h->admin->DatabaseFileInfo(&counted, nullptr), 0);
  EXPECT_GT(counted.records, 0u) << "the root block and the internal records";
  EXPECT_EQ(counted.clusterSize, clusterSize);
  ASSERT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminFileInfoTest, ARecordItsRevisionCannotHoldIsRefused) {
  MakeDatabase();
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  struct Case {
    const char* what;
    std::unique_ptr<NxFileInfo> data;
    std::unique_ptr<NxFileInfo> index;
    int expected;
  };
  // The first three differ in their reason: a record type whose revision is too low, twice, and a
  // record type asked for the wrong file. Asking for nothing is allowed and answers 0.
  Case cases[] = {
      {"counts before revision 4", std::make_unique<NxFileInfoExtended>(3), nullptr,
       ERR_NX_ILLEGAL_PARAMETER},
      {"a kind record before revision 4", std::make_unique<NxFileInfoY>(3), nullptr,
       ERR_NX_ILLEGAL_PARAMETER},
      {"a root block of the index file", nullptr, std::make_unique<NxFileInfoRootBlock>(4),
       ERR_NX_ILLEGAL_PARAMETER},
      {"nothing asked", nullptr, nullptr, 0},
  };
  for (Case& c : cases) {
    EXPECT_EQ(h->db.DatabaseFileInfo(c.data.get(), c.index.get()), c.expected) << c.what;
    // The index case has no data record to look at. For the others a cluster size of 0 shows that
    // the refusal came before the first field was filled.
    if (c.data != nullptr) {
      EXPECT_EQ(c.data->clusterSize, 0u) << c.what << ": nothing written";
    }
  }
  ASSERT_EQ(h->admin->Close(), 0);
  // Closed first, then taken out of the database, which leaves the database object without an
  // administration to ask.
  h->db.SetAdmin(nullptr);
  NxFileInfo data(4);
  EXPECT_EQ(h->db.DatabaseFileInfo(&data, nullptr), ERR_NX_NOT_OPENED) << "no administration";
}

}  // namespace

namespace {

// ---- The repair resource ----------------------------------------------------

// An administration whose login the test sets.
class RepairAdmin : public NxLocalAdmin {
 public:
  explicit RepairAdmin(NxBase* base) : NxLocalAdmin(base, NxOPEN_RW) {}
  void LoggedInAs(const char* name, short number) {
    // Without this flag the administration counts as running without authorization, which is the
    // first case below. The user data alone would not switch the check on.
    flags_ |= NxADMIN_AUTHORIZATION_ENABLED;
    SetCurrentUserData(NxString(name), number);
  }
};

TEST(AdminRepairResource, OnlyTheAdministratorAndTheAdministratorGroupMayRepair) {
  int groupResult = 0;
  bool groupExists = true;
  // The look-up is replaced for the whole process and refers to the two local variables above, so
  // the previous one has to be put back before the test ends.
  NxUserLookup previous = NxSetUserLookup(
      [&](NxBase*, NxUserKind kind, const NxString& login, std::vector<NxUserEntry>& found) {
        if (groupResult < 0) return groupResult;
        // Another kind or another name answers 0 with an empty list. Not found is thus different
        // from a failed search, which returns a negative code.
        if (kind != NxUSER_KIND_GROUP || !groupExists || !(login == NxString("NIXOADMGROUP"))) {
          return 0;
        }
        NxUserEntry group;
        group.loginName = login;
        group.members.push_back({7, NxString("anna")});
        group.members.push_back({9, NxString("carl")});
        found.push_back(std::move(group));
        return 0;
      });
  const struct {
    const char* what;
    const char* user;  // null: no authorization
    short number;
    // The administrator's case sets a failing search and still expects 0, so his permission must
    // not depend on the group. The same failure for anna is passed on as it is, not turned into a
    // refusal.
    int groupResult;
    bool groupExists;
    // Name and number must belong to the same member: anna with 9 is refused, although 9 is carl's
    // number in the same group.
    int expected;
  } cases[] = {
      {"no authorization", nullptr, 0, 0, true, 0},
      {"the administrator", "NIXOADM", 3, ERR_NX_MEMORY, true, 0},
      {"a member of the group", "anna", 7, 0, true, 0},
      {"a member's name with another number", "anna", 9, 0, true, ERR_NX_NO_PERMISSION},
      {"another user", "bob", 8, 0, true, ERR_NX_NO_PERMISSION},
      {"no administrator group", "anna", 7, 0, false, ERR_NX_NO_PERMISSION},
      {"a failing group search", "anna", 7, ERR_NX_MEMORY, true, ERR_NX_MEMORY},
      {"nobody logged in", "", 0, 0, true, ERR_NX_NOT_LOGGED_IN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nxtest::FakeDb db("/nowhere/repair");
    RepairAdmin admin(&db);
    if (c.user != nullptr) admin.LoggedInAs(c.user, c.number);
    groupResult = c.groupResult;
    groupExists = c.groupExists;
    NxTransactionResource* resource = nullptr;
    EXPECT_EQ(admin.MakeRepairResource(resource, &db, nullptr), c.expected);
    // A resource is handed out exactly when the answer is 0; a refused caller gets none.
    EXPECT_EQ(resource != nullptr, c.expected == 0);
    if (resource != nullptr) {
      EXPECT_NE(resource->GetMarks() & NxTR_MARK_REPAIR, 0u);
      // The caller owns the resource.
      delete resource;
    }
  }
  (void)NxSetUserLookup(previous);
}

}  // namespace

TEST_F(AdminScanTest, AScanReportsRisingProgressEndsAtAHundredAndStopsWhenAsked) {
  std::unique_ptr<ScanProgress> scans;
  std::unique_ptr<Handle> h = OpenDamaged(scans);
  ASSERT_FALSE(HasFailure());
  ScanProgress& progress = *scans;
  ListedRefs bad;
  EXPECT_EQ(h->admin->ScanForErrors(&bad, nullptr), 0);
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_EQ(progress.seen.back(), 100);
  // Equal neighbours are allowed: several steps of a small file may fall on the same percentage.
  for (size_t i = 1; i < progress.seen.size(); ++i) {
    EXPECT_LE(progress.seen[i - 1], progress.seen[i]);
  }

  // Stopped at its first report, before the damaged record was reached.
  progress.seen.clear();
  // The first report already meets this limit, so exactly one is seen.
  progress.stopAt = 0;
  ListedRefs stopped;
  EXPECT_EQ(h->admin->ScanForErrors(&stopped, nullptr), ERR_NX_BREAK);
  EXPECT_EQ(progress.seen.size(), 1u);
  EXPECT_TRUE(stopped.ids.empty());
  // The handler is taken out while it still exists, so closing the database cannot call it.
  h->db.SetExcept(nullptr);
  EXPECT_EQ(h->admin->Close(), 0);
}

TEST_F(AdminScanTest, AFileWithoutChecksumsIsNotScanned) {
  // Set before OpenDamaged, so it holds both while the file is made and while it is opened for the
  // scan.
  config_.SetSection("debug", "disableBlkChecksums", "1");
  std::unique_ptr<ScanProgress> scans;
  std::unique_ptr<Handle> h = OpenDamaged(scans);
  ASSERT_FALSE(HasFailure());
  ScanProgress& progress = *scans;
  ListedRefs bad;
  // The record is damaged here as well, yet the answer is 0 with an empty list. Without checksums
  // that result does not mean the file is sound.
  EXPECT_EQ(h->admin->ScanForErrors(&bad, nullptr), 0);
  EXPECT_TRUE(bad.ids.empty());
  EXPECT_TRUE(progress.seen.empty()) << "no record was read";
  h->db.SetExcept(nullptr);
  EXPECT_EQ(h->admin->Close(), 0);
}

// The repair's raw record calls reach the data file through the switch.
TEST_F(AdminScanTest, RepairCallsReadRewriteAndDeleteRecordsOfTheDataFile) {
  std::vector<u32> ids;
  MakeRecords(ids);
  auto text = [](Handle& h, u32 id) {
    MemFile record;
    u32 length = 0;
    const int rc = h.admin->RecordRead(&h.resource, id, length, &record, nullptr);
    // A failed read becomes a text such as "<-5>", so it can be compared like any other content
    // and does not equal one of the record texts.
    if (rc < 0) return std::string("<") + std::to_string(rc) + ">";
    const u32 header = h.admin->GetInternalRecordPayloadOffset();
    return std::string(reinterpret_cast<const char*>(record.GetPtr(static_cast<int>(header))),
                       length - header);
  };
  {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Open(&dict_, 0), 0);
    EXPECT_EQ(text(*h, ids[0]), "first record");
    const std::string repaired = "first record, repaired";
    const u32 header = h->admin->GetInternalRecordPayloadOffset();
    MemFile record;
    // The new text has 22 characters where the old one had 12, so the rewrite also has to make the
    // record longer.
    record.SizeSet(static_cast<int>(header + repaired.size()));
    std::memcpy(record.GetPtr(static_cast<int>(header)), repaired.data(), repaired.size());
    // An empty reference is enough here: the repair calls find the record by its id.
    const NxRef ref;
    ASSERT_GE(h->manager.Begin(&h->resource, 0, 1), 0);
    EXPECT_EQ(h->admin->RepairUpdate(&h->resource, ids[0], ref,
                                     static_cast<u32>(header + repaired.size()), &record, nullptr),
              0);
    EXPECT_EQ(h->admin->RepairDelete(&h->resource, ids[2], ref, nullptr), 0);
    // An update without content is refused inside the open transaction. The commit still succeeds,
    // and the second record is read back unchanged below.
    EXPECT_EQ(h->admin->RepairUpdate(&h->resource, ids[1], ref, 0, nullptr, nullptr),
              ERR_NX_ILLEGAL_PARAMETER);
    ASSERT_GE(h->manager.Commit(&h->resource, 0, 1), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }
  // A new handle on the closed file, so the texts come from what was committed and not from the
  // first handle's state.
  std::unique_ptr<Handle> h = NewHandle();
  ASSERT_EQ(h->Open(&dict_, 0), 0);
  EXPECT_EQ(text(*h, ids[0]), "first record, repaired");
  EXPECT_EQ(text(*h, ids[1]), kDamaged);
  // Whether the read fails or yields something else is left open; only the old text must be gone.
  EXPECT_NE(text(*h, ids[2]), "third record");
  EXPECT_EQ(h->admin->Close(), 0);

  // Without an open data file there is nothing to reach.
  nxtest::FakeDb closed(dir_.File("none"));
  // This administration was constructed but not opened, so each of the three calls has to notice
  // the missing data file before it uses the null resource.
  NxLocalAdmin admin(&closed, NxOPEN_RW);
  MemFile record;
  u32 length = 0;
  const NxRef ref;
  EXPECT_EQ(admin.RecordRead(nullptr, 1, length, &record, nullptr), ERR_NX_NOT_OPENED);
  EXPECT_EQ(admin.RepairUpdate(nullptr, 1, ref, 0, &record, nullptr), ERR_NX_NOT_OPENED);
  EXPECT_EQ(admin.RepairDelete(nullptr, 1, ref, nullptr), ERR_NX_NOT_OPENED);
}
