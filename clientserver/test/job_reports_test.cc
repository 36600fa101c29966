// The report items in a job's payload (seal-verify data, corrupted-record
// identifiers, database events, process information items), their lists
// as the kernel's streaming hands them over by type code, the lock and
// watch pair, and the root-block part of file information: golden bytes
// per form, cut items and hostile list counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clientserver/test/allocation_probe.h"
#include "clientserver/test/job_test_support.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxparamobj.h"
#include "inc/nxprocinfo.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxrecordident.h"
#include "nxcore/inc/nxsealverify.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// The reference B 0x01020304, L 0x05060708, H 0x090A, database part
// 0x0B0C, class number 0x0D0E, and its 14 stored bytes.
NxRef TheRef() {
  NxRef ref;
  ref.oid.B = 0x01020304;
  ref.oid.L = 0x05060708;
  ref.oid.H = 0x090A;
  ref.D = 0x0B0C;
  ref.clid = NxClassId(0x0D0E, 0);
  return ref;
}
// Each field is stored low byte first, in the order B, L, H, D, class number: 4 + 4 + 2 + 2 + 2 =
// 14 bytes. Every byte differs, so a swapped field or byte order shows up in a comparison.
const Bytes kRef = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05,
                    0x0A, 0x09, 0x0C, 0x0B, 0x0E, 0x0D};

// "ab" in the stored form: length word, code set, language, characters, 0x00, 0xFF.
Bytes StoredAb() {
  // The length word does not count itself: 6 = code set + language + two characters + 0x00 + 0xFF,
  // so "ab" takes 8 bytes in all. The code set and language come from a live string, so the
  // expectation follows whatever the string class assigns.
  const NxString s("ab");
  return {0x06, 0x00, s.GetCodeSet(), s.GetLanguage(), 'a', 'b', 0x00, 0xFF};
}
Bytes StoredEmpty() {
  // With no characters the length word is 4 and the whole form takes 6 bytes.
  const NxString s("");
  return {0x04, 0x00, s.GetCodeSet(), s.GetLanguage(), 0x00, 0xFF};
}

// A date-time's stored bytes, from the type manager (not the payload code).
Bytes StoredDateTime(NxTypeMgr& types, const NxDateTime& t) {
  // The stored date-time is 7 bytes; the length sums in the tests below count on the same 7.
  Bytes out(7, 0);
  types.Store(NxDATIME_T, out.data(), &t, NX_FORMAT_RECORD, 1);
  return out;
}

const NxDateTime kStamp(2026, 12, 17, 14, 52, 1);

NxProcessInfoItem* TheProcess() {
  // The caller receives a heap object: it has to go into a unique_ptr or be handed to a list.
  auto* item = new NxProcessInfoItem();
  // The id needs more than 16 bits on purpose, so that the short and the long form of the item
  // read back differently.
  item->pid = 0x00012345;
  item->threadCount = 2;
  item->requestedThreadCount = 3;
  item->messagesIn = 4;
  item->messagesOut = 5;
  item->started = kStamp;
  item->databaseName = NxString("ab");
  item->information = NxString("");
  item->hostName = NxString("ab");
  return item;
}

TEST(PayloadReports, SealVerifyDataIsTheReferenceABigEndianSealAndTheFlags) {
  JobPair p(0x1103);
  NxSealVerifyData data;
  data.ref = TheRef();
  // The seal's three words go high byte first, 0x1122 as 0x11 0x22, while the flags after it go
  // low byte first, 0x0102 as 0x02 0x01. With the 14 reference bytes the item is 14 + 6 + 2 = 22
  // bytes.
  data.seal = NxSeal(0x1122, 0x3344, 0x5566);
  data.flags = 0x0102;
  ASSERT_EQ(0, p.W().PutSealVerifyData(&data));
  EXPECT_EQ(Concat(kRef, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02, 0x01}), p.Body());

  NxSealVerifyDataList list;
  // The first R() call writes the header and copies the message into a reader, and later calls
  // return that same reader. Everything to be read must therefore be written before it.
  ASSERT_EQ(0, p.R().GetSealVerifyData(&list));
  ASSERT_EQ(1u, list.GetCount());
  const auto* read = static_cast<NxSealVerifyData*>(list.Element(0));
  EXPECT_EQ(TheRef(), read->ref);
  EXPECT_EQ(0x5566, read->seal.low);
  EXPECT_EQ(0x1122, read->seal.high);
  EXPECT_EQ(0x0102, read->flags);
}

