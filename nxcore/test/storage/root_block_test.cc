// The root block: its stored record byte for byte, the checks of every
// read, the name limits, the storage transaction events and the open and
// close paths with the lock file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/nxencbuf.h"
#include "inc/nxencryption.h"
#include "inc/nxerror.h"
#include "inc/tools/nxbyteorder.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/test/storage_test_util.h"

namespace {

using nxtest::ConfigScope;
using nxtest::FakeDb;

// The stored size in bytes without the block file's record header. Bytes 0 to 3 hold the format, 4
// to 7 the checksum, and the checksum covers the remaining 498 - 8 = 490 bytes.
constexpr u32 kSize = 498;

// Stores the low byte first, whatever the host's byte order: format 2328 is 0x0918 and lands as 18
// 09 00 00. The caller makes sure that at + 3 lies within the vector.
void Put32(std::vector<u8>& r, u32 at, u32 v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<u8>(v >> (8 * i));
}
// The top byte is cast to u32 before its shift, because a byte promoted to int and shifted by 24
// would reach the sign bit.
u32 Get32(const std::vector<u8>& r, u32 at) {
  return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<u32>(r[at + 3]) << 24;
}
// Recomputes the checksum over bytes 8 to 497, so it has to be the last step after a change there.
// A test that skips it gets a checksum failure; one that calls it reaches the checks behind the
// checksum. The format number at byte 0 is outside the covered range.
void Reseal(std::vector<u8>& r) { Put32(r, 4, CalcCheckSum(r.data() + 8, 490, nullptr)); }

// XOR with a key byte, in place: a wrong key reads as garbage.
class XorEncryption : public NxEncryption {
 public:
  explicit XorEncryption(u8 keyIn) : key(keyIn) { properties = 1; }
  void CallDestructor(void*) override {}
  int SetKey(const NxEncryptionKeyInterface*) override { return 0; }
  int Encrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties) override {
    return Run(in, out);
  }
  int Decrypt(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out,
              NxEncryptionProperties) override {
    return Run(in, out);
  }
  // Serves both directions, since XOR with the same key undoes itself: with key 0x5A the byte 0x01
  // becomes 0x5B and then 0x01 again. It overwrites the caller's buffer and returns that same
  // buffer as the output, so nothing is allocated or has to be released.
  int Run(NxEncryptionBufferInterface* in, NxEncryptionBufferInterface*& out) {
    u8* data = static_cast<u8*>(in->GetData());
    for (u32 i = 0; i < in->GetDataLen(); ++i) data[i] ^= key;
    out = in;
    return 0;
  }
  u8 key;
};

class RootBlockTest : public ::testing::Test {
 protected:
  // Only the path is formed here; a test that needs the directory before any Create has to make it
  // itself.
  RootBlockTest() : physical_(dir_.File("db")) {}

  // Each call gives a new database object on the same path, so a test can close one opener and
  // come back as another, with a different open mode, to the same files.
  std::unique_ptr<FakeDb> NewDb(u16 mode = NxOPEN_RW) {
    auto db = std::make_unique<FakeDb>(physical_, "base");
    db->SetOpenMode(mode);
    return db;
  }
  // A new database with fixed times and names.
  int Create(FakeDb& db, NxRootBlock& block, NxEncryption* encryption = nullptr) {
    // The creation time is set before Create because the stored modification time is expected to
    // equal it; a clock value would make the byte image unpredictable.
    block.creationTime = NxDateTime(2026, 12, 15, 18, 30, 5);
    // The lengths of these two names decide where every later field lies. Tests that patch or read
    // the needed build at byte 117 depend on them.
    block.SetDBDictionary(NxString("dict"), NxString("/dicts/dict"));
    return block.Create(0, 5, NxBaseLocation(&db), nullptr, encryption);
  }
  // The stored record behind the block file's record header.
  static std::vector<u8> Stored(NxRootBlock& block) {
    // The record is read through the block's own file object, so for a keyed file the tests get
    // and compare decrypted bytes. The block must be open.
    ZIRO* file = block.GetDataFile();
    MemFile memfile;
    u32 length = 0;
    const u32 header = BlkRecHdSize(file->GetHandle());
    // EXPECT is used because a fatal ASSERT needs a function returning void. The length that comes
    // back includes the header, which is cut off below.
    EXPECT_GE(file->Read(nullptr, block.GetInternalRecordId(NxIR_OWN_ADDR), length, &memfile,
                         nullptr),
              0);
    const u8* p = memfile.GetPtr(static_cast<int>(header));
    return std::vector<u8>(p, p + (length - header));
  }
  // Replaces the stored record as a damaged writer would, past the root
  // block's own checks.
  static void Store(NxRootBlock& block, const std::vector<u8>& record) {
    ZIRO* file = block.GetDataFile();
    const u32 header = BlkRecHdSize(file->GetHandle());
    MemFile memfile;
    memfile.SizeSet(static_cast<int>(header + record.size()));
    std::memcpy(memfile.GetPtr(static_cast<int>(header)), record.data(), record.size());
    // The update goes to the root block's own record id, so the record is replaced in place and
    // the next ReadBack finds it. A failed ASSERT here leaves only this helper, not the calling
    // test.
    ASSERT_GE(file->Update(nullptr, block.GetInternalRecordId(NxIR_OWN_ADDR),
                           static_cast<u32>(header + record.size()), &memfile, nullptr),
              0);
  }
  // Reads the stored record into a second, fresh view of the fields.
  static int ReadBack(NxRootBlock& block) {
    // The id handed back is dropped, as callers look at the block's own fields. A successful read
    // overwrites those fields, so a test that needs an old value has to copy it first.
    NxObjId first;
    return block.ReadRootBlock(first);
  }

