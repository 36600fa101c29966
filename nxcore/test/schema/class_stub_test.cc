// The class directory stub: its stored bytes, its growth, and loads of
// intact and damaged records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/schema/table_descs.h"

namespace {

// Checks how the application table of an NxClassDict writes its stub, a record listing the object
// id of each class version, and how it reads it back. MemoryAdmin stands in for storage and keeps
// records as byte vectors, so tests can compare the bytes with a hand-built record or damage them
// before a load. The fixture fills dict_, stores its stub, and loads it into other_ through the
// same admin. Tests that need class descriptions install StoredDescsReader first, because a loaded
// stub holds handles without descriptions.
constexpr u16 kHeader = 14;

// Internal records in memory.
class MemoryAdmin : public NxLocalAdmin {
 public:
  MemoryAdmin() { SetInternalRecordPayloadOffset(kHeader); }
  int LoadInternalRecord(MemFile* record, u16 slot) override {
    ++loads;
    // Indexing the map creates an empty vector for an unknown slot, so loading a record that was
    // not stored succeeds with size 0.
    const std::vector<u8>& bytes = records[slot];
    if (record->SizeSet(static_cast<int>(bytes.size())) < 0) return ERR_NX_MEMORY;
    if (!bytes.empty()) std::memcpy(record->GetPtr(0), bytes.data(), bytes.size());
    return 0;
  }
  int StoreInternalRecord(MemFile* record, u16 slot) override {
    // The bytes are kept even when storeResult reports a failure.
    records[slot].assign(record->GetPtr(0), record->GetPtr(0) + record->SizeGet());
    return storeResult;
  }
  int OpenBucket(NxMetaPersClass*, u16) override { return 0; }

