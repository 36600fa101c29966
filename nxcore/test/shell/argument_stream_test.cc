// The job adapter's dispatch by type code, the trace texts of operations
// and of lock, watch and depth modes, the request-code names, and the
// shared or exclusive step of collection operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxencdesc.h"
#include "inc/nxerrordetails.h"
#include "inc/nxint64.h"
#include "inc/nxparamobj.h"
#include "inc/nxindexstream.h"
#include "inc/nxlock.h"
#include "inc/nxobjstate.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxrecordheader.h"
#include "inc/nxroot.h"
#include "inc/nxseal.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxservcons.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxfetchops.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxshellop.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

// ---- Dispatch ---------------------------------------------------------------

// Records the typed operation each field reaches, with the address it
// was given and the extra argument (element code, form, count).
class TypedRecordingAdapter : public NxJobAdapter {
 public:
  struct Call {
    std::string op;
    const void* target;
    int extra;
  };
  using NxJobAdapter::GetData;
  using NxJobAdapter::PutData;
  std::vector<Call> calls;
  int answer = 0;
  NxIndexDataStream* streamRead = nullptr;
  u16 lockModeWritten = 0;

  // Extra packs both numbers: code 2 with a count of 1 is recorded as 2001.
  int GetData(void* v, char type, u32 count) override { return Note("GetData", v, type * 1000 + static_cast<int>(count)); }
  int PutData(const void* v, char type, u32 count) override { return Note("PutData", v, type * 1000 + static_cast<int>(count)); }
  int GetDataMf(MemFile* f, u32&, u32 flags) override { return Note("GetDataMf", f, static_cast<int>(flags)); }
  int PutDataMf(const MemFile* f, u32 length, u32) override { return Note("PutDataMf", f, static_cast<int>(length)); }
  int GetData(NxLockSpec* l) override { return Note("GetLock", l, 0); }
  int PutData(const NxLockSpec* l) override {
    lockModeWritten = l != nullptr ? l->mode : 0;
    return Note("PutLock", l, 0);
  }
  // -1 marks a null pointer, so it cannot be confused with the nil watch, whose mode is recorded
  // as 0.
  int PutData(const NxWatchSpec* w) override { return Note("PutWatch", w, w != nullptr ? w->mode : -1); }
  int GetData(NxDepthMode& d) override { return Note("GetDepth", &d, 0); }
  int GetDataLList(NxLList* list, u16 element) override { return Note("GetDataLList", list, element); }
  int PutDataLList(NxLList* list, u16 element) override { return Note("PutDataLList", list, element); }
  int GetDataStream(NxIndexDataStream*& stream) override {
    // The stream is handed back even when the answer is an error; this lets a test see that
    // StreamR itself keeps a failed read away from the member.
    stream = streamRead;
    return Note("GetDataStream", nullptr, 0);
  }
  int PutDataStream(NxIndexDataStream* stream) override { return Note("PutDataStream", stream, 0); }
  int GetDataReferenceCollection(_NxExecutableCollection* c, NxShellOperation* op) override {
    return Note("GetDataReferenceCollection", c, op != nullptr ? 1 : 0);
  }
  int PutDataIndexedCollectionResult(_NxIndexedExecutableCollection* c, NxShellOperation* op) override {
    return Note("PutDataIndexedCollectionResult", c, op != nullptr ? 1 : 0);
  }
  int GetDataPCBufCollection(NxPCBufCollection* b, u16 form) override { return Note("GetDataPCBufCollection", b, form); }
  int PutDataProcessInfoItem(const NxProcessInfoItem* item, u16 form) override {
    return Note("PutDataProcessInfoItem", item, form);
  }

 private:
  int Note(const char* op, const void* target, int extra) {
    calls.push_back({op, target, extra});
    return answer;
  }
};

// An operation with nothing of its own, to hand to the adapter.
class PlainOperation : public NxShellOperation {
 public:
  NxShellOperation* Clone(u16) override { return nullptr; }
  u32 OpCode() override { return code; }
  const char* OpName() override { return "Plain"; }
  int Execute(NxServerAdminShell*, NxDatabaseShell*) override { return 0; }
  // Changeable, so that a trace test can add the asynchronous flag.
  u32 code = 0x40000001u;
};