  // Must stay declared before physical_, which is initialised from it; members are initialised in
  // the order of their declaration.
  NxTempDir dir_;
  ConfigScope config_;
  std::string physical_;
};

TEST_F(RootBlockTest, ACreatedRootBlockIsStoredByteForByte) {
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  EXPECT_EQ(block.GetDataFileName().StrGet(), physical_ + "/objects.dat");
  std::vector<u8> r = Stored(block);
  ASSERT_EQ(r.size(), kSize);

  // The expected image, field by field at the stored offsets.
  std::vector<u8> e(kSize, 0);
  // The format number is stored twice, at 0 and 18, and the compatibility number follows at 22.
  // The bytes left at zero in this image are checked as well, since the whole vectors are
  // compared.
  Put32(e, 0, 2328);
  Put32(e, 8, 0);  // first user id: B
  Put32(e, 12, 1);  // L: one above the null id
  Put32(e, 18, 2328);
  Put32(e, 22, 2328);
  // The year takes two bytes, low byte first: 0x07EA is 2026. Month, day, hour, minute and second
  // take one byte each.
  const u8 when[7] = {0xEA, 0x07, 12, 15, 18, 30, 5};  // 2026-12-15 18:30:05
  std::memcpy(&e[38], when, 7);
  const u16 properties = NxADM_DBPROPS_MERGE_IXFILES;
  e[59] = static_cast<u8>(properties);
  // Strings start at 67 and have no fixed places after that, so the cursor moves on with each one:
  // 67 to 77 for "dict", to 94 for "/dicts/dict" and to 100 for the empty name.
  u32 at = 67;
  // A string is a two-byte length, code set, language, the text and the two closing bytes 00 FF.
  // The length does not count itself: "dict" stores 4 + 4 = 8 and takes 4 + 6 = 10 bytes. Only the
  // low length byte is set here, which is enough for texts up to 251 bytes.
  auto string = [&](const std::string& text) {
    NxString s(text.c_str());
    e[at] = static_cast<u8>(text.size() + 4);
    e[at + 2] = s.GetCodeSet();
    e[at + 3] = s.GetLanguage();
    std::memcpy(&e[at + 4], text.data(), text.size());
    e[at + 4 + text.size()] = 0x00;
    e[at + 5 + text.size()] = 0xFF;
    at += static_cast<u32>(text.size()) + 6;
  };
  string("dict");
  string("/dicts/dict");
  string("");
  e[at] = 5;  // type manager version
  // Skips the version and 15 bytes that are expected to be zero, from 100 to 117, where the needed
  // build lies.
  at += 2 + 7 + 4 + 4;
  Put32(e, at, 0xA0000028);  // needed build 10.0.0.40
  at += 4 + 4 + 4;
  std::memcpy(&e[at], when, 7);  // modification time = creation time
  at += 7 + 2 + 4 + 4;
  // The highest fetchable id is the one just below the first temporary id. The decrement turns the
  // low part 0xFFF00000 into 0xFFEFFFFF and leaves the high part at 0xFFFF, as checked below.
  NxObjId limit = StartOfTempSurrs();
  --limit;
  // An id is stored as B, L and H with 4, 4 and 2 bytes, so L lies four bytes after the start of
  // the id and H eight.
  Put32(e, at + 4, limit.L);
  e[at + 8] = static_cast<u8>(limit.H);
  e[at + 9] = static_cast<u8>(limit.H >> 8);
  Reseal(e);
  EXPECT_EQ(r, e);
  EXPECT_EQ(Get32(r, 4), CalcCheckSum(r.data() + 8, 490, nullptr));
  EXPECT_EQ(limit.H, 0xFFFF);
  EXPECT_EQ(limit.L, 0xFFEFFFFFu);
  EXPECT_NE(block.GetInternalRecordId(NxIR_OWN_ADDR), 0u);
  ASSERT_EQ(block.Close(), 0);

  // Read back by a new opener.
  NxRootBlock again(db.get());
  ASSERT_EQ(again.Open(NxBaseLocation(db.get()), nullptr), 0);
  NxObjId first;
  // Open alone does not fill in the fields; the record is read and checked by this separate call,
  // which also hands back the first user id.
  ASSERT_EQ(again.ReadRootBlock(first), 0);
  EXPECT_EQ(first.L, 1u);
  EXPECT_EQ(again.version, 2328u);
  EXPECT_EQ(again.compatibilityVersion, 2328u);
  EXPECT_EQ(again.neededBuild, 0xA0000028u);
  EXPECT_STREQ(again.dictPhysicalName.StrGet(), "/dicts/dict");
  EXPECT_TRUE(again.lastFetchableSurr == limit);
  int major = 0, minor = 0, release = 0, build = 0;
  // The packed number is split into four parts and joined again in decimal for one comparison: 10
  // * 1000000 + 0 + 0 + 40 = 10000040.
  NxRootBlock_GetNeededBuild(again.neededBuild, major, minor, release, build);
  EXPECT_EQ(major * 1000000 + minor * 10000 + release * 100 + build, 10000040);
  EXPECT_EQ(again.Close(), 0);
}