  std::map<u16, std::vector<u8>> records;
  int loads = 0;
  int storeResult = 0;
};

NxObjId Oid(u32 b, u32 l) {
  NxObjId id;
  id.B = b;
  id.L = l;
  id.H = 0;
  return id;
}

void PutLE(std::vector<u8>& out, u32 v, int bytes) {
  // Low byte first: 100 in 4 bytes becomes 64 00 00 00 in hex.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// The stored form of one stub entry, written out by hand.
void Entry(std::vector<u8>& out, u16 number, u16 version, u32 b, u32 l, const char* name) {
  PutLE(out, number, 2);
  PutLE(out, version, 2);
  PutLE(out, b, 4);
  PutLE(out, l, 4);
  PutLE(out, 0, 2);  // H
  const NxString s(name);
  const u32 n = static_cast<u32>(std::strlen(name));
  // The length counts the name plus 4 frame bytes: code set, language and the closing 00 FF.
  // "Alpha" gives 9, and its whole entry takes 14 + 2 + 9 = 25 bytes.
  PutLE(out, 4 + n, 2);
  // Both bytes come from a fresh NxString, so the expected record follows the defaults of that
  // class.
  out.push_back(s.GetCodeSet());
  out.push_back(s.GetLanguage());
  for (u32 i = 0; i < n; ++i) out.push_back(static_cast<u8>(name[i]));
  out.push_back(0x00);
  out.push_back(0xFF);
}

class StubTest : public ::testing::Test {
 protected:
  StubTest() {
    dict_.SetAdmin(&admin_);
    other_.SetAdmin(&admin_);
  }
  ~StubTest() override {
    // Detaches the admin before the destructors of the dictionaries run.
    dict_.SetAdmin(nullptr);
    other_.SetAdmin(nullptr);
  }
  void Register(NxClassDict& dict, u16 number, u16 version, u32 b, u32 l, const char* name) {
    auto* h = new NxMetaTypeHandle(Oid(b, l), NxClassId(number, version));
    h->SetDictionary(&dict);
    NxString* entryName = nullptr;
    ASSERT_EQ(0, dict.GetApplicationTable()->RegisterHandle(h, entryName));
    // The name belongs to the class entry, not to one version. Version 1 of class 100 is
    // registered with "" and leaves it empty, then version 2 fills in "Alpha"; a name already
    // there is kept.
    if (entryName->IsEmpty()) *entryName = name;
  }
  // Three classes with 2, 1 and 1 versions, and a temporary one.
  void Fill() {
    Register(dict_, 100, 1, 11, 1, "");
    Register(dict_, 100, 2, 12, 2, "Alpha");
    Register(dict_, 101, 0, 13, 3, "Beta");
    Register(dict_, 102, 0, 14, 4, "Gamma");
    auto* temporary = descs_.Make("Temp", 65300);
    ASSERT_EQ(0, dict_.GetApplicationTable()->Append(temporary, nullptr, 0, 1));
    // The temporary class is not counted. The total affects the stored size: with 3 the expected
    // body is 192 bytes, of which 98 are used.
    dict_.SetNumTotalClasses(3);
  }
  std::vector<u8> Golden() {
    std::vector<u8> body;
    // The count is of versions, not classes: 4 entries for 3 classes. Within a class the newest
    // version comes first.
    PutLE(body, 4, 4);
    Entry(body, 100, 2, 12, 2, "Alpha");
    Entry(body, 100, 1, 11, 1, "");
    Entry(body, 101, 0, 13, 3, "Beta");
    Entry(body, 102, 0, 14, 4, "Gamma");
    // Pads the 98 used bytes with 0x30 up to 192; with the header the record has 206 bytes.
    body.resize(48 * 4, 0x30);
    std::vector<u8> record(kHeader, 0);
    record.insert(record.end(), body.begin(), body.end());
    return record;
  }
  std::vector<u8>& Stub() { return admin_.records[3]; }

  MemoryAdmin admin_;
  NxClassDict dict_;
  NxClassDict other_;
  nxtest::TableDescs descs_;
};

TEST_F(StubTest, StoredBytesListEveryVersionWithNamesOnTheNewest) {
  Fill();
  ASSERT_EQ(0, dict_.GetApplicationTable()->StoreStub(&dict_));
  EXPECT_EQ(Golden(), Stub());
}

TEST_F(StubTest, TheBodyKeepsItsLengthAndGrowsForMoreEntries) {
  Fill();
  Stub().assign(kHeader + 300, 0x41);  // an earlier, longer stub
  ASSERT_EQ(0, dict_.GetApplicationTable()->StoreStub(&dict_));
  ASSERT_EQ(kHeader + 300u, Stub().size());
  std::vector<u8> golden = Golden();
  // Compares the first 206 bytes, header included, so none of the old 0x41 may remain there. The
  // check of the last byte shows that the padding reaches the end of the longer record.
  EXPECT_TRUE(std::equal(golden.begin(), golden.end(), Stub().begin()));
  EXPECT_EQ(0x30, Stub().back());

  // With the total count too low, the body grows to hold the entries: the
  // count and 25 + 20 + 24 + 25 bytes, no padding.
  dict_.SetNumTotalClasses(0);
  // Without this the earlier 300-byte body would keep its length and hide the growth.
  Stub().clear();
  ASSERT_EQ(0, dict_.GetApplicationTable()->StoreStub(&dict_));
  EXPECT_EQ(kHeader + 4 + 94u, Stub().size());
  EXPECT_EQ(0xFF, Stub().back());
}

TEST_F(StubTest, AStoredStubLoadsAsNamelessHandlesWithTheirNames) {
  Fill();
  ASSERT_EQ(0, dict_.GetApplicationTable()->StoreStub(&dict_));
  NxMetaClasses* table = other_.GetApplicationTable();
  ASSERT_EQ(0, table->LoadStub(&other_));
  EXPECT_EQ(3u, table->NumGet());
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, table->GetClassDesc(h, NxString("Alpha")));
  EXPECT_EQ(2, h->GetDescId().version);
  EXPECT_TRUE(h->GetObjId() == Oid(12, 2));
  // Loading the stub reads no description; the handle knows just its ids.
  EXPECT_EQ(nullptr, h->GetLoaded());
  EXPECT_EQ(&other_, h->GetDictionary());
  ASSERT_NE(nullptr, h->GetOlderVersion());
  EXPECT_TRUE(h->GetOlderVersion()->GetObjId() == Oid(11, 1));
  ASSERT_EQ(0, table->GetClassDesc(h, NxString("Gamma")));
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, table->GetClassDesc(h, NxString("Temp")));

  // Loading it again meets every version present: accepted, names kept.
  ASSERT_EQ(0, table->LoadStub(&other_));
  EXPECT_EQ(3u, table->NumGet());
  ASSERT_EQ(0, table->GetNewestVersion(h, 100));
  EXPECT_EQ(2, h->GetDescId().version);
}