// The codes combine: these rows show 0x1000 for a list, with the element code in the low part,
// 0x2000 for a member that holds a pointer, and 0x4000 on top for a pointer to a pointer. The
// pointers are followed here, so the typed call receives the object itself.
TEST(ArgumentStreaming, EachTypeCodeReachesItsOperationWithTheMemberItHolds) {
  PlainOperation op;
  NxLList ints(4, 0, nullptr);
  NxLList* intsPointer = &ints;
  // Written as null, a lock or watch reaches the typed call as nilLockSpec or nilWatchSpec, so the
  // call gets a real object with the mode none.
  NxLockSpec* noLock = nullptr;
  NxLockSpec lock(NxLK_EXCLUSIVE, NxFLAT);
  NxLockSpec* lockPointer = &lock;
  NxLockSpec** lockPointer2 = &lockPointer;
  NxWatchSpec* noWatch = nullptr;
  i32 number = 0;
  MemFile file(12, 8);
  NxDepthMode depth = NxDEEP;
  _NxIndexedExecutableCollection* collection = nullptr;  // only its address travels
  // Only the address is compared: the recording overrides read nothing through it, so plain bytes
  // are enough.
  char bytes[64] = {};
  struct Case {
    const char* name;
    bool write;
    u16 code;
    void* member;
    const char* op;
    const void* target;
    int extra;
  } cases[] = {
      {"base type", false, 2, &number, "GetData", &number, 2001},
      {"base type written", true, 6, &number, "PutData", &number, 6001},
      {"null lock written", true, 0x2102, &noLock, "PutLock", &nilLockSpec, 0},
      {"lock through two pointers", false, 0x6102, &lockPointer2, "GetLock", &lock, 0},
      {"null watch written", true, 0x210E, &noWatch, "PutWatch", &nilWatchSpec, 0},
      {"pointer to a list of element 7", false, 0x3007, &intsPointer, "GetDataLList", &ints, 7},
      {"list of int in place", true, 0x1007, &ints, "PutDataLList", &ints, 7},
      {"record identifiers", false, 0x117, &ints, "GetDataLList", &ints, 0x11B},
      {"database events", true, 0x11A, &ints, "PutDataLList", &ints, 0x11C},
      {"memory file with its size", true, 0x100, &file, "PutDataMf", &file, 12},
      {"memory file read", false, 0x100, &file, "GetDataMf", &file, 0},
      {"depth", false, 0x103, &depth, "GetDepth", &depth, 0},
      {"collection with its operation", false, 0x111, bytes, "GetDataReferenceCollection", bytes, 1},
      {"indexed result", true, 0x116, &collection, "PutDataIndexedCollectionResult", &collection, 1},
      {"buffers, read form", false, 0x113, bytes, "GetDataPCBufCollection", bytes, 4},
      {"buffers, write form", false, 0x114, bytes, "GetDataPCBufCollection", bytes, 2},
      {"process info, form 1", true, 0x120, bytes, "PutDataProcessInfoItem", bytes, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedRecordingAdapter adapter;
    // A positive answer other than 0 or 1, to show that the typed call's result comes back
    // unchanged.
    adapter.answer = 3;
    EXPECT_EQ(c.write ? adapter.StreamW(c.code, c.member, &op) : adapter.StreamR(c.code, c.member, &op), 3);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0].op, c.op);
    EXPECT_EQ(adapter.calls[0].target, c.target);
    EXPECT_EQ(adapter.calls[0].extra, c.extra);
  }
  TypedRecordingAdapter adapter;
  ASSERT_EQ(adapter.StreamW(0x2102, &noLock, &op), 0);
  EXPECT_EQ(adapter.lockModeWritten, NxLK_NONE);
  EXPECT_EQ(nilWatchSpec.mode, NxWATCH_NONE);
  // Nothing travels for 0x10F, either way.
  EXPECT_EQ(adapter.StreamW(0x10F, nullptr, &op), 0);
  EXPECT_EQ(adapter.StreamR(0x10F, nullptr, &op), 0);
  // The one call is the lock written above; neither use of 0x10F added another.
  EXPECT_EQ(adapter.calls.size(), 1u);
}

TEST(ArgumentStreaming, AnIndexStreamIsStoredOnlyWhenItsReadSucceeds) {
  PlainOperation op;
  // Two distinct addresses that are compared but not read through; no index stream exists here.
  NxIndexDataStream* before = reinterpret_cast<NxIndexDataStream*>(&op);
  NxIndexDataStream* read = reinterpret_cast<NxIndexDataStream*>(&before);
  // Only the negative answer keeps the old pointer; 0 and the positive 2 both store what was read.
  for (int answer : {ERR_NX_MEMORY, 0, 2}) {
    SCOPED_TRACE(answer);
    TypedRecordingAdapter adapter;
    adapter.answer = answer;
    adapter.streamRead = read;
    NxIndexDataStream* member = before;
    EXPECT_EQ(adapter.StreamR(0x2118, &member, &op), answer) << "the pointer bit is not followed";
    EXPECT_EQ(member, answer < 0 ? before : read);
  }
  TypedRecordingAdapter adapter;
  NxIndexDataStream* member = read;
  ASSERT_EQ(adapter.StreamW(0x118, &member, &op), 0);
  EXPECT_EQ(adapter.calls[0].target, read);
}

TEST(ArgumentStreaming, TheBaseAdapterAnswersNotImplementedForEveryTypedCall) {
  PlainOperation op;
  NxJobAdapter adapter;
  NxLockSpec lock;
  i32 number = 0;
  EXPECT_EQ(adapter.StreamW(0x102, &lock, &op), ERR_NX_NOT_IMPL);
  EXPECT_EQ(adapter.StreamR(2, &number, &op), ERR_NX_NOT_IMPL);
  // Not null beforehand, so the check after the call shows that GetBase clears it even while it
  // refuses.
  NxBase* base = reinterpret_cast<NxBase*>(&number);
  EXPECT_EQ(adapter.GetBase(base), ERR_NX_NOT_IMPL);
  EXPECT_EQ(base, nullptr);
}