TEST_F(RootBlockTest, EveryReadChecksTheRecordAndADamagedOneChangesNothing) {
  // The cases without Reseal test the checksum itself, the others what is checked after it. A
  // newer format 2400 is accepted while the compatibility number at 22 stays 2328, and refused
  // once that is 2400 too. For the needed build, 0xC00200E5 is the last value accepted. The string
  // length 0x01F0 is 496, which from byte 69 would end at 565, past 498. Format 1290 has no
  // checksum in its own layout, yet a current record relabelled as 1290 must still be reported as
  // damaged.
  struct Case {
    const char* name;
    void (*damage)(std::vector<u8>&);
    int expected;
  } cases[] = {
      {"flipped byte", [](std::vector<u8>& r) { r[100] ^= 0x01; }, ERR_NX_ROOTBLOCK_CHECKSUM},
      {"flipped last byte", [](std::vector<u8>& r) { r[497] ^= 0x80; }, ERR_NX_ROOTBLOCK_CHECKSUM},
      {"newer, compatible", [](std::vector<u8>& r) { Put32(r, 0, 2400); Put32(r, 18, 2400); Reseal(r); }, 0},
      {"newer, incompatible",
       [](std::vector<u8>& r) { Put32(r, 0, 2400); Put32(r, 18, 2400); Put32(r, 22, 2400); Reseal(r); },
       ERR_NX_DATABASE_NEWER_VERSION},
      {"needs a newer kernel", [](std::vector<u8>& r) { Put32(r, 117, 0xC00200E6); Reseal(r); },
       ERR_NX_DATABASE_NEWER_VERSION},
      {"needs this kernel", [](std::vector<u8>& r) { Put32(r, 117, 0xC00200E5); Reseal(r); }, 0},
      {"string past the record",
       [](std::vector<u8>& r) { r[67] = 0xF0; r[68] = 0x01; Reseal(r); }, ERR_NX_ROOTBLOCK_CHECKSUM},
      {"format damaged into an older one", [](std::vector<u8>& r) { Put32(r, 0, 1290); },
       ERR_NX_ROOTBLOCK_CHECKSUM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and database, so one damaged record cannot influence the
    // next.
    NxTempDir dir;
    FakeDb db(dir.File("db"), "base");
    NxRootBlock block(&db);
    ASSERT_EQ(Create(db, block), 0);
    std::vector<u8> r = Stored(block);
    // The offset follows from the names set in Create: the strings end at 67 + 10 + 17 + 6 = 100,
    // and 17 more bytes lead to 117. If a name changes, this stops the case before it patches the
    // wrong field.
    ASSERT_EQ(Get32(r, 117), 0xA0000028u) << "the needed build's offset with these names";
    c.damage(r);
    Store(block, r);
    const u32 before = block.firstUserSurr.L;
    // 77 is a marker that is not in the record. After a refused read it must still be there, which
    // shows that the checks come before the fields are assigned; after a good read the stored
    // value must have replaced it.
    block.firstUserSurr.L = 77;
    EXPECT_EQ(ReadBack(block), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(block.firstUserSurr.L, 77u) << "the fields in memory stay";
      EXPECT_EQ(block.version, 2328u);
    } else {
      EXPECT_EQ(block.firstUserSurr.L, before);
    }
    EXPECT_EQ(Stored(block), r) << "reading writes nothing";
    EXPECT_EQ(block.Close(), 0);
  }
}

TEST_F(RootBlockTest, AReorganisationMayReadPastAChecksumErrorWhenAskedTo) {
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  std::vector<u8> r = Stored(block);
  r[200] ^= 0x10;
  Store(block, r);
  // In this mode the same damage is reported with the encryption code instead of the checksum code
  // while the parameter is missing. With the parameter set the read succeeds and leaves one
  // administration event, so the damage is still on record.
  db->SetRunningMode(NxRM_REORG);
  EXPECT_EQ(ReadBack(block), ERR_NX_INVALID_ENCRYPT_DESC) << "not asked to ignore it";
  auto* params = new NxParameterSet();
  ASSERT_GE(params->Set("ignoreCorruptedRootBlock", "1", nullptr), 0);
  db->GetBaseImpl()->SetBaseParams(params);
  EXPECT_EQ(ReadBack(block), 0);
  ASSERT_EQ(db->admin.events.size(), 1u);
  EXPECT_EQ(db->admin.events[0].code, ERR_NX_ROOTBLOCK_CHECKSUM);
  EXPECT_EQ(db->admin.events[0].text, "opened with checksum error");
  EXPECT_EQ(block.Close(), 0);
}

TEST_F(RootBlockTest, EncryptionMustMatchTheFile) {
  // Both keys are declared ahead of the blocks that are given their addresses, so they outlive
  // them.
  XorEncryption key(0x5A), wrong(0x33);
  {
    auto db = NewDb();
    NxRootBlock block(db.get());
    ASSERT_EQ(Create(*db, block, &key), 0);
    ASSERT_EQ(block.GetDataFile()->IsEncrypted(), 1);
    EXPECT_EQ(ReadBack(block), 0);
    std::vector<u8> r = Stored(block);
    r[150] ^= 0x01;
    Store(block, r);
    EXPECT_EQ(ReadBack(block), ERR_NX_INVALID_ENCRYPT_DESC) << "an encrypted file's damage";
    EXPECT_EQ(block.Close(), 0);
  }
  auto db = NewDb();
  NxRootBlock plain(db.get());
  // A missing or unwanted key does not stop Open. The mismatch shows only when the root block is
  // read, so a caller may not take a successful Open as proof that the encryption matches.
  ASSERT_EQ(plain.Open(NxBaseLocation(db.get()), nullptr), 0);
  EXPECT_EQ(ReadBack(plain), ERR_NX_INVALID_ENCRYPT_DESC) << "no key for an encrypted file";
  EXPECT_EQ(plain.Close(), 0);

  NxTempDir other;
  FakeDb clear(other.File("db"), "clear");
  NxRootBlock block(&clear);
  ASSERT_EQ(Create(clear, block), 0);
  ASSERT_EQ(block.Close(), 0);
  NxRootBlock keyed(&clear);
  ASSERT_EQ(keyed.Open(NxBaseLocation(&clear), &wrong), 0);
  EXPECT_EQ(ReadBack(keyed), ERR_NX_BASE_NOT_ENCRYPTED);
  EXPECT_EQ(keyed.Close(), 0);
}

TEST_F(RootBlockTest, NamesMustFitTheRecord) {
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  const std::vector<u8> created = Stored(block);
  // The limit applies to the names together: 150 + 153 = 303 single-byte characters fit beside an
  // empty parent name, and one more does not. A parent name of 60 characters makes the accepted
  // pair too long.
  struct Case {
    const char* name;
    NxString logical, physical, parent;
    int expected;
  } cases[] = {
      {"150 and 153", NxString(std::string(150, 'l').c_str()),
       NxString(std::string(153, 'p').c_str()), NxString(), 0},
      {"150 and 154", NxString(std::string(150, 'l').c_str()),
       NxString(std::string(154, 'p').c_str()), NxString(), ERR_NX_DICTIONARY_NAME_TOO_LONG},
      {"long parent base name", NxString(std::string(150, 'l').c_str()),
       NxString(std::string(153, 'p').c_str()), NxString(std::string(60, 'w').c_str()),
       ERR_NX_DICTIONARY_NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case writes its long names, so the record is put back before each case. Only then
    // does an unchanged record show that a refused Flush wrote nothing.
    Store(block, created);
    block.SetDBDictionary(c.logical, c.physical);
    block.parentBaseName = c.parent;
    EXPECT_EQ(block.Flush(), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(Stored(block), created) << "nothing is written";
    }
  }
  // Two-byte characters take twice the room.
  std::vector<unsigned short> wide(150, 0x4E2D);
  wide.push_back(0);
  NxString twoByte(wide.data());
  ASSERT_GE(twoByte.GetCodeSet(), 225);
  Store(block, created);
  block.parentBaseName = NxString();
  block.SetDBDictionary(twoByte, twoByte);
  EXPECT_EQ(block.Flush(), ERR_NX_DICTIONARY_NAME_TOO_LONG);
  EXPECT_EQ(Stored(block), created);
  // A two-byte name that fits comes back.
  std::vector<unsigned short> shortWide(20, 0x4E2D);
  shortWide.push_back(0);
  block.SetDBDictionary(NxString(shortWide.data()), NxString("x"));
  ASSERT_EQ(block.Flush(), 0);
  // Clears the name in memory, so that the comparison below can succeed only with the name read
  // from the record.
  block.dictLogicalName = NxString();
  ASSERT_EQ(ReadBack(block), 0);
  EXPECT_EQ(block.dictLogicalName.Compare(NxString(shortWide.data()), -1, 0), 0);
  EXPECT_EQ(block.Close(), 0);
}

TEST_F(RootBlockTest, TransactionEventsSaveWriteAndKeepHandedOutIds) {
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  NxObjId raised;
  raised.L = 5000;
  ASSERT_EQ(block.SetFirstUserSurr(raised), 0);
  // 0x40E has bits 1, 2, 3 and 10 set. Only 0x00E may reach the save call, so bit 10 is masked out
  // by the start of the commit.
  block.internalRecordMask = 0x40E;  // slots 1 to 3 and the auto values
  // The start of the commit already writes the record: the id 5000 is in the file before
  // CommittedTransaction is called. That second call clears the dirty flag and the mask.
  ASSERT_EQ(block.StartCommittingTransaction(), 0);
  ASSERT_EQ(db->admin.savedMasks.size(), 1u);
  EXPECT_EQ(db->admin.savedMasks[0], 0x00Eu) << "auto values are saved by their owner";
  EXPECT_EQ(Get32(Stored(block), 12), 5000u);
  ASSERT_EQ(block.CommittedTransaction(), 0);
  EXPECT_EQ(block.IsDirty(), 0);
  EXPECT_EQ(block.internalRecordMask, 0u);

  // A transaction that raised the id aborts: the id stays handed out, and
  // the root block stays dirty until it is written.
  raised.L = 9000;
  ASSERT_EQ(block.SetFirstUserSurr(raised), 0);
  NxObjId lower = block.lastFetchableSurr;
  lower.L -= 10;
  ASSERT_EQ(block.SetLastFetchableSurr(lower), 0);
  block.SetDBDictionary(NxString("changed"), NxString("names"));
  // The abort does not roll the fields back, not even the dictionary names, and does not write:
  // byte 12 still holds 5000 while memory holds 9000. The flag stays set so that the next commit
  // stores the raised id; losing it could hand out the same ids again.
  ASSERT_EQ(block.AbortedTransaction(), 0);
  EXPECT_EQ(block.firstUserSurr.L, 9000u);
  EXPECT_TRUE(block.lastFetchableSurr == lower);
  EXPECT_STREQ(block.dictLogicalName.StrGet(), "changed");
  EXPECT_EQ(block.IsDirty(), 1);
  EXPECT_EQ(Get32(Stored(block), 12), 5000u);
  ASSERT_EQ(block.StartCommittingTransaction(), 0);
  EXPECT_EQ(Get32(Stored(block), 12), 9000u);
  ASSERT_EQ(block.CommittedTransaction(), 0);
  // An abort with nothing raised clears the flag.
  block.SetDBDictionary(NxString("dict"), NxString("x"));
  // This time only the names have changed since the last commit, so no handed-out id is waiting to
  // be stored and the flag may go.
  ASSERT_EQ(block.AbortedTransaction(), 0);
  EXPECT_EQ(block.IsDirty(), 0);

  // A failed save of the internal records fails the commit.
  db->admin.saveResult = ERR_NX_MEMORY;
  block.internalRecordMask = 0x2;
  EXPECT_EQ(block.StartCommittingTransaction(), ERR_NX_MEMORY);
  EXPECT_EQ(block.Close(), 0);
}

// For a reader the id can still be raised in memory, and both the commit and the closing flush
// report success. They skip the write rather than refuse it, so callers need no special path for
// read-only databases.
TEST_F(RootBlockTest, AReaderNeverWritesItsRootBlock) {
  {
    auto db = NewDb();
    NxRootBlock block(db.get());
    ASSERT_EQ(Create(*db, block), 0);
    ASSERT_EQ(block.Close(), 0);
  }
  auto db = NewDb(NxOPEN_READ);
  NxRootBlock block(db.get());
  ASSERT_EQ(block.Open(NxBaseLocation(db.get()), nullptr), 0);
  ASSERT_EQ(ReadBack(block), 0);
  const std::vector<u8> before = Stored(block);
  NxObjId raised;
  raised.L = 42;
  ASSERT_EQ(block.SetFirstUserSurr(raised), 0);
  EXPECT_EQ(block.StartCommittingTransaction(), 0);
  EXPECT_EQ(block.Flush4Close(nullptr), 0);
  EXPECT_EQ(Stored(block), before);
  EXPECT_EQ(block.Close(), 0);
}

TEST_F(RootBlockTest, OpenRefusalsAndSlots) {
  auto db = NewDb();
  {
    NxRootBlock block(db.get());
    EXPECT_EQ(block.Create(5, 5, NxBaseLocation(db.get()), nullptr, nullptr), ERR_NX_ILLEGAL_USE);
    ASSERT_EQ(Create(*db, block), 0);
    // Clears the dirty flag left from the setup, so the check below shows the effect of the slot
    // calls alone.
    ASSERT_EQ(block.CommittedTransaction(), 0);
    block.SetInternalRecordId(NxIR_AUTO_VALUE, 4242);
    // Slots run from 0 to 10, which makes the count 11. Index 11 is one past the end: setting it
    // is ignored and reading it gives 0.
    block.SetInternalRecordId(11, 1);
    EXPECT_EQ(block.IsDirty(), 0) << "slots do not mark the root block";
    EXPECT_EQ(block.GetInternalRecordId(11), 0u);
    EXPECT_EQ(block.IsInternalRecord(4242), 1);
    EXPECT_EQ(block.IsInternalRecord(4243), 0);
    EXPECT_EQ(block.NumInternalRecord(), 11);
    // Flush writes although the flag is clear. It is needed here because a slot change does not
    // set the flag, and the value 4242 is looked for after the next open.
    ASSERT_EQ(block.Flush(), 0);
    ASSERT_EQ(block.Close(), 0);
  }
  NxRootBlock block(db.get());
  // The mere presence of the status file blocks the open, as it is empty here. The refusal leaves
  // the block usable, and the same object opens once the file is gone.
  WriteWholeFile(physical_ + "/nixo.sts", "");
  EXPECT_EQ(block.Open(NxBaseLocation(db.get()), nullptr), ERR_NX_STATUS_FILE_EXISTS);
  ASSERT_EQ(bksdelet((physical_ + "/nixo.sts").c_str()), 0);
  ASSERT_EQ(block.Open(NxBaseLocation(db.get()), nullptr), 0);
  ASSERT_EQ(ReadBack(block), 0);
  EXPECT_EQ(block.GetInternalRecordId(NxIR_AUTO_VALUE), 4242u);
  NxString a, b;
  EXPECT_EQ(block.GetDictId(a, b), 0);
  EXPECT_STREQ(a.StrGet(), "dict");
  // The format is changed in memory only, to reach the version checks of the two setters. 2300 is
  // too old for a dictionary id and 1297 for the conversion setting; each setter returns its own
  // error code.
  block.version = 2300;
  EXPECT_EQ(block.SetDictId(NxString("x"), NxString("y")), ERR_NX_DICTIONARY_VERSION);
  block.version = 1297;
  EXPECT_EQ(block.SetConvert2DupTree(1), ERR_NX_DATABASE_VERSION);
  block.version = 2328;
  EXPECT_EQ(block.SetConvert2DupTree(1), 0);
  EXPECT_EQ(block.IsDirty(), 1);
  EXPECT_EQ(block.Close(), 0);
  EXPECT_EQ(NxRootBlock(db.get()).Open(NxBaseLocation(db.get()), nullptr), 0)
      << "a closed root block opens again";
}

TEST_F(RootBlockTest, DamageOnDiskGivesAClearCode) {
  {
    auto db = NewDb();
    NxRootBlock block(db.get());
    ASSERT_EQ(Create(*db, block), 0);
    ASSERT_EQ(block.Close(), 0);
  }
  const std::string file = physical_ + "/objects.dat";
  const std::string pristine = ReadWholeFile(file);
  // The path text appears unchanged in the file and so locates the root record without knowing the
  // block layout. The block was closed first, so the raw bytes read here are complete.
  const size_t at = pristine.find("/dicts/dict");
  ASSERT_NE(at, std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"flipped byte of the record", pristine, true},
      {"truncated to the header", pristine.substr(0, 512), false},
      {"empty", std::string(), false},
  };
  // Turns the letter c of "/dicts/dict" into C. The block structure stays valid, so Open succeeds
  // and only the record's checksum notices the change.
  cases[0].bytes[at + 3] ^= 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(file, c.bytes);
    auto db = NewDb();
    NxRootBlock block(db.get());
    const int opened = block.Open(NxBaseLocation(db.get()), nullptr);
    if (!c.opens) {
      EXPECT_LT(opened, 0);
      // After a failed open the block must not keep a data file object, or later calls would work
      // on a file that was never properly opened.
      EXPECT_EQ(block.GetDataFile(), nullptr);
      continue;
    }
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(ReadBack(block), ERR_NX_ROOTBLOCK_CHECKSUM);
    EXPECT_EQ(block.Close(), 0);
  }
}

