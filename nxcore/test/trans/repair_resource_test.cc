// The repair transaction resource before its commit: registering damaged
// records and mapping their stamps, collecting rewrites and deletions of
// registered records only, its one level without check point, its vote,
// its abort, and the administration's stamp mapping outside a repair
// session. The commit itself runs on real databases (the index service's
// local database tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepairresource.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "nxcore/test/trans/resource_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;
using nxtest::TestBase;

// Builds a reference from small numbers: RefOf(1, 100) has oid.L 1, oid.H 1 and oid.B 501, the
// same 501 that the fixture registers as the address of stamp 7.
NxRef RefOf(u32 low, u16 cls) {
  NxRef ref;
  ref.oid.L = low;
  ref.oid.H = 1;
  ref.oid.B = 500 + low;
  ref.clid = NxClassId(cls, 0);
  return ref;
}

// An empty string returns before SizeSet and GetPtr, so the result is a MemFile that was never
// sized. The "empty" case of the header test relies on this.
MemFile Image(const std::string& bytes) {
  MemFile image;
  if (bytes.empty()) return image;
  (void)image.SizeSet(static_cast<int>(bytes.size()));
  std::memcpy(image.GetPtr(0), bytes.data(), bytes.size());
  return image;
}

// A null image is how the resource's map marks a deletion, so it needs a text of its own that no
// image used here has.
std::string BytesOf(MemFile* image) {
  if (image == nullptr) return "<deleted>";
  return std::string(reinterpret_cast<const char*>(image->GetPtr(0)),
                     static_cast<size_t>(image->SizeGet()));
}

// The entry the resource keeps for an identifier: "" when none, else the
// image's bytes or "<deleted>".
std::string Kept(const NxRepairTransactionResource& resource, u32 identifier) {
  // The result of Find, not the pointer, tells whether there is an entry: a deletion is found too,
  // with a null image.
  MemFile* image = nullptr;
  if (!resource.GetStoredDeletedIds()->Find(identifier, image)) return "";
  return BytesOf(image);
}

class RepairResource : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
  // cannot be used in a constructor.
  RepairResource() {
    // RememberStamp takes the address first and the stamp second. Stamp 7 at address 501 is an
    // object; MapStamp later goes the other way, from 7 to 501.
    EXPECT_EQ(resource_.RememberStamp(501, 7, NxCR_KIND_OBJECT, RefOf(1, 100)), 0);
    EXPECT_EQ(resource_.RememberStamp(900, 8, 0xFF00, NxRef()), 0);  // an internal record
  }
  // Declared before resource_, which is given its address: the base is built first and destroyed
  // last.
  TestBase base_;
  NxRepairTransactionResource resource_{&base_, nullptr};
};