TEST(ArgumentStreamingDeathTest, AnUnknownTypeCodeStopsTheProcess) {
  // In this style the child runs the test program anew up to this test instead of continuing from
  // a fork, which matters in a program whose tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlainOperation op;
  NxJobAdapter adapter;
  char member[16] = {};
  EXPECT_DEATH((void)adapter.StreamW(0x110, member, &op), "unknown type");
  EXPECT_DEATH((void)adapter.StreamR(0x121, member, &op), "unknown type");
}

// ---- Texts ----------------------------------------------------------------

TEST(ModeTexts, LockDepthAndTypeNames) {
  const struct {
    u16 mode;
    const char* text;
  } locks[] = {{NxLK_NONE, "none"},          {NxLK_READvDELETE, "RvD"}, {NxLK_READvWRITE, "RvW"},
               {NxLK_WRITEvWRITE, "WvW"},     {NxLK_DELETEvWRITE, "DvW"}, {NxLK_DELETEvREAD, "DvR"},
               {NxLK_EXCLUSIVE, "EXCL"},      {NxLK_TRANSACT_WRITE, "unknown lock mode"}};
  for (const auto& c : locks) EXPECT_STREQ(NxLockMode2String(c.mode), c.text) << c.mode;
  EXPECT_STREQ(NxDepthMode2String(NxNO_ONDEMAND), "no_ondemand");
  EXPECT_STREQ(NxDepthMode2String(static_cast<NxDepthMode>(9)), "unknown depth mode");
  EXPECT_STREQ(NxLockType2String(1), "persistent");
  EXPECT_STREQ(NxLockType2String(2), "unknown lock type");
}

TEST(ModeTexts, WatchModesAreWordsWithoutSeparators) {
  const struct {
    u16 mode;
    const char* text;
  } cases[] = {{0x0001, "StoreUpdate"}, {0x0002, "Update"},      {0x0030, "LockUnlock"},
               {0, "none"},             {0x003F, "StoreUpdateDeleteInsertLockUnlock"}};
  // Bit 1 already reads StoreUpdate and bit 2 Update, but with both set, as in 0x003F, Update
  // appears once.
  for (const auto& c : cases) {
    char buffer[64];
    // Filled first, so that a text without its terminating zero would be noticed.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(NxWatchMode2String(c.mode, buffer, sizeof buffer), c.text) << c.mode;
  }
  // Six bytes take five characters and the terminating zero.
  char small[6];
  EXPECT_STREQ(NxWatchMode2String(0x0001, small, sizeof small), "Store") << "cut to the buffer";
  char buffer[64];
  NxWatchSpec watch(NxWATCH_DELETE, NxSHALLOW);
  EXPECT_STREQ(NxWatchSpec2String(&watch, buffer, sizeof buffer), "Delete,shallow");
  EXPECT_STREQ(NxWatchSpec2String(nullptr, buffer, sizeof buffer), "no watch spec");
  NxLockSpec lock(NxLK_READvWRITE, NxDEEP, NxLK_PERS);
  EXPECT_STREQ(NxLockSpec2String(&lock, buffer, sizeof buffer), "RvW,deep,persistent");
  EXPECT_STREQ(NxLockSpec2String(nullptr, buffer, sizeof buffer), "no lock spec");
  // Seven characters and the terminator fill the buffer; the cut falls inside a word, not at a
  // comma.
  char tiny[8];
  EXPECT_STREQ(NxLockSpec2String(&lock, tiny, sizeof tiny), "RvW,dee");
}

TEST(ServiceNames, KnownCodesHaveTheirNamesAndGapsAreUnknown) {
  const struct {
    u16 code;
    const char* name;
  } cases[] = {{0x0002, "Echo"},        {0x1003, "Open Database"},       {0x1082, "EndSecureCommunication"},
               {0x2001, "Registering"}, {0x3018, "SetVersions"},         {0x301b, "InitializeObjectIdSettings"},
               {0x3401, "GetClassMapping"}, {0x4015, "Lock/Watch Class"}, {0x4023, "UnCheck"},
               {0x3019, "unknown"},     {0, "unknown"},                  {0xFFFF, "unknown"}};
  // 0x3019 is unknown although it lies between two named codes: the names do not form a continuous
  // range.
  for (const auto& c : cases) EXPECT_STREQ(NxGetServiceName(c.code), c.name) << std::hex << c.code;
}

// ---- Traces ---------------------------------------------------------------

// Keeps what the console writes.
class CapturedConsole : public _NxServCons {
 public:
  // Appends, so a test clears out before each text it wants to compare. The length is ignored and
  // the text taken up to its terminator; a null text adds nothing.
  void write(const char* text, int) override {
    if (text != nullptr) out += text;
  }
  void write(const NxString& text) override { out += text.StrGet(); }
  int controlTraceFile(NxString&, u16, int) override { return 0; }
  u16 GetMode() override { return NxFSC_MODE_CONSOLE; }
  std::string out;
};