TEST(PayloadReports, RecordIdentifierIsBlockKindReferenceAndStamp) {
  JobPair p(0x1103);
  NxRecordIdentifier id;
  id.block = 0xA1A2A3A4;
  // The record type is held in 32 bits but travels in 16, so only a value with a zero upper half
  // survives the round trip. The item is 4 + 2 + 14 + 4 = 24 bytes.
  id.recordType = 0x0000B1B2;
  id.ref = TheRef();
  id.stamp = 0xC1C2C3C4;
  ASSERT_EQ(0, p.W().PutDataCRIdentifier(&id));
  EXPECT_EQ(Concat(Concat({0xA4, 0xA3, 0xA2, 0xA1, 0xB2, 0xB1}, kRef), {0xC4, 0xC3, 0xC2, 0xC1}),
            p.Body());

  NxRecordIdentifierList list;
  ASSERT_EQ(0, p.R().GetDataCRIdentifier(&list));
  ASSERT_EQ(1u, list.GetCount());
  const auto* read = static_cast<NxRecordIdentifier*>(list.Element(0));
  EXPECT_EQ(id.block, read->block);
  EXPECT_EQ(id.recordType, read->recordType);
  EXPECT_EQ(TheRef(), read->ref);
  EXPECT_EQ(id.stamp, read->stamp);
}

TEST(PayloadReports, DatabaseEventCarriesItsStampFromVersion0x954) {
  // The two versions lie on either side of the change: the item is 12 + 8 = 20 bytes for 0x953 and
  // 27 with the stamp for 0x954.
  for (const int partner : {0x953, 0x954}) {
    SCOPED_TRACE(partner);
    JobPair p(partner);
    const NxDatabaseEvent event(0x11, 0x22, -2503, NxString("ab"), kStamp);
    ASSERT_EQ(0, p.W().PutDataDBEvent(&event));
    // The error code is a signed 32-bit number: -2503 is 0xFFFFF639, stored as 0x39 0xF6 0xFF
    // 0xFF.
    Bytes expected = Concat({0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x39, 0xF6, 0xFF, 0xFF}, StoredAb());
    if (partner >= 0x954) expected = Concat(expected, StoredDateTime(p.TypeManager(), kStamp));
    EXPECT_EQ(expected, p.Body());

    NxDatabaseEventList list;
    ASSERT_EQ(0, p.R().GetDataDBEvent(&list));
    NxDatabaseEvent* read = nullptr;
    ASSERT_EQ(0, list.Get(0, read));
    EXPECT_EQ(0x11u, read->GetEventGroup());
    EXPECT_EQ(0x22u, read->GetEventId());
    EXPECT_EQ(-2503, read->GetErrorCode());
    EXPECT_STREQ("ab", read->GetErrorText().StrGet());
    // For the older partner the reader must fill in the null date itself. The empty body checked
    // below shows that it neither expects nor leaves any stamp bytes.
    EXPECT_EQ(partner >= 0x954 ? kStamp : NxDateTime::NullValue(), read->GetTimestamp());
    EXPECT_EQ(0u, p.RJob().BodyLength());
  }
}