// The dictionary's stored descriptions, read by object id: each loads as
// a persistent class, or a non-persistent one, stored where `address`
// says (part B of its object id). Counts its reads.
struct StoredDescs {
  struct Stored {
    u16 number;
    u16 version;
    bool persistent;
    u32 address;
  };
  static int Read(NxClassDict*, const NxObjId& oid, NxMetaType*& out) {
    // Looks up by part L alone, so a description is still found after its address, part B, has
    // changed. The object made below carries the current address.
    auto it = stored.find(oid.L);
    if (it == stored.end()) return ERR_NX_NO_CLASSDESC;
    ++reads;
    NxObjId at = oid;
    at.B = it->second.address;
    NxPtr2SurrTuple* tuple = nullptr;
    NxMetaType* d = it->second.persistent
                        ? static_cast<NxMetaType*>(new NxMetaPersClass(nullptr, &at, tuple))
                        : static_cast<NxMetaType*>(new NxMetaNonPersClass(nullptr, &at, tuple));
    out = nxtest::TableDescs::Named(d, "", it->second.number, it->second.version);
    return 0;
  }
  // Static because the reader is installed as a plain function pointer with no object to carry
  // state. StoredDescsReader therefore resets both members for each test.
  static inline std::map<u32, Stored> stored;
  static inline int reads = 0;
};

// Installs the reader for a test and restores the one before.
class StoredDescsReader {
 public:
  StoredDescsReader() {
    StoredDescs::reads = 0;
    // The keys are the L parts and the addresses the B parts of the object ids that Fill
    // registers. Class 101 is the non-persistent one.
    StoredDescs::stored = {{1, {100, 1, true, 11}},
                           {2, {100, 2, true, 12}},
                           {3, {101, 0, false, 13}},
                           {4, {102, 0, true, 14}}};
    NxDescriptionReaders readers;
    readers.byObjId = &StoredDescs::Read;
    before_ = NxSetDescriptionReaders(readers);
  }
  ~StoredDescsReader() { (void)NxSetDescriptionReaders(before_); }

 private:
  NxDescriptionReaders before_;
};

TEST_F(StubTest, AWalkOverAStubOnlyTableGivesEachPersistentClassOnce) {
  Fill();
  ASSERT_EQ(0, dict_.GetApplicationTable()->StoreStub(&dict_));
  NxMetaClasses* table = other_.GetApplicationTable();
  ASSERT_EQ(0, table->LoadStub(&other_));
  StoredDescsReader reader;
  // Nothing is loaded: the walk loads each entry as it comes to it.
  std::vector<NxClassId> seen;
  NxMetaType* desc = nullptr;
  const NxClassId& persistent = NxMetaPersClass::ClassIdentifier.GetLocalClassId();
  int rc = table->Get(&desc, persistent, NxSTART, 0);
  while (rc == 0) {
    seen.push_back(desc->GetDescId());
    rc = table->Get(&desc, persistent, NxCURRENT, 1);
  }
  EXPECT_EQ(ERR_NX_RANGE, rc);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(0, seen[0] != NxClassId(100, 2)) << "the current version";
  EXPECT_EQ(0, seen[1] != NxClassId(102, 0));
  // Class 101 is read too, since its description tells that it is not persistent, and is then
  // passed over. Version 1 of class 100 is not read.
  EXPECT_EQ(3, StoredDescs::reads) << "one current version per class";
}