class TracedOperation : public PlainOperation {
 public:
  TracedOperation() {
    ints.Insert(0, &seven);
    ints.Insert(1, &eight);
  }
  // The descriptions are static and so made once, from the offsets of the first object that asks;
  // later objects reuse them. Each table ends with a null entry. The request fields appear in the
  // line before execution, the reply fields in the line after it.
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override {
    static NxStreamDesc name{NxSTRING_T, Offset(&text), "name"};
    static NxStreamDesc lockField{0x2102, Offset(&lock), "lock"};
    static NxStreamDesc listField{0x1002, Offset(&ints), "ints"};
    static NxStreamDesc keyField{0x118, Offset(&stream), "key"};
    static NxStreamDesc countField{2, Offset(&count), "count"};
    static NxStreamDesc* requestTable[] = {&name, &lockField, &listField, &keyField, nullptr};
    static NxStreamDesc* replyTable[] = {&countField, nullptr};
    reply = replyTable;
    request = requestTable;
    return 0;
  }
  // The same for every object of the class.
  i32 Offset(const void* member) const {
    return static_cast<i32>(static_cast<const char*>(member) - reinterpret_cast<const char*>(this));
  }

  NxString text{"abc"};
  NxLockSpec lockValue{NxLK_WRITEvWRITE, NxSHALLOW};
  // Described with 0x2102, so the field is a pointer to the lock and not the lock itself.
  NxLockSpec* lock = &lockValue;
  i32 seven = 7;
  i32 eight = 8;
  NxLList ints{4, 0, nullptr};
  // Twelve bytes long, while the trace shows the first ten: abcdefghij.
  NxSimpleIndexDataStream key{0, "abcdefghijkl", 12};
  NxIndexDataStream* stream = &key;
  i32 count = 42;
};

class OperationTraces : public ::testing::Test {
 protected:
  nxtest::StartedKernel kernel_;
  CapturedConsole captured_;
  // Declared last, because it is given the address of captured_, which therefore also outlives it.
  NxServCons console_{&captured_};
};

TEST_F(OperationTraces, PreAndPostLinesShowTheFieldsOnlyWithATypeManager) {
  ASSERT_EQ(kernel_.result(), 1);
  NxTypeMgr* typeMgr = DefaultTypeMgr(nullptr);
  ASSERT_NE(typeMgr, nullptr);
  TracedOperation op;
  op.DebugPreExecute(&console_, nullptr);
  EXPECT_EQ(captured_.out, " [Plain]\n");
  captured_.out.clear();
  op.DebugPreExecute(&console_, typeMgr);
  EXPECT_EQ(captured_.out,
            " [Plain name(abc) lock(WvW,shallow,transient) ints(2 elements 7 8)"
            " key(idx key \"abcdefghij\")]\n");
  captured_.out.clear();
  op.DebugPostExecute(&console_, typeMgr, -5);
  EXPECT_EQ(captured_.out, " [Plain count{42} -> -5]");
  captured_.out.clear();
  op.DebugPostExecute(&console_, nullptr, 0);
  EXPECT_EQ(captured_.out, " [Plain -> 0]");
  captured_.out.clear();
  // An asynchronous operation shows neither name nor fields after execution, only its result.
  op.code |= NxSHELLOP_ASYNCHRONOUS;
  op.DebugPostExecute(&console_, typeMgr, 3);
  EXPECT_EQ(captured_.out, "[async -> 3]");
}

TEST_F(OperationTraces, FieldsPrintByTheirKind) {
  ASSERT_EQ(kernel_.result(), 1);
  MemFile file(20, 8);
  NxLockSpec* noLock = nullptr;
  NxWatchSpec watch(NxWATCH_LOCK, NxFLAT);
  NxIndexDataStream* noStream = nullptr;
  NxSimpleIndexDataStream shortKey(0, "xy", 2);
  NxIndexDataStream* shortStream = &shortKey;
  _NxIndexedExecutableCollection* none = nullptr;
  NxFileInfo info(0);
  // More than 32 bits can hold, so the length has to be printed as a 64-bit number.
  info.fileSize = NxInt64(static_cast<long long>(5000000000LL));
  info.clusterSize = 512;
  NxEncryptionDesc desc;
  desc.module = "Fen";
  desc.type = "blowfish";
  // Codes 0x10F and 0x10B come with a null member: their texts are printed without reading one.
  // The null pointers further down print as an empty key and as a count of 0.
  const struct {
    u16 code;
    void* member;
    const char* text;
  } cases[] = {
      {0x100, &file, "memfile 20 bytes"},
      {0x2102, &noLock, "no lock spec"},
      {0x10E, &watch, "Lock,flat"},
      {0x10F, nullptr, "<nothing>"},
      {0x10B, nullptr, "NxObjStateLockList"},
      {0x118, &noStream, "idx key <empty>"},
      {0x118, &shortStream, "idx key \"xy\""},
      {0x2115, &none, "unique.ref.coll [0]"},
      {0x105, &info, "NxFileInfo(len:5000000000, clusterSize:512)"},
      {0x11E, &desc, "Fen/blowfish"},
  };
  for (const auto& c : cases) {
    captured_.out.clear();
    StreamPrint(c.code, c.member, DefaultTypeMgr(nullptr), console_);
    EXPECT_EQ(captured_.out, c.text) << std::hex << c.code;
  }
}