TEST_F(RootBlockTest, AFailedOpenRemovesOnlyItsOwnLockFileEntry) {
  config_.Set("", "createLockFile", "1");
  // No Create runs in this test, so the directory has to be made before the files are placed in
  // it.
  ASSERT_EQ(mkdir(physical_.c_str(), 0755), 0);
  // Another process has the database open; the data file this opener
  // finds is no block file, so its open fails after its entry was made.
  const std::string file = physical_ + "/objects.dat";
  WriteWholeFile(file, std::string(4096, 'g'));
  // The lock file of the other process lists one application and one protocol. Its host name
  // "otherhost" is what identifies the surviving entry below.
  const std::string other =
      "# database lock file\n0xfade\n# number of apps\n1\n# names and openmode\n"
      "base," + physical_ + ",17\n# number of protocols\n1\n# protocol\nnone,otherhost,,,\n"
      "# end of database lock file\n";
  WriteWholeFile(physical_ + "/objects._at", other);
  auto reader = NewDb(NxOPEN_SHARED_READ);
  NxRootBlock block(reader.get());
  EXPECT_LT(block.Open(NxBaseLocation(reader.get()), nullptr), 0);
  EXPECT_EQ(block.GetDataFile(), nullptr);
  NxLockFileInfo* info = nullptr;
  ASSERT_EQ(NxRootBlock::GetLockFileInfo(NxString(file.c_str()), info), 0);
  // The info object belongs to the caller, who releases it here through the unique_ptr.
  std::unique_ptr<NxLockFileInfo> owned(info);
  // One entry is left: the failed opener took its own away and kept the other. Deleting the whole
  // file would have removed the other process's protection.
  ASSERT_EQ(info->Num(), 1u);
  EXPECT_STREQ(info->First()->FirstProtocol()->hostName.StrGet(), "otherhost");
  auto exclusive = NewDb(NxOPEN_EXCLUSIVE);
  NxRootBlock refused(exclusive.get());
  // The data file is still no block file, so the lock error shows that the lock file is examined
  // before the data file is opened.
  EXPECT_EQ(refused.Open(NxBaseLocation(exclusive.get()), nullptr), ERR_NXLF_DATABASE_LOCKED)
      << "the other process is still protected";
}

}  // namespace