TEST(PayloadReports, ProcessInfoItemHasA16Or32BitProcessId) {
  // Form 0 keeps only the low 16 bits of the id, so 0x12345 is read back as 0x2345; form 1 keeps
  // all 32. The bytes hold no mark of the form, so writer and reader must be given the same one.
  const struct {
    u16 form;
    Bytes pid;
    u32 readPid;
  } cases[] = {
      {0, {0x45, 0x23}, 0x2345},
      {1, {0x45, 0x23, 0x01, 0x00}, 0x12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    JobPair p(0x1103);
    std::unique_ptr<NxProcessInfoItem> item(TheProcess());
    ASSERT_EQ(0, p.W().PutDataProcessInfoItem(item.get(), c.form));
    Bytes expected = Concat(c.pid, {2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0});
    expected = Concat(expected, StoredDateTime(p.TypeManager(), kStamp));
    // The three strings follow the date in the order database name, information, host name. The
    // empty one in the middle shows that an empty string still takes its 6 bytes.
    expected = Concat(Concat(Concat(expected, StoredAb()), StoredEmpty()), StoredAb());
    EXPECT_EQ(expected, p.Body());

    NxProcessInfoList list;
    ASSERT_EQ(0, p.R().GetDataProcessInfoItem(&list, c.form));
    NxProcessInfoItem* read = nullptr;
    ASSERT_EQ(0, list.ElementByPos(0, read));
    EXPECT_EQ(c.readPid, read->pid);
    EXPECT_EQ(5u, read->messagesOut);
    EXPECT_EQ(kStamp, read->started);
    EXPECT_STREQ("ab", read->hostName.StrGet());
  }
}

// Every item reader given its item cut short, at every length: the data
// lost code, nothing consumed, the list as it was.
TEST(PayloadReports, ACutItemIsRefusedWholeAndLeavesTheList) {
  struct Kind {
    const char* name;
    std::function<int(NxNixoComJob&)> put;
    std::function<int(NxNixoComJob&, u32&)> get;  // also answers the list's count
  };
  const NxDatabaseEvent event(1, 2, 3, NxString("ab"), kStamp);
  std::unique_ptr<NxProcessInfoItem> process(TheProcess());
  // The seal and the record keep their default values, since only the length of their stored form
  // matters here.
  NxSealVerifyData seal;
  NxRecordIdentifier record;
  const Kind kinds[] = {
      {"seal", [&](NxNixoComJob& j) { return j.PutSealVerifyData(&seal); },
       [](NxNixoComJob& j, u32& n) {
         NxSealVerifyDataList l;
         const int rc = j.GetSealVerifyData(&l);
         n = l.GetCount();
         return rc;
       }},
      {"record", [&](NxNixoComJob& j) { return j.PutDataCRIdentifier(&record); },
       [](NxNixoComJob& j, u32& n) {
         NxRecordIdentifierList l;
         const int rc = j.GetDataCRIdentifier(&l);
         n = l.GetCount();
         return rc;
       }},
      {"event", [&](NxNixoComJob& j) { return j.PutDataDBEvent(&event); },
       [](NxNixoComJob& j, u32& n) {
         NxDatabaseEventList l;
         const int rc = j.GetDataDBEvent(&l);
         n = l.GetCount();
         return rc;
       }},
      {"process", [&](NxNixoComJob& j) { return j.PutDataProcessInfoItem(process.get(), 1); },
       [](NxNixoComJob& j, u32& n) {
         NxProcessInfoList l;
         const int rc = j.GetDataProcessInfoItem(&l, 1);
         n = l.GetCount();
         return rc;
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // The whole item is written once to learn its bytes, and each cut then gets a pair of its own.
    // Version 0x1103 is above 0x954, so the event includes its stamp and the cuts fall inside that
    // too.
    JobPair whole(0x1103);
    ASSERT_EQ(0, k.put(whole.W()));
    const Bytes body = whole.Body();
    // Cuts run from one byte to one short of the whole: a 22-byte seal item is tried at lengths 1
    // to 21. An empty body is not among them.
    for (size_t cut = 1; cut < body.size(); ++cut) {
      SCOPED_TRACE(cut);
      JobPair p(0x1103);
      NxNixoComJob& r = p.ReaderOf(Bytes(body.begin(), body.begin() + cut));
      // The start value 7 is one no reader should answer, so a count of 0 afterwards really comes
      // from the list.
      u32 count = 7;
      EXPECT_EQ(ERR_NXC_DATA_LOST, k.get(r, count));
      EXPECT_EQ(0u, count);
      // The body still holds all the bytes it was given, so a failed read must not move the
      // position, even when the first fields were complete.
      EXPECT_EQ(cut, p.RJob().BodyLength());
    }
  }
}

// Lists as shell operations stream them: by type code, through the
// kernel's choice of typed operation.
TEST(PayloadReports, ListsTravelByTheirTypeCodes) {
  JobPair p(0x1103);
  NxSealVerifyDataList seals;
  NxSealVerifyData seal;
  for (u16 i = 1; i <= 2; ++i) {
    seal.ref = TheRef();
    seal.flags = i;
    // Inserting at the current count puts each seal at the end. The flags number them 1 and 2,
    // which lets the read side check the order.
    ASSERT_EQ(0, seals.Insert(seals.GetCount(), &seal));
  }
  NxRecordIdentifierList records;
  NxRecordIdentifier record;
  record.stamp = 42;
  ASSERT_EQ(0, records.Insert(0, &record));
  NxProcessInfoList processes;
  ASSERT_EQ(0, processes.Append(TheProcess()));
  NxProcessInfoList* processMember = &processes;  // held by pointer, as operations do
  constexpr u16 kSeals = NxSTREAM_LIST | NxSTREAM_SEAL_VERIFY;
  constexpr u16 kProcesses = NxSTREAM_POINTER | NxSTREAM_LIST | NxSTREAM_PROCESS_INFO1;
  // The three lists are written back to back and must be read in the same order with the same
  // codes. The total leaves room for counts and items only: 48 + 28 + 53 = 129 bytes, so no type
  // code is in the body.
  ASSERT_EQ(0, p.W().StreamW(kSeals, &seals, nullptr));
  ASSERT_EQ(0, p.W().StreamW(NxSTREAM_RECORD_IDS, &records, nullptr));
  ASSERT_EQ(0, p.W().StreamW(kProcesses, &processMember, nullptr));
  // Two seal items, one identifier, one process item, each behind its count.
  EXPECT_EQ(4u + 2 * 22 + 4 + 24 + 4 + (4 + 16 + 7 + 8 + 6 + 8), p.WJob().BodyLength());

  NxSealVerifyDataList readSeals;
  NxRecordIdentifierList readRecords;
  NxProcessInfoList readProcesses;
  // The pointer code takes the address of a pointer, so the member must already point to a list.
  // The items are then looked up in readProcesses itself.
  NxProcessInfoList* readMember = &readProcesses;
  ASSERT_EQ(0, p.R().StreamR(kSeals, &readSeals, nullptr));
  ASSERT_EQ(0, p.R().StreamR(NxSTREAM_RECORD_IDS, &readRecords, nullptr));
  ASSERT_EQ(0, p.R().StreamR(kProcesses, &readMember, nullptr));
  ASSERT_EQ(2u, readSeals.GetCount());
  EXPECT_EQ(2, static_cast<NxSealVerifyData*>(readSeals.Element(1))->flags);
  EXPECT_EQ(TheRef(), static_cast<NxSealVerifyData*>(readSeals.Element(1))->ref);
  ASSERT_EQ(1u, readRecords.GetCount());
  EXPECT_EQ(42u, static_cast<NxRecordIdentifier*>(readRecords.Element(0))->stamp);
  NxProcessInfoItem* item = nullptr;
  ASSERT_EQ(0, readProcesses.ElementByPos(0, item));
  EXPECT_EQ(0x12345u, item->pid);
  EXPECT_STREQ("ab", item->databaseName.StrGet());
  EXPECT_EQ(0u, p.RJob().BodyLength());
}

TEST(PayloadReports, AListOfPointersSendsOnlyTheItemsThatExist) {
  JobPair p(0x1103);
  NxProcessInfoList processes;
  ASSERT_EQ(0, processes.Append(TheProcess()));
  NxProcessInfoItem* none = nullptr;
  // The insertion at position 0 moves the real item to position 1, so the writer has to pass over
  // the empty slot to reach it. The count sent must be that of the existing items, 1 and not 2, or
  // the reader would look for a second item.
  ASSERT_EQ(0, processes.Insert(0, &none));  // an empty slot before it
  ASSERT_EQ(0, p.W().PutDataLList(&processes, NxSTREAM_PROCESS_INFO));
  NxProcessInfoList read;
  ASSERT_EQ(0, p.R().GetDataLList(&read, NxSTREAM_PROCESS_INFO));
  EXPECT_EQ(1u, read.GetCount());
  EXPECT_EQ(0u, p.RJob().BodyLength());
}

TEST(PayloadReports, ListsOfKindsThatDoNotAppendAreRefusedBeforeAnyByte) {
  for (const u16 code : {NxSTREAM_LOCKSPEC, NxSTREAM_DB_EVENT, static_cast<u16>(NxSTRING_T)}) {
    SCOPED_TRACE(code);
    JobPair p(0x1103);
    NxLList list(16, 0, nullptr);
    // One element makes the list non-empty, so the refusal cannot come from having nothing to
    // send. It also gives the read below a count that must stay 1.
    ASSERT_EQ(0, list.Insert(0, nullptr));
    EXPECT_EQ(ERR_NX_NOT_IMPL, p.W().PutDataLList(&list, code));
    EXPECT_EQ(0u, p.WJob().BodyLength());
    // The body claims one element and has 16 more bytes behind the count. The refusal must depend
    // on the code alone and leave all 20 bytes in place.
    NxNixoComJob& r = p.ReaderOf({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ERR_NX_NOT_IMPL, r.GetDataLList(&list, code));
    EXPECT_EQ(20u, p.RJob().BodyLength());
    EXPECT_EQ(1u, list.GetCount());
  }
}

// A count the rest of the body cannot hold is refused before the list is
// sized: nothing taken, no element made, the capacity as it was.
TEST(PayloadReports, HostileListCountsAreRefusedBeforeSizing) {
  const struct {
    u16 code;
    u32 smallest;  // stored size of the least element
  } kinds[] = {
      {NxSTREAM_SEAL_VERIFY, 22},
      {NxSTREAM_RECORD_ID, 24},
      {NxSTREAM_PROCESS_INFO, 2 + 16 + 7 + 6},
      {NxSTREAM_PROCESS_INFO1, 4 + 16 + 7 + 6},
  };
  for (const auto& k : kinds) {
    const Bytes room(3 * k.smallest, 0);  // room for three elements
    // Four is the nearest count that does not fit: four seal items need 88 bytes and only 66
    // follow the count. The large ones test the arithmetic: 0x80000000 * 22 is 0 when cut to 32
    // bits, so a product formed in that width would seem to fit.
    for (const u32 count : {0xFFFFFFFFu, 4u, 0x80000000u}) {
      SCOPED_TRACE(std::to_string(k.code) + " " + std::to_string(count));
      JobPair p(0x1103);
      // The count goes in front of the room as four bytes, low byte first, so a seal body is 4 +
      // 66 = 70 bytes.
      const Bytes body = Concat({static_cast<u8>(count), static_cast<u8>(count >> 8),
                                 static_cast<u8>(count >> 16), static_cast<u8>(count >> 24)},
                                room);
      NxNixoComJob& r = p.ReaderOf(body);
      NxLList* list = nullptr;
      NxSealVerifyDataList seals;
      NxRecordIdentifierList records;
      NxProcessInfoList processes;
      // The list must be of the type that suits the code; the last branch serves both process
      // forms, which share one list type.
      if (k.code == NxSTREAM_SEAL_VERIFY) {
        list = &seals;
      } else if (k.code == NxSTREAM_RECORD_ID) {
        list = &records;
      } else {
        list = &processes;
      }
      const u32 capacity = list->GetCurMaxCount();
      {
        // The inner block keeps the probe's lifetime to the read, so the body and the lists built
        // above are outside it. The bound grows with the body's size, not with the claimed count.
        const AllocationProbe probe;
        EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetDataLList(list, k.code));
        EXPECT_LE(probe.Largest(), AllocationProbe::Bound(body.size()));
      }
      EXPECT_EQ(0u, list->GetCount());
      EXPECT_EQ(capacity, list->GetCurMaxCount());
      EXPECT_EQ(body.size(), p.RJob().BodyLength());
    }
  }
}

TEST(PayloadReports, LockAndWatchTravelBehindAPresenceMask) {
  const NxLockSpec lock(0x0010, NxDEEP, NxLK_PERS);
  NxWatchSpec watch(0x0005, NxSHALLOW);
  watch.originid.oid.L = 0x11223344;
  // For this partner the lock is two words and a closing byte for its persistent type, 5 bytes;
  // the watch is two words and the low part of its origin, 8 bytes.
  const Bytes lockBytes = {0x10, 0x00, 0x03, 0x00, 0x01};
  const Bytes watchBytes = {0x05, 0x00, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11};  // to 0x604
  // Bit 0x01 of the mask announces the lock and bit 0x02 the watch, with the lock first when both
  // are there. The lengths 1, 6, 9 and 14 all differ, so the trace by size names the case.
  const struct {
    bool lock, watch;
    Bytes bytes;
  } cases[] = {
      {false, false, {0x00}},
      {true, false, Concat({0x01}, lockBytes)},
      {false, true, Concat({0x02}, watchBytes)},
      {true, true, Concat(Concat({0x03}, lockBytes), watchBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    JobPair p(0x604);
    ASSERT_EQ(0, p.W().PutData(c.lock ? &lock : nullptr, c.watch ? &watch : nullptr));
    EXPECT_EQ(c.bytes, p.Body());
    NxLockSpec readLock;
    NxWatchSpec readWatch;
    // GetData changes the pointers themselves: one stays on its object if that part was sent and
    // becomes null if not. The objects are therefore kept in separate variables.
    NxLockSpec* lp = &readLock;
    NxWatchSpec* wp = &readWatch;
    ASSERT_EQ(0, p.R().GetData(lp, wp));
    EXPECT_EQ(c.lock ? &readLock : nullptr, lp);
    EXPECT_EQ(c.watch ? &readWatch : nullptr, wp);
    if (c.lock) {
      EXPECT_EQ(lock.mode, readLock.mode);
      EXPECT_EQ(NxLK_PERS, readLock.type);
    }
    if (c.watch) {
      EXPECT_EQ(0x11223344u, readWatch.originid.oid.L);
    }
    EXPECT_EQ(0u, p.RJob().BodyLength());
  }
  // Partners up to 9 still get the lock in its later form inside the pair.
  JobPair old(9);
  // The form meant here has no closing type byte: the mask and two words make 5 bytes, against 6
  // for partner 0x604.
  ASSERT_EQ(0, old.W().PutData(&lock, nullptr));
  EXPECT_EQ((Bytes{0x01, 0x10, 0x00, 0x03, 0x00}), old.Body());
}

void FillRootBlock(NxFileInfoRootBlock& r) {
  // The numbers mostly differ from each other, so fields written in the wrong order are noticed.
  // The version must equal the one given to the plain record in the test below, because that field
  // travels for every partner.
  r.version = 1;
  r.databaseVersion = 0x21;
  r.compatibilityVersion = 0x22;
  r.requiredBuild = 0x23;
  r.transactionId = 0x24;
  r.serviceId = 0x25;
  r.highestSurrogate.B = 1;
  r.highestSurrogate.L = 0x26;
  r.databaseCreationTime = kStamp;
  r.dictionaryName = NxString("ab");
  r.databaseProperties = 0x0104;
  r.typeManagerVersion = 3;
  r.dictionaryVersion.revision = 9;
  r.convertToDupTree = 1;
}

TEST(PayloadFileInfo, TheRootBlockPartFollowsFromVersion0x800) {
  NxFileInfoRootBlock rootBlock(3);
  FillRootBlock(rootBlock);
  // Up to 0x7FF the record is the plain one: none of its fields travel.
  {
    // Two pairs with the same partner write the two record kinds, and equal bodies show that the
    // root block adds nothing. This holds only because both records have version 1.
    JobPair p(0x7FF), plain(0x7FF);
    NxFileInfo info(3);
    info.version = 1;
    ASSERT_EQ(0, p.W().PutDataFI(&rootBlock));
    ASSERT_EQ(0, plain.W().PutDataFI(&info));
    EXPECT_EQ(plain.Body(), p.Body());
  }
  // The common fields come to 52 bytes for 0x805, eight more than the 44 for 0x800. The root-block
  // part is 95 bytes for both.
  const u32 common0x805 = 4 * 4 + 4 + 2 + 4 + 4 + 7 + 7 + 4 + 4;
  const u32 part = 5 * 4 + 10 + 3 * 7 + 8 + 6 + 6 + 2 * 2 + 6 + 14;
  // The totals are 44 + 95 = 139 and 52 + 95 + 2 = 149. The last 2 bytes are the convertToDupTree
  // value, which 0x800 does not get, so its reader keeps 0.
  const struct {
    int partner;
    u32 length;
    u16 dupTree;  // as a revision 3 record reads it
  } cases[] = {
      {0x800, 4 * 4 + 4 + 2 + 4 + 4 + 7 + 7 + part, 0},
      {0x805, common0x805 + part + 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    ASSERT_EQ(0, p.W().PutDataFI(&rootBlock));
    const Bytes body = p.Body();
    ASSERT_EQ(c.length, body.size());
    // The part starts with the five words, right after the common fields.
    const size_t at = body.size() - part - (c.partner >= 0x805 ? 2 : 0);
    // The part begins at 139 - 95 = 44 for 0x800 and at 149 - 95 - 2 = 52 for 0x805. The database
    // version and the compatibility version, 0x21 and 0x22, must stand there.
    EXPECT_EQ((Bytes{0x21, 0, 0, 0, 0x22, 0, 0, 0}), Bytes(body.begin() + at, body.begin() + at + 8));
    NxFileInfoRootBlock read(3);
    ASSERT_EQ(0, p.R().GetDataFI(&read));
    EXPECT_EQ(0x25u, read.serviceId);
    EXPECT_EQ(rootBlock.highestSurrogate, read.highestSurrogate);
    EXPECT_EQ(kStamp, read.databaseCreationTime);
    EXPECT_STREQ("ab", read.dictionaryName.StrGet());
    EXPECT_EQ(0x0104, read.databaseProperties);
    EXPECT_EQ(9, read.dictionaryVersion.revision);
    EXPECT_EQ(c.dupTree, read.convertToDupTree);
    EXPECT_EQ(0u, p.RJob().BodyLength());
  }
  // A record of revision 2 reads the last value and drops it.
  JobPair p(0x805);
  ASSERT_EQ(0, p.W().PutDataFI(&rootBlock));
  NxFileInfoRootBlock older(2);
  // The sender is still a revision 3 record, so the 2 extra bytes are in the body. The older
  // record has to consume them although it keeps 0, or the body would not end up empty.
  ASSERT_EQ(0, p.R().GetDataFI(&older));
  EXPECT_EQ(0, older.convertToDupTree);
  EXPECT_EQ(0u, p.RJob().BodyLength());
}

}  // namespace