// The elements that record-identifier and seal lists hold in place.
struct RecordIdentifier {
  // The printer gets an element as a bare address, so the order and types of these fields have to
  // agree with what it reads there.
  u32 block;
  u16 type;
  NxRef ref;
  u32 stamp;
};
// Read through a bare address in the same way, so its layout is fixed too.
struct SealVerifyData {
  NxRef ref;
  NxSeal seal;
  u16 mode;
};

NxRef MakeRef(u32 l, u32 block, u16 classNumber) {
  NxRef ref;
  ref.oid.L = l;
  ref.oid.B = block;
  // The second part of the class id, 1, does not show in the printed texts, which end in the class
  // number: (0:0-7#3, 12).
  ref.clid = NxClassId(classNumber, 1);
  return ref;
}

TEST_F(OperationTraces, RecordsBatchesAndListElementsPrintTheirFields) {
  ASSERT_EQ(kernel_.result(), 1);
  NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
  const NxRef seven = MakeRef(7, 3, 12);
  const NxRef nine = MakeRef(9, 4, 12);

  // Object 7's record, 40 bytes, and object 9's; a buffer on each and one
  // without a record.
  NxBufInfo record(&tm, 8, 0, 64);
  record.SetOID(seven.oid);
  ASSERT_EQ(record.WriteHeader(NxRecordHeader(seven)), NxRECORD_HEADER_SIZE);
  // Only this record gets a header and a data length; 40 is the length that the buffer's text
  // reports.
  record.SetDataLen(40);
  NxBufInfo other(&tm, 8, 0, 16);
  other.SetOID(nine.oid);
  NxPersClassBuffer buffer(nullptr, NxFLAT);
  buffer.Adopt(&record);
  NxPersClassBuffer otherBuffer(nullptr, NxFLAT);
  otherBuffer.Adopt(&other);
  NxPersClassBuffer noRecord(nullptr, NxFLAT);

  // A batch of three whose middle record was taken out again.
  NxPCBufCollection batch(3);
  ASSERT_EQ(batch.Add(buffer), 0);
  ASSERT_EQ(batch.Add(buffer), 0);
  ASSERT_EQ(batch.Add(otherBuffer), 0);
  NxPersClassBuffer taken(nullptr, NxFLAT);
  // Taking out the middle entry leaves its place: the batch still prints [3] but lists two
  // records. The number is not the capacity either, since an empty batch made for one prints [0].
  ASSERT_EQ(batch.Get_Del(1, taken), 0);
  NxPCBufCollection* batchPointer = &batch;
  NxPCBufCollection emptyBatch(1);

  NxClientId client(5, 77);
  NxObjStateObjectInfo info;
  info.object = seven;
  ASSERT_EQ(info.AppendClient(new NxObjStateObjectInfo::Client{NxClientId(5, 1), "a"}), 0);
  ASSERT_EQ(info.AppendClient(new NxObjStateObjectInfo::Client{NxClientId(6, 2), "b"}), 0);

  NxDictVersInfo versions;
  versions.creationTime = NxDateTime(2024, 3, 1, 10, 20, 30);
  versions.modificationTime = NxDateTime(2025, 12, 31, 23, 59, 58);
  versions.revision = 7;
  // A null pointer to version information prints nothing at all.
  NxDictVersInfo* noVersions = nullptr;

  RecordIdentifier identifiers[] = {{11, 2, seven, 99}, {12, 65534, nine, 100}};
  NxLList identifierList(sizeof(RecordIdentifier), 2, nullptr);
  for (auto& e : identifiers) ASSERT_EQ(identifierList.Insert(identifierList.GetCount(), &e), 0);
  NxLList* identifierPointer = &identifierList;

  // The five modes cover both named read kinds, a write and two values without a name: 0x3 with
  // 0x8 prints R-Vfy although the write bit is set, and 0x10 and 0 print as the numbers 16 and 0.
  SealVerifyData seals[] = {
      {seven, NxSeal(0, 0, 5), 0x1 | 0x4},  // read wins over write
      {nine, NxSeal(0, 0, 6), 0x3 | 0x8},
      {seven, NxSeal(0, 0, 5), 0x2},
      {nine, NxSeal(0, 0, 6), 0x10},
      {seven, NxSeal(0, 0, 5), 0},
  };
  NxLList sealList(sizeof(SealVerifyData), 2, nullptr);
  // Only the first two go into the list; the remaining three are printed as single elements.
  for (u32 i = 0; i < 2; ++i) ASSERT_EQ(sealList.Insert(i, &seals[i]), 0);
  NxLList* sealPointer = &sealList;

  const struct {
    u16 code;
    void* member;
    const char* text;
  } cases[] = {
      {0x101, &buffer, "PCB((0:0-7#3, 12)), len=40)"},
      {0x101, &noRecord, "PCB({NULL}), len=0)"},
      {0x106, &client, "ClientId(77)"},
      {0x10D, &info, "NxObjStateObjectInfo((0:0-7#3, 12), used by 2 clients)"},
      {0x2113, &batchPointer, "pc buffer,read [3] (0-7#3) (0-9#4)"},
      {0x114, &batch, "pc buffers,write [3] (0-7#3) (0-9#4)"},
      {0x114, &emptyBatch, "pc buffers,write [0]"},
      {0x119, &versions,
       "VersInfo[created=2024-03-01T10:20:30, modified=2025-12-31T23:59:58, revision=7]"},
      {0x2119, &noVersions, ""},
      {0x11B, &identifiers[0], " [stamp(99) blk(11) type(2) (0:0-7#3, 12)] "},
      {0x2117, &identifierPointer,
       "2 record identifiers  [stamp(99) blk(11) type(2) (0:0-7#3, 12)]  "
       " [stamp(100) blk(12) type(65534) (0:0-9#4, 12)] "},
      {0x11F, &seals[0], "(0-7#3)/5/R-Reg"},
      {0x11F, &seals[1], "(0-9#4)/6/R-Vfy"},
      {0x11F, &seals[2], "(0-7#3)/5/W"},
      {0x11F, &seals[3], "(0-9#4)/6/16"},
      {0x11F, &seals[4], "(0-7#3)/5/0"},
      {0x311F, &sealPointer, "2 seals (0-7#3)/5/R-Reg (0-9#4)/6/R-Vfy"},
  };
  for (const auto& c : cases) {
    captured_.out.clear();
    StreamPrint(c.code, c.member, DefaultTypeMgr(nullptr), console_);
    EXPECT_EQ(captured_.out, c.text) << std::hex << c.code;
  }
  batch.FastClear();
}