TEST_F(RepairResource, AStampMapsToItsAddressAndKindAndAnUnknownOneToNothing) {
  const struct {
    u32 identifier;
    int rc;
    u32 address;
    u16 kind;
  } cases[] = {
      {7, 0, 501, NxCR_KIND_OBJECT},
      {8, 0, 900, 0xFF00},
      {9, ERR_NX_NOT_CORRUPTED, 0, 0},
      {0, ERR_NX_NOT_CORRUPTED, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    // Start values that no case expects: a failed lookup has to set both outputs to 0, not merely
    // leave them alone.
    unsigned address = 12345;
    unsigned short kind = 77;
    EXPECT_EQ(resource_.MapStamp(c.identifier, address, kind), c.rc);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(kind, c.kind);
  }
  // A stamp is registered once; the first registration stays.
  EXPECT_EQ(resource_.RememberStamp(333, 7, NxCR_KIND_OBJECT_OTHER, RefOf(2, 100)), ERR_NX_RANGE);
  unsigned address = 0;
  unsigned short kind = 0;
  // Still 501 and not the 333 of the refused call, so a duplicate changes nothing.
  EXPECT_EQ(resource_.MapStamp(7, address, kind), 0);
  EXPECT_EQ(address, 501u);
}

TEST_F(RepairResource, OnlyRegisteredRecordsAreCollectedAndTheLastRequestWins) {
  const MemFile first = Image("first");
  const MemFile second = Image("second");
  // Unregistered identifiers change neither map.
  EXPECT_EQ(resource_.Store(9, first), ERR_NX_NOT_CORRUPTED);
  EXPECT_EQ(resource_.Delete(10), ERR_NX_NOT_CORRUPTED);
  // The count of 2 below is the fixture's own stamps 7 and 8; the refused calls registered neither
  // 9 nor 10.
  EXPECT_EQ(resource_.GetStoredDeletedIds()->GetNum(), 0u);
  EXPECT_EQ(resource_.GetCorruptedIds()->GetNum(), 2u);

  // The steps share one resource and build on each other, so their order matters: the delete of 7
  // is tested on the image "second" that the step before left.
  const struct {
    const char* step;
    u32 identifier;
    const MemFile* image;  // null: Delete
    std::string kept;
  } steps[] = {
      {"a store keeps a copy", 7, &first, "first"},
      {"a second store keeps the last image", 7, &second, "second"},
      {"a delete after a store replaces the image", 7, nullptr, "<deleted>"},
      {"a store after a delete brings an image back", 7, &first, "first"},
      {"an internal record is deleted", 8, nullptr, "<deleted>"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    const int rc = s.image != nullptr ? resource_.Store(s.identifier, *s.image)
                                      : resource_.Delete(s.identifier);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Kept(resource_, s.identifier), s.kept);
  }
  // Five requests leave two entries, one for 7 and one for 8, because a later request replaces the
  // earlier one instead of adding to it.
  EXPECT_EQ(resource_.GetStoredDeletedIds()->GetNum(), 2u);
  EXPECT_EQ(resource_.GetCorruptedIds()->GetNum(), 2u);
}

TEST_F(RepairResource, OneLevelWithoutCheckPointThatVotesToAbort) {
  EXPECT_EQ(resource_.GetCheckPoint(), 0);
  EXPECT_EQ(resource_.GetRefreshOnAbort(), 0);
  EXPECT_EQ(resource_.IsShadow(), 0);
  // The marks are a set of bits, so only the repair bit is tested.
  EXPECT_NE(resource_.GetMarks() & NxTR_MARK_REPAIR, 0u);
  EXPECT_EQ(resource_.IsAuthorizationEnabled(), 0);

  // Begin answers with the level reached. The refused second Begin and the refused check point
  // must leave that level at 1.
  EXPECT_EQ(resource_.Begin(), 1);
  EXPECT_EQ(resource_.Begin(), ERR_NX_ILLEGAL_USE) << "no nested level";
  EXPECT_EQ(resource_.GetLevel(), 1);
  EXPECT_EQ(resource_.CheckPoint(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(resource_.GetLevel(), 1);
  // The vote leaves the level open, so ending the session remains a separate call.
  EXPECT_EQ(resource_.Prepare(), 1);
  EXPECT_EQ(resource_.GetLevel(), 1) << "the vote does not abort";
}

TEST_F(RepairResource, AnAbortForgetsTheSessionAndAnIdleResourceRefusesToEnd) {
  // No Begin has run yet, so the level is 0 and there is nothing to commit or abort.
  EXPECT_EQ(resource_.Commit(), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(resource_.Abort(), ERR_NX_ILLEGAL_USE);
  ASSERT_EQ(resource_.Begin(), 1);
  ASSERT_EQ(resource_.Store(7, Image("x")), 0);
  // Abort returns the level left, 0. It empties the map of requests and also the map of registered
  // stamps, so even stamp 7 from the fixture is unknown afterwards and a new session has to
  // register its records again.
  EXPECT_EQ(resource_.Abort(), 0);
  EXPECT_EQ(resource_.GetLevel(), 0);
  EXPECT_EQ(resource_.GetStoredDeletedIds()->GetNum(), 0u);
  EXPECT_EQ(resource_.GetCorruptedIds()->GetNum(), 0u);
  unsigned address = 1;
  unsigned short kind = 1;
  EXPECT_EQ(resource_.MapStamp(7, address, kind), ERR_NX_NOT_CORRUPTED);
}

TEST_F(RepairResource, ACommitWithoutLocalAdministrationWritesNothingAndForgetsTheSession) {
  ASSERT_EQ(resource_.Begin(), 1);
  ASSERT_EQ(resource_.Delete(7), 0);
  // The administration of TestBase is a RecordAdmin, derived from NxAdmin and not from
  // NxLocalAdmin. Only the sign of the error is checked.
  EXPECT_LT(resource_.Commit(), 0);
  EXPECT_EQ(resource_.GetLevel(), 0);
  // The counts are compared with each other, not with a number: the commit may fail before it
  // begins a storage transaction (0 and 0) or begin one and abort it (1 and 1).
  EXPECT_EQ(base_.storage.begins, base_.storage.aborts) << "no storage transaction stays open";
  EXPECT_EQ(base_.storage.commits, 0);
  EXPECT_EQ(resource_.GetStoredDeletedIds()->GetNum(), 0u);
}

TEST(RepairStampMapping, OnlyTheCurrentRepairResourceAnswers) {
  ConfigScope config;
  FakeDb db("/nonexistent/repairdb");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  NxRepairTransactionResource repair(&db, nullptr);
  // The stamp is registered without a Begin, so the mapping does not depend on an open level.
  ASSERT_EQ(repair.RememberStamp(42, 3, NxCR_KIND_OBJECT, RefOf(5, 100)), 0);
  nxtest::TestResource plain(&db);
  const struct {
    const char* current;
    NxTransactionResource* resource;
    u32 stamp;
    int rc;
    u32 mapped;
    u16 kind;
  } cases[] = {
      {"none", nullptr, 3, ERR_NX_ILLEGAL_USE, 0, 0},
      {"a plain resource", &plain, 3, ERR_NX_ILLEGAL_USE, 0, 0},
      {"the repair resource", &repair, 3, 0, 42, NxCR_KIND_OBJECT},
      {"the repair resource, unknown stamp", &repair, 4, ERR_NX_NOT_CORRUPTED, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    // The administration finds the resource through its base, so changing this pointer is all that
    // separates the cases. A resource of another kind is refused with the same error as none.
    db.resource = c.resource;
    u32 mapped = 99;
    u16 kind = 99;
    EXPECT_EQ(admin.MapStamp(c.stamp, mapped, kind), c.rc);
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_EQ(kind, c.kind);
  }
  // The resources are declared after db and destroyed before it, so the pointer is cleared while
  // they still exist.
  db.resource = nullptr;
}

TEST(RepairRecordHeader, TheHeaderBehindThePrefixOrNothing) {
  ConfigScope config;
  FakeDb db("/nonexistent/headerdb");
  NxLocalAdmin admin(&db, NxOPEN_RW);
  // Without an open data file the prefix is empty: the header starts the
  // record.
  NxRecordHeader written;
  // Each field has a value whose byte order shows: 0x01020304 is stored as 04 03 02 01, 100 as 64
  // 00 and 0x8001 as 01 80.
  written.lval = 0x01020304;
  written.hval = 5;
  written.classNumber = 100;
  written.classVersion = 2;
  written.flags = 0x8001;
  // The three bytes beyond the header stay zero and serve as the record's data.
  u8 bytes[NxRECORD_HEADER_SIZE + 3] = {};
  (void)NxRecordHeader::Store(bytes, &written, NX_FORMAT_RECORD, 1);
  const u8 golden[NxRECORD_HEADER_SIZE] = {0x04, 0x03, 0x02, 0x01, 0x05, 0x00,
                                           0x64, 0x00, 0x02, 0x00, 0x01, 0x80};
  // The stored bytes are checked against fixed ones first. A round trip alone would also pass if
  // writer and reader shared the same wrong layout.
  ASSERT_EQ(std::memcmp(bytes, golden, sizeof golden), 0) << "little-endian, as stored";
  const struct {
    const char* name;
    int size;
    int rc;
    unsigned length;
  } cases[] = {
      {"a header and data", NxRECORD_HEADER_SIZE + 3, NxRECORD_HEADER_SIZE,
       NxRECORD_HEADER_SIZE + 3},
      {"exactly a header", NxRECORD_HEADER_SIZE, NxRECORD_HEADER_SIZE, NxRECORD_HEADER_SIZE},
      {"one byte short", NxRECORD_HEADER_SIZE - 1, ERR_NX_RANGE, 0},
      {"empty", 0, ERR_NX_RANGE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes the first c.size bytes of the same buffer, so only the length differs.
    MemFile record = Image(std::string(reinterpret_cast<const char*>(bytes),
                                       static_cast<size_t>(c.size)));
    NxRecordHeader header;
    unsigned length = 99;
    // On success the result is the size of the header, while length is that of the whole record,
    // data included. A record too short for a header sets length to 0.
    EXPECT_EQ(admin.ReadRecordHeader(record, header, length), c.rc);
    EXPECT_EQ(length, c.length);
    if (c.rc > 0) {
      EXPECT_EQ(header.lval, written.lval);
      EXPECT_EQ(header.hval, 5);
      EXPECT_EQ(header.classNumber, 100);
      EXPECT_EQ(header.classVersion, 2);
      EXPECT_EQ(header.flags, 0x8001);
    }
  }
}

}  // namespace