namespace {

class FakeSwitch : public NxReplicatorSwitch {
 public:
  unsigned short IsTidSidModChangePrevented() const override { return prevented; }
  unsigned short prevented = 0;
};

TEST_F(RootBlockTest, TheReorganisationCopyTakesTheTemplateAndReplacesAStaleCopy) {
  auto db = NewDb();
  db->admin.databasePath = physical_;
  NxRootBlock original(db.get());
  ASSERT_EQ(Create(*db, original), 0);
  // These values are changed in memory after the original was stored. Finding them in the copy
  // shows that the template is taken from the object and not from its record.
  original.version = 2327;
  original.neededBuild = 0xB0000001;
  original.dbProperties |= NxADM_RECOVERY_SUPRESSED;
  NxBaseLocation copyLocation(db.get());
  // The flag leads to the file name objects.reo, so the copy lies beside objects.dat and the
  // original can stay open.
  copyLocation.flags |= NxBaseLocation::NxREORG;
  {
    NxRootBlock copy(db.get());
    ASSERT_EQ(copy.Create(0, 5, copyLocation, &original, nullptr), 0);
    EXPECT_EQ(copy.GetDataFileName().StrGet(), physical_ + "/objects.reo");
    EXPECT_EQ(copy.version, 2327u) << "the template's format";
    EXPECT_EQ(copy.neededBuild, 0xB0000001u);
    EXPECT_NE(copy.dbProperties & NxADM_RECOVERY_SUPRESSED, 0);
    // The reorganisation stops without cleaning up: the copy stays.
    ASSERT_EQ(copy.Close(), 0);
  }
  NxRootBlock refused(db.get());
  EXPECT_LT(refused.Create(0, 5, copyLocation, &original, nullptr), 0)
      << "a copy is only replaced while a reorganisation is marked started";
  EXPECT_EQ(refused.GetDataFile(), nullptr);
  // The permission to replace comes from the template's properties. Without this flag an existing
  // copy might be one that nobody has given up, so Create fails and leaves no file object behind.
  original.dbProperties |= NxADM_REORG_STARTED;
  NxRootBlock replaced(db.get());
  ASSERT_EQ(replaced.Create(0, 5, copyLocation, &original, nullptr), 0);
  EXPECT_EQ(replaced.Close(), 0);
  EXPECT_EQ(original.Close(), 0);
}

TEST_F(RootBlockTest, TheFinalWriteOfAConversionRecordsTheCurrentFormat) {
  // A configured key decides the setting for either format. Without a key the format decides: the
  // conversion from 1297 turns it on, the one from 2324 leaves it off.
  struct Case {
    const char* name;
    u32 version;
    const char* dupTreeKey;  // null: absent
    unsigned short prevented;
    u16 expectedDupTree;
  } cases[] = {
      {"old format, key absent", 1297, nullptr, 0, 1},
      {"old format, key says no", 1297, "0", 0, 0},
      {"newer format, key absent", 2324, nullptr, 1, 0},
      {"key says yes", 2324, "1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxTempDir dir;
    // Each case has its own scope, because the third one needs the key to be absent after the
    // second has set it.
    ConfigScope config;
    if (c.dupTreeKey != nullptr) config.Set("base", "indexConvert2DupTree", c.dupTreeKey);
    FakeDb db(dir.File("db"), "base");
    NxRootBlock block(&db);
    ASSERT_EQ(Create(db, block), 0);
    ASSERT_EQ(block.CommittedTransaction(), 0);
    // Direct assignments do not set the dirty flag, so the write below is due to the conversion
    // mode alone.
    block.version = c.version;
    block.compatibilityVersion = c.version;
    block.neededBuild = 0x50030050;
    const NxDateTime before = block.modificationTime;
    db.SetRunningMode(NxRM_CONVERT);
    FakeSwitch sw;
    sw.prevented = c.prevented;
    ASSERT_EQ(block.Flush4Close(&sw), 0) << "written though not dirty";
    EXPECT_EQ(block.version, 2328u);
    EXPECT_EQ(block.compatibilityVersion, 2328u);
    EXPECT_EQ(block.neededBuild, 0xA0000028u);
    EXPECT_EQ(block.convert2DupTree, c.expectedDupTree);
    // When the switch prevents such changes, the final write must leave the modification time
    // alone. The time is compared only in those cases, the last two.
    if (c.prevented) {
      EXPECT_EQ(block.modificationTime.Compare(before, NxCMP_IGNOREWILDCARDS), 0);
    }
    const std::vector<u8> r = Stored(block);
    EXPECT_EQ(Get32(r, 0), 2328u);
    EXPECT_EQ(Get32(r, 117), 0xA0000028u);
    db.ResetRunningMode(NxRM_CONVERT);
    EXPECT_EQ(block.Close(), 0);
  }
  // Outside the conversion modes a clean root block is not written.
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  ASSERT_EQ(block.CommittedTransaction(), 0);
  // A value that differs from the stored one makes a write visible: byte 0 keeps 2328 only if
  // Flush4Close leaves the clean block alone.
  block.version = 2400;
  ASSERT_EQ(block.Flush4Close(nullptr), 0);
  EXPECT_EQ(Get32(Stored(block), 0), 2328u);
  EXPECT_EQ(block.Close(), 0);
}

}  // namespace

namespace {

// A record of an older format, built field by field.
class OlderRecord {
 public:
  // The older layout has no checksum, so the first user id follows the format directly and later
  // fields lie four bytes lower than in the current one: the second format number is at 14, not
  // 18. Formats below 11 have eight other bytes where the compatibility number would be. A nonzero
  // second argument makes the two format numbers disagree.
  explicit OlderRecord(u32 format, u32 again = 0) : r_(kSize, 0) {
    U32(format);
    U32(0);  // first user id: B
    U32(300);  // L
    U16(0);  // H
    U32(again != 0 ? again : format);
    if (format >= 11) {
      U32(format);  // compatibility
    } else {
      U32(7);  // ignored, and a date
      U32(0x01020304);
    }
  }
  // The appenders write at a running position, so the order of the calls is the layout. They
  // return the object for chaining and do not check for the end of the record.
  OlderRecord& U16(u16 v) {
    r_[at_++] = static_cast<u8>(v);
    r_[at_++] = static_cast<u8>(v >> 8);
    return *this;
  }
  OlderRecord& U32(u32 v) {
    Put32(r_, at_, v);
    at_ += 4;
    return *this;
  }
  OlderRecord& Time(u16 year) {
    U16(year);
    for (u8 b : {1, 2, 3, 4, 5}) r_[at_++] = b;
    return *this;
  }
  OlderRecord& Str(const std::string& text) {
    NxString s(text.c_str());
    U16(static_cast<u16>(text.size() + 4));
    r_[at_++] = s.GetCodeSet();
    r_[at_++] = s.GetLanguage();
    for (char c : text) r_[at_++] = static_cast<u8>(c);
    r_[at_++] = 0x00;
    r_[at_++] = 0xFF;
    return *this;
  }
  // The body of the formats other than 9 and 10.
  OlderRecord& Body() {
    U32(11).U32(12).U32(13).Time(2001).Time(2002).Time(2003);
    U16(NxADM_DBPROPS_MERGE_IXFILES).U16(3).U16(2).U16(1);
    return Str("dict").Str("phys").Str("");
  }
  const std::vector<u8>& Bytes() const { return r_; }