// ---- Shared or exclusive ----------------------------------------------------

class ClientBase : public NxBase {
 public:
  // The mode is fixed at construction and answered by GetCommMode; together with the concurrency
  // level it decides whether an operation shares the base or takes it alone.
  explicit ClientBase(NxCommMode mode) : mode_(mode) {}
  NxCommMode GetCommMode() const override { return mode_; }

 private:
  NxCommMode mode_;
};

// Waits, yielding, for the condition; false after a generous bound.
template <class Condition>
bool AwaitBounded(Condition condition) {
  // The condition is tested first, so one that already holds costs no wait. A lock that is never
  // given turns into a false result after 30 seconds instead of an endless loop here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    NxThreadSwitch();
  }
  return true;
}

class SharedOrExclusive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    // The level belongs to the whole process, so Run's change is undone in TearDown and later
    // tests see the old value.
    saved_ = pNIXO->clientConcurrencyLevel;
  }
  void TearDown() override { pNIXO->clientConcurrencyLevel = saved_; }

  // Two brackets on two threads and a writer that comes while one is
  // inside: the most brackets that were inside at once, and whether the
  // writer came in only when none was.
  void Run(NxCommMode mode, i32 level, bool shared, int& mostInside, bool& writerAfter) {
    pNIXO->clientConcurrencyLevel = level;
    NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
    ClientBase base(mode);
    base.SetThreadMgr(&tm);
    NxLocalDatabaseShell shell(&base, nullptr);
    nxtest::FakeResource a(&base);
    nxtest::FakeResource b(&base);
    // trying counts brackets that reach the door, entered those that ever got in, inside those in
    // at the moment. Only inside is counted down again.
    std::atomic<int> trying{0};
    std::atomic<int> entered{0};
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<bool> writerTrying{false};
    std::atomic<int> writerSaw{-1};
    auto bracket = [&](NxTransactionResource* resource) {
      PlainOperation op;
      // Counted before the call, because a thread that has to wait would otherwise not be seen.
      ++trying;
      op.SharedOrExclusive(resource, &shell, NxBEGIN, "bracket");
      const int now = ++inside;
      ++entered;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
      // the loop ends either when this thread's number is stored or when a number at least as high
      // is there.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Shared, the other bracket comes in meanwhile; exclusive, it and
      // the writer wait at the door.
      if (shared) {
        // Neither bracket leaves before both are in, so two inside at once does not depend on
        // lucky timing.
        EXPECT_TRUE(AwaitBounded([&] { return entered.load() == 2; }));
      }
      // Stay inside until the rest have come to the door, then yield 2000 times, so that a thread
      // that could wrongly get in has the chance to do so.
      EXPECT_TRUE(AwaitBounded([&] { return trying.load() == 2 && writerTrying.load(); }));
      for (int i = 0; i < 2000; ++i) NxThreadSwitch();
      // Counted down before the base is given back: the writer may enter at once after the release
      // and has to read 0.
      --inside;
      op.SharedOrExclusive(resource, &shell, NxEND, "bracket");
    };
    std::thread first(bracket, &a);
    ASSERT_TRUE(AwaitBounded([&] { return entered.load() == 1; }));
    // The second bracket starts only once the first is inside, so the first holds the base when
    // the others arrive.
    std::thread second(bracket, &b);
    std::thread writer([&] {
      // In the shared case the writer waits until both brackets are in; a writer already queued
      // could keep the second one out, and the first would then wait for it in vain.
      if (shared) (void)AwaitBounded([&] { return entered.load() == 2; });
      writerTrying = true;
      (void)shell.Synchronize(0x80000000u, NxBEGIN, "writer", nullptr);
      // Read while the writer side is held. It starts at -1, so a writer that never came in is not
      // taken for one that saw nobody.
      writerSaw = inside.load();
      (void)shell.Synchronize(0x80000000u, NxEND, "writer", nullptr);
    });
    first.join();
    second.join();
    writer.join();
    mostInside = most.load();
    writerAfter = writerSaw.load() == 0;
  }

  nxtest::StartedKernel kernel_;
  i32 saved_ = 0;
};