TEST_F(StubTest, UpdatingTheStubReadsEveryVersionAgainForItsObjectId) {
  Fill();
  ASSERT_EQ(0, dict_.GetApplicationTable()->StoreStub(&dict_));
  NxMetaClasses* table = other_.GetApplicationTable();
  ASSERT_EQ(0, table->LoadStub(&other_));
  StoredDescsReader reader;
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, table->GetClassDesc(h, 101));
  int error = 0;
  // Loads the description into the handle, so that the update has an old one to replace.
  NxMetaType* before = h->GetClassPtr(error, 1);
  ASSERT_NE(nullptr, before);
  EXPECT_TRUE(before->GetObjId() == Oid(13, 3));
  // The descriptions were stored elsewhere meanwhile.
  for (auto& [l, s] : StoredDescs::stored) s.address += 100;
  StoredDescs::reads = 0;
  ASSERT_EQ(0, table->UpdateStub());
  // Older versions count here, unlike in the walk: two for class 100 and one each for 101 and 102.
  EXPECT_EQ(4, StoredDescs::reads);
  // The description in the handle is the one read from its new place (the
  // old one is freed, so its address may well be handed out again).
  ASSERT_NE(nullptr, h->GetLoaded());
  EXPECT_TRUE(h->GetLoaded()->GetObjId() == Oid(113, 3)) << "read again";
  EXPECT_TRUE(h->GetObjId() == Oid(113, 3));
  ASSERT_EQ(0, table->GetWithVersion(h, NxClassId(100, 1)));
  EXPECT_TRUE(h->GetObjId() == Oid(111, 1));

  // A description that cannot be read any more ends the update.
  StoredDescs::stored.erase(4);
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, table->UpdateStub());
}

TEST_F(StubTest, AnEmptyRecordIsAnInternalError) {
  // Slot 3 was not stored, so the record has size 0, which is told apart from the damaged records
  // of the next test.
  EXPECT_EQ(ERR_NX_INTERNAL_ERROR, dict_.GetApplicationTable()->LoadStub(&dict_));
  NxClassDict alone;
  // This dictionary has no admin to load from.
  EXPECT_EQ(ERR_NX_NOT_OPENED, alone.GetApplicationTable()->LoadStub(&alone));
}

TEST_F(StubTest, ADamagedStubLeavesTheTableEmpty) {
  const std::vector<u8> good = Golden();
  const size_t body = kHeader;
  // Skips the 4-byte count and the 14 bytes of ids before the name: offset 14 + 4 + 14 = 32 in the
  // record.
  const size_t firstString = body + 4 + 14;
  struct Case {
    const char* what;
    std::vector<u8> record;
  };
  std::vector<Case> cases;
  {
    std::vector<u8> r = good;
    // An entry takes at least 20 bytes, so 100 of them cannot fit in the 192-byte body.
    r[body] = 0x64;  // 100 entries
    cases.push_back({"a count past the body", r});
  }
  {
    std::vector<u8> r = good;
    r[body] = 0xFF;
    r[body + 1] = 0xFF;
    r[body + 2] = 0xFF;
    r[body + 3] = 0xFF;
    cases.push_back({"a count of 2^32 - 1", r});
  }
  {
    std::vector<u8> r = good;
    // Makes the length 0x7FFF, or 32767.
    r[firstString] = 0xFF;
    r[firstString + 1] = 0x7F;
    cases.push_back({"a string length past the end", r});
  }
  {
    std::vector<u8> r = good;
    // A length of 2 is less than the 4 frame bytes that even an empty name has.
    r[firstString] = 0x02;
    r[firstString + 1] = 0x00;
    cases.push_back({"a string length below its frame", r});
  }
  {
    // Keeps 35 bytes: the length still promises 9 more, but only the code set follows.
    std::vector<u8> r(good.begin(), good.begin() + static_cast<long>(firstString + 3));
    cases.push_back({"a record cut inside an entry", r});
  }
  cases.push_back({"a zero-length body", std::vector<u8>(kHeader, 0)});
  // Two body bytes are too few for the 4-byte count.
  cases.push_back({"a body shorter than its count", std::vector<u8>(kHeader + 2, 0)});
  cases.push_back({"a record shorter than its header", std::vector<u8>(kHeader - 1, 0)});
  for (const Case& c : cases) {
    NxClassDict dict;
    dict.SetAdmin(&admin_);
    Stub() = c.record;
    EXPECT_EQ(ERR_NX_BUFFER_CORRUPTED, dict.GetApplicationTable()->LoadStub(&dict)) << c.what;
    // No partial table may remain, even for the count of 100, whose first four entries are intact.
    EXPECT_EQ(0u, dict.GetApplicationTable()->NumGet()) << c.what;
    dict.SetAdmin(nullptr);
  }
}

TEST_F(StubTest, AFailedStoreReportsItsCode) {
  Fill();
  // The admin's code must reach the caller of StoreStub unchanged.
  admin_.storeResult = ERR_NX_NOT_IMPL;
  EXPECT_EQ(ERR_NX_NOT_IMPL, dict_.GetApplicationTable()->StoreStub(&dict_));
}

}  // namespace