 private:
  std::vector<u8> r_;
  u32 at_ = 0;
};

TEST_F(RootBlockTest, OlderFormatsAreReadByTheirOwnLayout) {
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  ASSERT_EQ(block.CommittedTransaction(), 0);

  // Format 1295: the full older body, the type manager, slots 4 and 5.
  Store(block, OlderRecord(1295).Body().U16(4).Time(2004).U32(14).U32(15).Bytes());
  ASSERT_EQ(ReadBack(block), 0);
  EXPECT_EQ(block.version, 1295u);
  EXPECT_EQ(block.compatibilityVersion, 1295u);
  EXPECT_EQ(block.firstUserSurr.L, 300u);
  EXPECT_EQ(block.GetInternalRecordId(NxIR_DICTSTUB), 13u);
  EXPECT_EQ(block.GetInternalRecordId(NxIR_CLID_MAP_TABLE), 15u);
  EXPECT_EQ(block.dictVersInfo.revision, 3);
  EXPECT_EQ(block.dictVersInfo.layoutVersion, 1);
  EXPECT_EQ(block.dictVersInfo.modificationTime.Year(), 2004);
  EXPECT_STREQ(block.dictPhysicalName.StrGet(), "phys");
  EXPECT_EQ(block.typeMgrVersion, 4);

  // Format 10: names before the times; the type manager version is 3.
  OlderRecord ten(10);
  ten.U32(11).Str("dict10").Str("phys10").U16(0).U16(3).U16(2).U16(1);
  ten.Time(2001).Time(2002).Time(2003).Str("");
  // An old format is read only by a reader allowed to.
  Store(block, ten.Bytes());
  EXPECT_EQ(ReadBack(block), ERR_NX_DATABASE_VERSION);
  // The refused read also sets the failed mode on the database. It is reset before the next
  // attempt so that the mode does not carry over.
  EXPECT_NE(db->GetRunningMode() & NxRM_FAILED, 0);
  db->ResetRunningMode(NxRM_FAILED);
  // The conversion mode is what lets this writable opener read format 10; without it the same
  // record was refused just above.
  db->SetRunningMode(NxRM_CONVERT_ROOTBLOCK);
  ASSERT_EQ(ReadBack(block), 0);
  EXPECT_STREQ(block.dictLogicalName.StrGet(), "dict10");
  EXPECT_EQ(block.creationTime.Year(), 2001);
  EXPECT_EQ(block.typeMgrVersion, 3);
  db->ResetRunningMode(NxRM_CONVERT_ROOTBLOCK);

  // Disagreeing format numbers.
  Store(block, OlderRecord(1290, 1291).Body().U16(4).Time(2004).Bytes());
  EXPECT_EQ(ReadBack(block), ERR_NX_DATABASE_VERSION);
  // A string that runs past the record is damage.
  std::vector<u8> cut = OlderRecord(1290).Body().Bytes();
  // The first name's length is at 63, four bytes lower than in the current layout. 0x01FF is 511,
  // more than the whole record of 498 bytes.
  cut[63] = 0xFF;  // the first name's length
  cut[64] = 0x01;
  Store(block, cut);
  EXPECT_EQ(ReadBack(block), ERR_NX_ROOTBLOCK_CHECKSUM);

  // A reader may read an old format when the setting allows it.
  Store(block, ten.Bytes());
  EXPECT_EQ(block.Close(), 0);
  auto reader = NewDb(NxOPEN_READ);
  NxRootBlock readOnly(reader.get());
  ASSERT_EQ(readOnly.Open(NxBaseLocation(reader.get()), nullptr), 0);
  EXPECT_EQ(ReadBack(readOnly), ERR_NX_DATABASE_VERSION);
  config_.Set("base", "allowNIXO40DatabaseFormat", "1");
  reader->ResetRunningMode(NxRM_FAILED);
  EXPECT_EQ(ReadBack(readOnly), 0);
  EXPECT_STREQ(readOnly.dictLogicalName.StrGet(), "dict10");
  EXPECT_EQ(readOnly.Close(), 0);
}

// A Flush may raise the format: 1295 is stored as 1296 with its own needed build, and 12 goes
// straight to 2328. Both stored records carry a checksum. Format 1290 keeps its number and its
// layout.
TEST_F(RootBlockTest, OlderFormatsAreWrittenInTheirOwnOrTheCurrentLayout) {
  auto db = NewDb();
  NxRootBlock block(db.get());
  ASSERT_EQ(Create(*db, block), 0);
  struct Case {
    u32 version;
    u32 storedFormat;
    u32 storedCompatibility;
    u32 neededBuildAt117;
  } cases[] = {
      {1295, 1296, 1296, 0x50030050},
      {12, 2328, 2328, 0xA0000028},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    block.version = c.version;
    ASSERT_EQ(block.Flush(), 0);
    std::vector<u8> r = Stored(block);
    EXPECT_EQ(Get32(r, 0), c.storedFormat);
    EXPECT_EQ(Get32(r, 18), c.storedFormat);
    EXPECT_EQ(Get32(r, 22), c.storedCompatibility);
    EXPECT_EQ(Get32(r, 117), c.neededBuildAt117);
    EXPECT_EQ(Get32(r, 4), CalcCheckSum(r.data() + 8, 490, nullptr));
    // The needed build takes bytes 117 to 120. Everything from 121 on stays zero, even under
    // number 2328, unlike in a newly created record, which has its modification time at 129.
    for (u32 i = 121; i < kSize; ++i) ASSERT_EQ(r[i], 0) << "nothing after the needed build";
  }
  // Format 1290: the older layout, no checksum, no slots 4 and 5.
  block.version = 1290;
  // A compatibility number of 0 is not stored as such; the expected record carries 1290 in that
  // place.
  block.compatibilityVersion = 0;
  block.firstUserSurr.L = 300;
  block.SetDBDictionary(NxString("dict"), NxString("phys"));
  block.creationTime = NxDateTime(2001, 1, 2, 3, 4, 5);
  block.dictVersInfo = NxDictVersInfo();
  block.dictVersInfo.creationTime = NxDateTime(2002, 1, 2, 3, 4, 5);
  block.dictVersInfo.modificationTime = NxDateTime(2004, 1, 2, 3, 4, 5);
  block.parentBaseTime = NxDateTime(2003, 1, 2, 3, 4, 5);
  block.dictVersInfo.revision = 3;
  block.dictVersInfo.indexVersion = 2;
  block.dictVersInfo.layoutVersion = 1;
  block.dbProperties = NxADM_DBPROPS_MERGE_IXFILES;
  // Gives the slots 11, 12 and 13, the numbers Body() writes. The other fields match the builder
  // in the same way, so one comparison covers the whole record, and the writer is held to the
  // layout the reader is tested with.
  for (u32 slot = 1; slot <= 3; ++slot) block.SetInternalRecordId(slot, 10 + slot);
  block.typeMgrVersion = 4;
  ASSERT_EQ(block.Flush(), 0);
  EXPECT_EQ(Stored(block), OlderRecord(1290).Body().U16(4).Time(2004).Bytes());
  EXPECT_EQ(block.Close(), 0);
}

}  // namespace