TEST_F(SharedOrExclusive, AClientBaseAboveLevelFourSharesTheBase) {
  int most = 0;
  bool writerAfter = false;
  Run(NxCM_CLIENT, 9, true, most, writerAfter);
  EXPECT_EQ(most, 2) << "both brackets were inside at once";
  EXPECT_TRUE(writerAfter) << "the writer came in when no bracket was inside";
}

TEST_F(SharedOrExclusive, OtherwiseTheBracketsTakeTurns) {
  // Each case lacks one of the two conditions for sharing: level 4 is not above four, and a local
  // base is not a client.
  const struct {
    NxCommMode mode;
    i32 level;
  } cases[] = {{NxCM_CLIENT, 4}, {NxCM_LOCAL, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " level " << c.level);
    int most = 0;
    bool writerAfter = false;
    Run(c.mode, c.level, false, most, writerAfter);
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(writerAfter);
  }
}

// ---- The shell operations' brackets ---------------------------------------

// The base's reader side, its writer side and critical section 11.
constexpr u32 kReaderSide = 0x40000000u;
constexpr u32 kWriterSide = 0x80000000u;
constexpr u32 kSection11 = 0x2u;

// A thread that takes what the mask selects of the shell's base and gives
// it back at once.
class Probe {
 public:
  Probe(NxDatabaseShell& shell, u32 mask)
      : thread_([&shell, mask, this] {
          (void)shell.Synchronize(mask, NxBEGIN, "probe", nullptr);
          in_ = true;
          (void)shell.Synchronize(mask, NxEND, "probe", nullptr);
        }) {}
  // Waits until the thread got in and gave back what it took. A probe that is still kept out must
  // therefore not be destroyed by the thread that holds the mask, or that thread would wait for
  // itself.
  ~Probe() { thread_.join(); }
  // The thread keeps the address of this object, so it may be neither copied nor moved.
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  bool GetsIn() { return AwaitBounded([&] { return in_.load(); }); }
  // Still waiting after many turns of the other threads.
  bool StaysOut() {
    // Waiting cannot be proved, only made likely: 2000 yields give a probe that is let in ample
    // time to say so.
    for (int i = 0; i < 2000; ++i) NxThreadSwitch();
    return !in_.load();
  }

 private:
  // Declared before thread_ and so ready before the thread starts, which may write to it at once.
  std::atomic<bool> in_{false};
  std::thread thread_;
};

// Runs `inside` where an operation's work happens: the registration of
// its callbacks (lock and watch, refreshes) or the delete itself.
class ProbingShell : public NxLocalDatabaseShell {
 public:
  explicit ProbingShell(NxBase* shellBase) : NxLocalDatabaseShell(shellBase, nullptr) {}
  int ManageCallback(_NxExecutableCollection*, NxErrorBehavior, const NxWatchSpec*,
                     int unregister) override {
    // Runs only on registration, where the flag is 0; the call that takes the callbacks back would
    // otherwise count as a second pass.
    if (unregister == 0 && inside) inside();
    return 0;
  }
  int LockWatch(_NxExecutableCollection*, NxErrorBehavior, const NxLockSpec*,
                const NxWatchSpec*) override {
    return 0;
  }
  int Delete(_NxExecutableCollection*, NxErrorBehavior, NxDepthMode, const NxLockSpec*,
             const NxWatchSpec*) override {
    if (inside) inside();
    return 0;
  }
  int ConcurrentDelete(_NxExecutableCollection*, NxDepthMode, const NxLockSpec*,
                       const NxWatchSpec*, const NxParameterSet*) override {
    if (inside) inside();
    return 0;
  }
  int PostDelete(int result, _NxExecutableCollection*, NxErrorBehavior) override { return result; }
  std::function<void()> inside;
};

class ShellBrackets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }
  nxtest::StartedKernel kernel_;
};

TEST_F(ShellBrackets, EachOperationHoldsItsSidesWhileItWorksAndNothingAfterwards) {
  // Declared outside the table because the fail-over case captures it by reference and is made
  // only later in the loop.
  const u16 readOnly = 0;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<NxShellOperation>()> make;
    // Holding the reader side keeps writers out and lets other readers in; holding the writer side
    // keeps out both. The refreshes take section 11 as well, while lock and watch leaves it free.
    std::vector<u32> heldOut;  // what another thread cannot take meanwhile
    std::vector<u32> letIn;    // what it can
  };
  const Case cases[] = {
      {"lock and watch",
       [] { return std::make_unique<NxShellLockWatchOperation>(NxGO_ON, nullptr, nullptr, nullptr); },
       {kWriterSide},
       {kReaderSide, kSection11}},
      {"refresh",
       [] { return std::make_unique<NxShellRefreshOperation>(NxGO_ON, nullptr, nullptr, nullptr); },
       {kWriterSide, kSection11},
       {kReaderSide}},
      {"fail-over refresh",
       [&] {
         return std::make_unique<NxShellFailoverRefreshOperation>(NxGO_ON, nullptr, nullptr,
                                                                  nullptr, readOnly);
       },
       {kWriterSide, kSection11},
       {kReaderSide}},
      {"delete",
       [] {
         return std::make_unique<NxShellDeleteOperation>(NxGO_ON, nullptr, NxFLAT, nullptr, nullptr);
       },
       {kReaderSide, kWriterSide, kSection11},
       {}},
      {"concurrent delete",
       [] {
         return std::make_unique<NxShellConcurrentDeleteOperation>(nullptr, NxFLAT, nullptr,
                                                                   nullptr, nullptr, 0);
       },
       {kReaderSide, kWriterSide, kSection11},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
    ClientBase base(NxCM_LOCAL);
    base.SetThreadMgr(&tm);
    ProbingShell shell(&base);
    // Probes that are kept out live here beyond the callback: their destructors join, which can
    // end only after Execute has given everything back.
    std::vector<std::unique_ptr<Probe>> waiting;
    int reached = 0;
    shell.inside = [&] {
      ++reached;
      // The ones that can enter go first, each finished before the next; a writer already waiting
      // could otherwise hold up a reader.
      for (const u32 mask : c.letIn) {
        Probe probe(shell, mask);
        EXPECT_TRUE(probe.GetsIn()) << std::hex << mask;
      }
      for (const u32 mask : c.heldOut) {
        waiting.push_back(std::make_unique<Probe>(shell, mask));
        EXPECT_TRUE(waiting.back()->StaysOut()) << std::hex << mask;
      }
    };
    std::unique_ptr<NxShellOperation> op = c.make();
    (void)shell.Execute(op.get());
    // Without this, an operation that never reached its work would pass with nothing probed.
    EXPECT_EQ(1, reached);
    // Given back: the waiting threads come in, and so does anyone later.
    for (auto& probe : waiting) EXPECT_TRUE(probe->GetsIn());
    waiting.clear();
    for (const u32 mask : {kReaderSide, kWriterSide, kSection11}) {
      Probe later(shell, mask);
      EXPECT_TRUE(later.GetsIn()) << std::hex << mask;
    }
  }
}

// A resource whose begin opens a level, as a direct (not shadow)
// transaction's does.
class LevelResource : public nxtest::FakeResource {
 public:
  using nxtest::FakeResource::FakeResource;
  // Counts the level up and returns it, so the first Begin gives 1.
  int _Begin() override { return ++level_; }
};

// A base whose current transaction is a test one, with a resource a
// level deep: a delete of its collection takes the batch path.
class BatchBase : public ClientBase {
 public:
  BatchBase() : ClientBase(NxCM_LOCAL), resource(this) {}
  NxTransaction* CurrentTransaction() override { return &txn; }
  NxBaseState GetState() const override { return NxOPENED; }
  NxTransaction txn;
  LevelResource resource;
};

// A delete that the batch path refuses in its pre-call did no work and
// took no section 11, but gives the writer side back all the same.
TEST_F(ShellBrackets, ADeleteRefusedInItsPreCallHoldsNothingAfterwards) {
  // Process-wide, so it is saved here and put back at the end.
  const NxTransactionBehavior saved = pNIXO->transactionBehavior;
  pNIXO->transactionBehavior = NxTransactionByBase;
  for (const NxErrorBehavior behaviour : {NxALL_OR_NOTHING, NxGO_ON}) {
    SCOPED_TRACE(behaviour);
    NxThreadMgr tm(nullptr, NxTHREADMGR_ALL_CS);
    BatchBase base;
    base.SetThreadMgr(&tm);
    ASSERT_EQ(base.txn.RegisterResource(&base.resource), 0);
    // The steps up to the collection's resource are asserted because they lead to the batch path;
    // without a direct resource that is a level deep the delete would go another way and the case
    // would show nothing.
    ASSERT_EQ(base.resource.Begin(), 1);
    ASSERT_EQ(base.resource.IsShadow(), 0);
    ProbingShell shell(&base);
    int reached = 0;
    shell.inside = [&] { ++reached; };
    {
      // In a scope of its own, so that the collection is gone before its resource is taken from
      // the transaction.
      _NxIndexedExecutableCollection refs(&base, nullptr);
      ASSERT_EQ(refs.GetCtrErr(), 0);
      ASSERT_EQ(refs.GetTransactionResource(), &base.resource);
      NxLockSpec lock(NxLK_WRITEvWRITE, NxFLAT);
      // All-or-nothing is refused as such; going on, the lock specification is.
      NxShellDeleteOperation op(behaviour, &refs, NxFLAT,
                                behaviour == NxGO_ON ? &lock : nullptr, nullptr);
      EXPECT_EQ(shell.Execute(&op), ERR_NX_BATCH_TRANS_NOT_ALLOWED);
      EXPECT_EQ(reached, 0) << "the shell's delete did not run";
      // The writer side was taken before the refusal. Were it still held, neither it nor the
      // reader side could be had by another thread.
      for (const u32 mask : {kReaderSide, kWriterSide, kSection11}) {
        Probe later(shell, mask);
        EXPECT_TRUE(later.GetsIn()) << std::hex << mask;
      }
    }
    (void)base.txn.DeregisterResource(&base.resource, 0, 0);
  }
  pNIXO->transactionBehavior = saved;
}

}  // namespace
