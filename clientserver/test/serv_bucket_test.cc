// The server bucket against the server program: the example's items made
// by a local kernel before the server starts, walked, counted, searched,
// read in batches and changed through the bucket requests, and hostile
// requests answered with their codes while the server goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/com_reg_mgr.h"
#include "clientserver/ref_query_list.h"
#include "clientserver/serv_bucket_frame.h"
#include "clientserver/service_codes.h"
#include "clientserver/test/example_kernel.h"
#include "clientserver/test/item_records.h"
#include "inc/nxgenqry.h"
#include "inc/nxinit.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "clientserver/test/request_fields.h"
#include "clientserver/test/main_server_test_support.h"
#include "clientserver/test/server_process.h"
#include "inc/nxcomreg.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

using nxtest::ItemRecord;
using nxtest::RawClient;

constexpr u16 kV = 0x1103;
// Seek modes (the job layer's headers name other things alike).
enum SeekMode : u16 { kStart = 0, kCurrent = 1 };
// The extent's index number.
constexpr i16 kExtent = -2;
// The items made before the server starts.
constexpr u32 kItems = 10000;

using nxtest::Fields;
using nxtest::Put;
using nxtest::PutRecord;
using nxtest::Then;
using nxtest::TracedRequests;

Fields PutBytes(std::vector<u8> bytes) {
  return [bytes](NxNixoComJob* job) {
    return bytes.empty() ? 0 : job->PutData(bytes.data(), static_cast<u32>(bytes.size()));
  };
}
Fields PutNoLockWatch() {
  return [](NxNixoComJob* job) {
    return job->PutData(static_cast<const NxLockSpec*>(nullptr),
                        static_cast<const NxWatchSpec*>(nullptr));
  };
}
Fields PutLockOnly(NxLockSpec lock) {
  return [lock](NxNixoComJob* job) {
    return job->PutData(&lock, static_cast<const NxWatchSpec*>(nullptr));
  };
}
Fields CursorId(u64 id) { return Put(id, NxU8B_T); }

// A record read back: its state word and its bytes (the persistent class
// buffer's form).
int GetStateAndBytes(NxNixoComJob* job, std::vector<u8>& bytes) {
  i16 state = 0;
  u32 word = 0, length = 0;
  NxObjId depend;
  int rc = job->GetData(&state, Nx2B_T, 1);
  if (rc == 0) rc = job->GetData(&word, NxU4B_T, 1);
  if (rc == 0) rc = job->GetData(&depend, NxOBJID_T, 1);
  if (rc == 0) rc = job->GetData(&length, NxU4B_T, 1);
  if (rc == 0 && length > 65536) rc = ERR_NXC_DATA_LOST;
  if (rc == 0) {
    bytes.resize(length);
    if (length != 0) rc = job->GetData(bytes.data(), length);
  }
  return rc;
}

// A record of a batch: its object id, then the record.
struct BatchRecord {
  NxObjId id;
  std::vector<u8> bytes;
};
int GetRecord(NxNixoComJob* job, BatchRecord& record) {
  const int rc = job->GetData(&record.id, NxOBJID_T, 1);
  return rc < 0 ? rc : GetStateAndBytes(job, record.bytes);
}

// The reply of a batch (SeekGet, SearchGet): the count, the references,
// then the records to the end of the body.
int GetBatch(NxNixoComJob* job, std::vector<NxRef>& refs, std::vector<BatchRecord>& records) {
  i16 got = 0;
  int rc = job->GetData(&got, Nx2B_T, 1);
  for (i16 i = 0; rc == 0 && i < got; ++i) {
    NxRef ref;
    rc = job->GetData(&ref, NxREF_T, 1);
    refs.push_back(ref);
  }
  while (rc == 0 && job->Job()->BodyLength() > 0) {
    BatchRecord record;
    rc = GetRecord(job, record);
    records.push_back(record);
  }
  return rc;
}

// A query of Item and which items it holds for (item i has the number
// i + 1 and the text of seed i + 1).
struct ItemPredicate {
  const char* what;
  std::function<int(NxGenericQuery&)> write;
  std::function<bool(i32 number, const std::string& text)> holds;
  bool sub;  // over every seventh item instead of the extent
};

// A condition on the number, stored as a 4-byte integer.
int SetNumber(NxGenericQuery& q, i32 value, u16 op) {
  const int rc = q.SetMember(NxString("number"));
  return rc < 0 ? rc : q.SetValue(Nx4B_T, 1, &value, op, 1, 0);
}

std::vector<ItemPredicate> ItemPredicates() {
  const NxString text("text");
  const std::string t77 = nxtest::ItemText(77);
  return {
      {"number < 50 (the index)",
       [=](NxGenericQuery& q) { return SetNumber(q, 50, NxCMP_LT); },
       [](i32 n, const std::string&) { return n < 50; }, false},
      {"number >= 9990 OR number = 4711 (the index)",
       [=](NxGenericQuery& q) {
         int rc = SetNumber(q, 9990, NxCMP_GTE);
         if (rc == 0) rc = q.SetBoolOp(NxOR);
         if (rc == 0) rc = SetNumber(q, 4711, NxCMP_EQ);
         return rc;
       },
       [](i32 n, const std::string&) { return n >= 9990 || n == 4711; }, false},
      {"100 < number <= 120 (the index)",
       [=](NxGenericQuery& q) {
         int rc = SetNumber(q, 100, NxCMP_GT);
         if (rc == 0) rc = q.SetBoolOp(NxAND);
         if (rc == 0) rc = SetNumber(q, 120, NxCMP_LTE);
         return rc;
       },
       [](i32 n, const std::string&) { return n > 100 && n <= 120; }, false},
      {"text of seed 77 (a scan)",
       [=](NxGenericQuery& q) { return q.Set(text, NxString(t77.c_str()), NxCMP_EQ); },
       [=](i32, const std::string& s) { return s == t77; }, false},
      {"text > \"yx\" AND number < 3000 (index and scan)",
       [=](NxGenericQuery& q) {
         int rc = q.Set(text, NxString("yx"), NxCMP_GT);
         if (rc == 0) rc = q.SetBoolOp(NxAND);
         if (rc == 0) rc = SetNumber(q, 3000, NxCMP_LT);
         return rc;
       },
       [](i32 n, const std::string& s) { return s > "yx" && n < 3000; }, false},
      {"sub-query: number < 3000 over every seventh item",
       [=](NxGenericQuery& q) { return SetNumber(q, 3000, NxCMP_LT); },
       [](i32 n, const std::string&) { return n < 3000; }, true},
      {"sub-query: text < \"c\" over every seventh item",
       [=](NxGenericQuery& q) { return q.Set(text, NxString("c"), NxCMP_LT); },
       [](i32, const std::string& s) { return s < "c"; }, true},
  };
}

// The per-reference test: the first forty of every seventh item (numbers
// 1, 8, ..., 274) against number < 120, which holds for seventeen of them.
constexpr u32 kRefsOver = 40;
constexpr i32 kRefsBelow = 120;

// The filters of a cursor on the extent: one the number index answers and
// one that reads each object.
std::vector<ItemPredicate> ItemFilters() {
  const NxString text("text");
  return {
      {"filter number < 50 (the index)",
       [](NxGenericQuery& q) { return SetNumber(q, 50, NxCMP_LT); },
       [](i32 n, const std::string&) { return n < 50; }, false},
      {"filter text < \"ab\" (a scan)",
       [=](NxGenericQuery& q) { return q.Set(text, NxString("ab"), NxCMP_LT); },
       [](i32, const std::string& s) { return s < "ab"; }, false},
  };
}

// The example's items in "items_db" made by a local kernel, and the server
// on that directory.
class ServBucket : public ::testing::Test {
 protected:
  ServBucket() : types_(NxRECENT_TMGR_VERSION) {}

  static void SetUpTestSuite() { MakeFiles(kItems, /*withQueries=*/true); }

  // One set of files for the program: making ten thousand items is the
  // slow part, and a process binds the example's factories to the first
  // dictionary it makes. Each test copies them before its server starts.
  // The first suite of the program to run makes them (this one runs
  // before the suites derived from it).
  static void MakeFiles(u32 count, bool withQueries) {
    if (made_ != nullptr) return;
    made_ = std::make_unique<nxtest::TempDir>();
    const std::string config =
        made_->Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + made_->path() + "\n",
                                                       NX_CLIENTSERVER_MODULE_DIR));
    items_ = std::make_unique<std::vector<ItemRecord>>();
    madeRc_ = nxtest::MakeItemsDatabase(config, made_->path() + "/items_db", count, *items_,
                                        /*byNumber=*/true);
    // The queries run by a local kernel on a copy of the files, before
    // any transport runs in this process.
    queries_ = std::make_unique<std::vector<nxtest::ItemQuery>>();
    if (madeRc_ != 0 || items_->empty() || !withQueries) return;
    std::vector<NxRef> everySeventh;
    for (size_t i = 0; i < items_->size(); i += 7) everySeventh.push_back((*items_)[i].ref);
    for (const ItemPredicate& p : ItemPredicates()) {
      nxtest::ItemQuery q;
      q.write = p.write;
      if (p.sub) q.over = everySeventh;
      queries_->push_back(q);
    }
    // Behind them: the per-reference test of forty items, and the
    // filters.
    nxtest::ItemQuery refs;
    refs.write = [](NxGenericQuery& q) { return SetNumber(q, kRefsBelow, NxCMP_LT); };
    refs.over.assign(everySeventh.begin(), everySeventh.begin() + kRefsOver);
    refs.kind = nxtest::ItemQuery::kRefs;
    queries_->push_back(refs);
    for (const ItemPredicate& p : ItemFilters()) {
      nxtest::ItemQuery filter;
      filter.write = p.write;
      filter.kind = nxtest::ItemQuery::kFilter;
      queries_->push_back(filter);
    }
    queryFiles_ = std::make_unique<nxtest::TempDir>();
    const std::string cp = "cp -a '" + made_->path() + "/.' '" + queryFiles_->path() + "/'";
    queriesRc_ = std::system(cp.c_str());
    const std::string queryConfig = queryFiles_->Write(
        "maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + queryFiles_->path() + "\n",
                                          NX_CLIENTSERVER_MODULE_DIR));
    if (queriesRc_ == 0) {
      queriesRc_ = nxtest::RunItemQueries(queryConfig, queryFiles_->path() + "/items_db",
                                          items_->front().ref.clid, kV, *queries_);
    }
  }

  void SetUp() override {
    ASSERT_EQ(0, madeRc_);
    ASSERT_EQ(kItems, items_->size());
    const std::string copy = "cp -a '" + made_->path() + "/.' '" + dir_.path() + "/'";
    ASSERT_EQ(0, std::system(copy.c_str()));
    config_ = dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                           NX_CLIENTSERVER_MODULE_DIR));
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    server_ = nxtest::ServerProgramOn(NX_SERVER_PROGRAM, dir_.path(), NX_CLIENTSERVER_MODULE_DIR);
    ASSERT_TRUE(server_->WaitFor("Running on service " + server_->port + "."))
        << server_->Output();
  }

  // The served port, and what the server said so far.
  virtual std::string Port() const { return server_->port; }
  virtual std::string Output() const { return server_->Output(); }

  const std::vector<ItemRecord>& Items() const { return *items_; }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // The configuration of a client kernel of the server's files, with the
  // global keys `global`.
  std::string ClientConfig(const std::string& global = "") {
    return dir_.Write("client.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + global +
                                                             "[servers\\shop]\nname=127.0.0.1\nservice=" +
                                                             server_->port + "\ntransportSecurity=plain\n",
                                                         NX_CLIENTSERVER_MODULE_DIR));
  }

  // A client with "items_db" open and the id of Item's bucket (0 when
  // either failed).
  std::unique_ptr<RawClient> OpenItems(u64& bucket) {
    auto client = std::make_unique<RawClient>(&types_, Port());
    NxOpenDatabaseRequest open;
    open.databaseName = NxString(Path("items_db").c_str());
    open.openMode = 2;
    NxOpenDatabaseReply opened;
    int rc = client->rc == 0 ? client->ConnectPlainly() : client->rc;
    if (rc == 0) {
      u32 id = 0;
      rc = client->Send(NxSC_OPEN_DATABASE, id,
                        [&](NxNixoComJob* job) { return NxPutPayload(job, open, kV); });
      if (rc == 0) {
        rc = client->Receive(id, [&](NxNixoComJob* job) { return NxGetPayload(job, opened, kV); });
      }
    }
    EXPECT_EQ(0, rc) << Output();
    bucket = rc == 0 ? BucketId(*client) : 0;
    return client;
  }
  // "Registering" of the bucket of Item's class.
  u64 BucketId(RawClient& client) {
    char name[32];
    std::snprintf(name, sizeof name, "%05d.idx", Items().front().ref.clid.classNumber);
    u32 id = 0;
    EXPECT_EQ(0, client.Send(
                     NxSC_REGISTERING, id,
                     [&](NxNixoComJob* job) {
                       const u16 kind = NxSERVICE_BUCKET;
                       NxString text(name);
                       int r = job->PutData(&kind, NxU2B_T, 1);
                       if (r == 0) r = job->PutData(&text, NxSTRING_T, 1);
                       return r;
                     },
                     NxSERVICE_REGISTRATION, NxREGISTRATION_SERVICE_ID));
    u64 bucket = 0;
    EXPECT_EQ(0, client.Receive(id, [&](NxNixoComJob* job) {
      return job->GetData(&bucket, NxU8B_T, 1);
    }));
    return bucket;
  }
  u32 Register(RawClient& client) {
    NxRegisterTransactionRequest txn;
    NxRegisterTransactionReply registered;
    u32 job = 0;
    EXPECT_EQ(0, client.Send(NxSC_REGISTER_TRANSACTION, job,
                             [&](NxNixoComJob* j) { return NxPutPayload(j, txn, kV); }));
    EXPECT_EQ(0, client.Receive(job, [&](NxNixoComJob* j) {
      return NxGetPayload(j, registered, kV, txn.modelFlags);
    }));
    return registered.transactionId;
  }
  int Deregister(RawClient& client, u32 txn) {
    return client.Request(NxSC_DEREGISTER_TRANSACTION, [](NxNixoComJob*) { return 0; },
                          NxSERVICE_CLIENT_PROCESS, 1, txn);
  }

  // A bucket request and its reply's code; `get` reads the reply.
  int Ask(RawClient& client, u64 bucket, u16 code, const Fields& fields, u32 txn = 0,
          const Fields& get = [](NxNixoComJob*) { return 0; }) {
    u32 id = 0;
    const int sent = client.Send(code, id, fields, NxSERVICE_BUCKET, bucket, txn);
    if (sent < 0) return sent;
    return client.Receive(id, get);
  }
  // A new cursor on the extent (0 when refused).
  u64 Cursor(RawClient& client, u64 bucket, u32 txn) {
    u64 cursor = 0;
    EXPECT_EQ(0, Ask(client, bucket, NxSC_CRUCREATE, Put(kExtent, Nx2B_T), txn,
                     [&](NxNixoComJob* job) { return job->GetData(&cursor, NxU8B_T, 1); }));
    return cursor;
  }
  // One step of a cursor: the reference it moves to (rc its answer).
  NxRef Step(RawClient& client, u64 bucket, u64 cursor, i32 step, SeekMode mode, int& rc,
             u32 txn = 0) {
    NxRef ref;
    rc = Ask(client, bucket, NxSC_SEEK_RD,
             Then({CursorId(cursor), Put(step, NxINT_T), Put(static_cast<u16>(mode), NxU2B_T),
                   Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<i8>(0), NxCHAR_T),
                   Put(static_cast<u16>(0), NxU2B_T)}),
             txn, [&](NxNixoComJob* job) { return job->GetData(&ref, NxREF_T, 1); });
    return ref;
  }
  // A batch of up to `count` references with their records.
  int Batch(RawClient& client, u64 bucket, u64 cursor, u32 txn, i32 step, SeekMode mode,
            i16 count, std::vector<NxRef>& refs, std::vector<BatchRecord>& records) {
    refs.clear();
    records.clear();
    return Ask(client, bucket, NxSC_SEEK_GET,
               Then({CursorId(cursor), Put(step, NxINT_T), Put(static_cast<u16>(mode), NxU2B_T),
                     Put(count, Nx2B_T), PutNoLockWatch(), PutNoLockWatch(),
                     Put(static_cast<u16>(0), NxU2B_T)}),
               txn, [&](NxNixoComJob* job) { return GetBatch(job, refs, records); });
  }
  // BkGet of one object without further ones: the answer, the record.
  int Get(RawClient& client, u64 bucket, u32 txn, const NxRef& ref, std::vector<u8>& bytes) {
    bytes.clear();
    return Ask(client, bucket, NxSC_BK_GET,
               Then({Put(ref, NxREF_T), PutNoLockWatch(), PutNoLockWatch(),
                     Put(static_cast<i16>(0), Nx2B_T)}),
               txn, [&](NxNixoComJob* job) {
                 NxRef answered;
                 const int rc = job->GetData(&answered, NxREF_T, 1);
                 if (rc < 0 || job->Job()->BodyLength() == 0) return rc;
                 return GetStateAndBytes(job, bytes);
               });
  }
  // The number of objects in the extent, and the answer.
  int Count(RawClient& client, u64 bucket, u32& count) {
    return Ask(client, bucket, NxSC_GET_NUM, Put(kExtent, Nx2B_T), 0,
               [&](NxNixoComJob* job) { return job->GetData(&count, NxU4B_T, 1); });
  }

  // The stored records of `items` read by a local kernel once the server
  // stopped.
  std::vector<ItemRecord> ReadBack(const std::vector<ItemRecord>& items) {
    server_.reset();
    std::vector<ItemRecord> copy = items;
    EXPECT_EQ(0, nxtest::ReadItemRecords(config_, Path("items_db"), copy));
    return copy;
  }

  // Made once for the test program, and removed when it ends.
  static std::unique_ptr<nxtest::TempDir> made_;
  static std::unique_ptr<std::vector<ItemRecord>> items_;
  static int madeRc_;
  static std::unique_ptr<nxtest::TempDir> queryFiles_;
  static std::unique_ptr<std::vector<nxtest::ItemQuery>> queries_;  // run locally
  static int queriesRc_;

  nxtest::TempDir dir_;
  NxTypeMgr types_;
  std::string config_;
  std::unique_ptr<nxtest::TransportRunning> transport_;
  std::unique_ptr<nxtest::PlainTransport> plain_;
  std::unique_ptr<nxtest::ServerProcess> server_;
};

std::unique_ptr<nxtest::TempDir> ServBucket::made_;
std::unique_ptr<std::vector<ItemRecord>> ServBucket::items_;
int ServBucket::madeRc_ = -1;
std::unique_ptr<nxtest::TempDir> ServBucket::queryFiles_;
std::unique_ptr<std::vector<nxtest::ItemQuery>> ServBucket::queries_;
int ServBucket::queriesRc_ = -1;

// One search value: an i32 number.
Fields PutNumberSpec(i32 number) {
  return Then({Put(static_cast<u8>(Nx4B_T), NxU1B_T), Put(static_cast<u32>(1), NxU4B_T),
               Put(number, Nx4B_T)});
}

// The items in the order of their object ids, as the extent holds them.
std::vector<NxRef> ByObjectId(const std::vector<ItemRecord>& items) {
  std::vector<NxRef> refs;
  for (const ItemRecord& item : items) refs.push_back(item.ref);
  std::sort(refs.begin(), refs.end(), [](const NxRef& a, const NxRef& b) {
    if (a.oid.H != b.oid.H) return a.oid.H < b.oid.H;
    if (a.oid.L != b.oid.L) return a.oid.L < b.oid.L;
    return a.oid.B < b.oid.B;
  });
  return refs;
}

// ---- Walks, counts and batches -----------------------------------------------------

// The whole extent walked through the server in batches of 100 gives the
// references the local kernel made, in object-id order; the count agrees,
// and the records read through the bucket are byte for byte the stored
// ones.
TEST_F(ServBucket, AWalkInBatchesGivesEveryItemAndItsStoredRecord) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  u32 count = 0;
  ASSERT_EQ(0, Count(*client, bucket, count));
  EXPECT_EQ(kItems, count);

  const u32 txn = Register(*client);
  ASSERT_NE(0u, txn);
  const u64 cursor = Cursor(*client, bucket, txn);
  ASSERT_NE(0u, cursor);
  std::vector<NxRef> walked;
  std::vector<BatchRecord> records;
  i32 step = 0;
  SeekMode mode = kStart;
  for (int round = 0; round < 200; ++round) {
    std::vector<NxRef> refs;
    std::vector<BatchRecord> got;
    const int rc = Batch(*client, bucket, cursor, txn, step, mode, 100, refs, got);
    if (rc == ERR_NX_RANGE || refs.empty()) break;
    ASSERT_LE(0, rc) << server_->Output();
    walked.insert(walked.end(), refs.begin(), refs.end());
    records.insert(records.end(), got.begin(), got.end());
    step = 1;
    mode = kCurrent;
  }
  const std::vector<NxRef> expected = ByObjectId(Items());
  ASSERT_EQ(expected.size(), walked.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(expected[i] == walked[i]) << "position " << i;
  }
  // Every reference of a batch brought its record, byte for byte as the
  // kernel stored it.
  std::map<u32, const ItemRecord*> byLow;
  for (const ItemRecord& item : Items()) byLow[item.ref.oid.L] = &item;
  ASSERT_EQ(expected.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(records[i].id == walked[i].oid) << "record " << i;
    ASSERT_EQ(byLow.at(walked[i].oid.L)->bytes, records[i].bytes) << "record " << i;
  }
  // Each record read through the bucket is the one the kernel stored.
  for (size_t i = 0; i < Items().size(); i += 997) {
    std::vector<u8> bytes;
    ASSERT_EQ(0, Get(*client, bucket, txn, Items()[i].ref, bytes)) << server_->Output();
    EXPECT_EQ(Items()[i].bytes, bytes) << "item " << i;
  }
  EXPECT_EQ(0, Deregister(*client, txn));
}

// A batch asked for three at the end of the extent answers the two that
// are left; a step walks one by one.
TEST_F(ServBucket, ABatchAtTheEndAnswersWhatIsLeftAndAStepMovesByOne) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u32 txn = Register(*client);
  const u64 cursor = Cursor(*client, bucket, txn);
  ASSERT_NE(0u, cursor);
  const std::vector<NxRef> expected = ByObjectId(Items());
  std::vector<NxRef> refs;
  std::vector<BatchRecord> records;
  ASSERT_LE(0, Batch(*client, bucket, cursor, txn, static_cast<i32>(kItems - 2), kStart, 3, refs,
                     records))
      << server_->Output();
  ASSERT_EQ(2u, refs.size());
  EXPECT_TRUE(refs[0] == expected[kItems - 2]);
  EXPECT_TRUE(refs[1] == expected[kItems - 1]);
  ASSERT_EQ(2u, records.size()) << "two records travel with the two references";
  EXPECT_TRUE(records[0].id == refs[0].oid);
  EXPECT_TRUE(records[1].id == refs[1].oid);

  int rc = 0;
  NxRef first = Step(*client, bucket, cursor, 0, kStart, rc, txn);
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(first == expected[0]);
  NxRef second = Step(*client, bucket, cursor, 1, kCurrent, rc, txn);
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(second == expected[1]);
  // A batch of one, then of five, four and one again on the same worker
  // threads: every batch gives the right references.
  for (i16 count : {1, 3, 5, 4, 1}) {
    ASSERT_LE(0, Batch(*client, bucket, cursor, txn, 0, kStart, count, refs, records));
    ASSERT_EQ(static_cast<size_t>(count), refs.size());
    ASSERT_EQ(refs.size(), records.size());
    for (i16 i = 0; i < count; ++i) {
      EXPECT_TRUE(refs[static_cast<size_t>(i)] == expected[static_cast<size_t>(i)]);
      EXPECT_TRUE(records[static_cast<size_t>(i)].id == refs[static_cast<size_t>(i)].oid);
    }
  }
  EXPECT_EQ(0, Deregister(*client, txn));
}

// A batch of one needs no array; a larger batch grows the thread's array
// to exactly its count, and a smaller one after it reuses that array.
TEST(ServBucketThreadRefs, TheArrayGrowsToTheCountAndIsReusedBySmallerBatches) {
  EXPECT_EQ(nullptr, nxservbucket::ThreadRefs(1));
  EXPECT_EQ(0u, nxservbucket::ThreadRefDim());
  NxRef* three = nxservbucket::ThreadRefs(3);
  ASSERT_NE(nullptr, three);
  EXPECT_EQ(3u, nxservbucket::ThreadRefDim());
  NxRef* five = nxservbucket::ThreadRefs(5);
  ASSERT_NE(nullptr, five);
  EXPECT_EQ(5u, nxservbucket::ThreadRefDim());
  five[4].oid.L = 4;  // the whole array can be written
  EXPECT_EQ(five, nxservbucket::ThreadRefs(4)) << "reused";
  EXPECT_EQ(5u, nxservbucket::ThreadRefDim());
  EXPECT_EQ(nullptr, nxservbucket::ThreadRefs(1));
  EXPECT_EQ(5u, nxservbucket::ThreadRefDim()) << "never shrunk";
}

// ---- The index on Item's number ----------------------------------------------------

// The index on the number, opened by its name: a key search, look-ups of
// several keys and a key range give the items the kernel made with those
// numbers (item i has number i + 1), in key order.
TEST_F(ServBucket, KeySearchesLookupsAndRangesOnTheNumberIndexFindTheItemsOfThoseNumbers) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u16 cls = Items().front().ref.clid.classNumber;
  char spec[32];
  std::snprintf(spec, sizeof spec, "%05d_byNumber", cls);
  i16 index = -1;
  u16 trees = 0;
  ASSERT_EQ(0, Ask(*client, bucket, NxSC_OPEN_INDEX_TREE,
                   Then({Put(NxString(spec), NxSTRING_T), Put(static_cast<u8>(1), NxU1B_T),
                         Put(NxString("DOZ-Index-Service"), NxSTRING_T)}),
                   0,
                   [&](NxNixoComJob* job) {
                     int rc = job->GetData(&index, Nx2B_T, 1);
                     if (rc == 0) rc = job->GetData(&trees, NxU2B_T, 1);
                     return rc;
                   }))
      << server_->Output();
  ASSERT_GT(index, 0);
  u32 count = 0;
  ASSERT_EQ(0, Ask(*client, bucket, NxSC_GET_NUM, Put(index, Nx2B_T), 0,
                   [&](NxNixoComJob* job) { return job->GetData(&count, NxU4B_T, 1); }));
  EXPECT_EQ(kItems, count);

  const u32 txn = Register(*client);
  u64 cursor = 0;
  ASSERT_EQ(0, Ask(*client, bucket, NxSC_CRUCREATE, Put(index, Nx2B_T), txn,
                   [&](NxNixoComJob* job) { return job->GetData(&cursor, NxU8B_T, 1); }));
  ASSERT_NE(0u, cursor);
  // A search whose option asks for no object answers the reference alone;
  // one that asks for it (any bit of 0x800F, an equality among them)
  // brings the record, byte for byte as the kernel stored it.
  for (u16 option : {static_cast<u16>(0), static_cast<u16>(NxCMP_EQ)}) {
    for (i32 number : {1, 4711, 10000}) {
      SCOPED_TRACE(testing::Message() << "number " << number << ", option " << option);
      std::vector<NxRef> found;
      std::vector<BatchRecord> records;
      EXPECT_EQ(0, Ask(*client, bucket, NxSC_SEARCH_GET,
                       Then({CursorId(cursor), Put(index, Nx2B_T), Put(option, NxU2B_T),
                             Put(static_cast<i16>(1), Nx2B_T), PutNumberSpec(number),
                             Put(static_cast<i16>(1), Nx2B_T), PutNoLockWatch()}),
                       txn, [&](NxNixoComJob* job) { return GetBatch(job, found, records); }))
          << server_->Output();
      const ItemRecord& item = Items()[static_cast<size_t>(number - 1)];
      ASSERT_EQ(1u, found.size());
      EXPECT_TRUE(found[0] == item.ref);
      if (option == 0) {
        EXPECT_TRUE(records.empty());
        continue;
      }
      ASSERT_EQ(1u, records.size());
      EXPECT_TRUE(records[0].id == item.ref.oid);
      EXPECT_EQ(item.bytes, records[0].bytes);
    }
  }

  const std::vector<i32> keys = {17, 3, 9999, 256};
  std::vector<Fields> criteria{CursorId(cursor), Put(index, Nx2B_T),
                               Put(static_cast<u32>(keys.size()), NxU4B_T)};
  for (i32 key : keys) {
    criteria.push_back(Put(static_cast<u16>(1), NxU2B_T));
    criteria.push_back(Put(static_cast<i16>(1), Nx2B_T));
    criteria.push_back(PutNumberSpec(key));
  }
  std::vector<NxRef> looked;
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_LOOKUP, Then(criteria), txn, [&](NxNixoComJob* job) {
    u32 got = 0;
    int rc = job->GetData(&got, NxU4B_T, 1);
    for (u32 i = 0; rc == 0 && i < got && i < 16; ++i) {
      NxRef ref;
      rc = job->GetData(&ref, NxREF_T, 1);
      looked.push_back(ref);
    }
    return rc;
  })) << server_->Output();
  ASSERT_EQ(keys.size(), looked.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(looked[i] == Items()[static_cast<size_t>(keys[i] - 1)].ref) << "key " << keys[i];
  }

  // The range 100 to 110 (both bounds given), walked one step at a time.
  NxClassId itemClass = Items().front().ref.clid;
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_SELECT_RANGE,
                   Then({CursorId(cursor), Put(itemClass, NxCLID_T), Put(itemClass, NxCLID_T),
                         Put(static_cast<i16>(1), Nx2B_T), Put(static_cast<u32>(1 | 2 | 4 | 8), NxU4B_T),
                         PutNumberSpec(100), PutNumberSpec(110)}),
                   txn))
      << server_->Output();
  std::vector<NxRef> ranged;
  int rc = 0;
  NxRef ref = Step(*client, bucket, cursor, 0, kStart, rc, txn);
  for (int guard = 0; rc == 0 && guard < 50; ++guard) {
    ranged.push_back(ref);
    ref = Step(*client, bucket, cursor, 1, kCurrent, rc, txn);
  }
  std::vector<NxRef> expected;
  for (size_t i = 99; i < 110; ++i) expected.push_back(Items()[i].ref);
  ASSERT_EQ(expected.size(), ranged.size()) << "answer " << rc;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(expected[i] == ranged[i]) << i;
  EXPECT_EQ(0, Deregister(*client, txn));
}

// ---- Cursors belong to their transaction ------------------------------------------

// Client B naming client A's cursor is refused and A's walk goes on where
// it was; once A's transaction ends its cursor is gone.
TEST_F(ServBucket, AnotherClientCannotDriveACursorAndItEndsWithItsTransaction) {
  u64 bucket = 0;
  auto a = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  u64 bucketOfB = 0;
  auto b = OpenItems(bucketOfB);
  ASSERT_EQ(bucket, bucketOfB);
  const u32 txnA = Register(*a);
  const u32 txnB = Register(*b);
  const u64 cursor = Cursor(*a, bucket, txnA);
  ASSERT_NE(0u, cursor);
  const std::vector<NxRef> expected = ByObjectId(Items());
  int rc = 0;
  EXPECT_TRUE(Step(*a, bucket, cursor, 0, kStart, rc, txnA) == expected[0]);
  ASSERT_EQ(0, rc);

  (void)Step(*b, bucket, cursor, 1, kCurrent, rc, txnB);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, rc);
  (void)Step(*b, bucket, cursor, 1, kCurrent, rc);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, rc) << "outside a transaction too";
  EXPECT_EQ(ERR_NXC_NO_SERVICE,
            Ask(*b, bucket, NxSC_CRUDELETE, CursorId(cursor), txnB));

  EXPECT_TRUE(Step(*a, bucket, cursor, 1, kCurrent, rc, txnA) == expected[1])
      << "A's cursor moved on from where it was";
  EXPECT_EQ(0, rc);

  EXPECT_EQ(0, Deregister(*a, txnA));
  const u32 again = Register(*a);
  (void)Step(*a, bucket, cursor, 1, kCurrent, rc, again);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, rc) << "the cursor went with its transaction";

  // A cursor deleted by its own transaction is gone at once.
  const u64 second = Cursor(*a, bucket, again);
  ASSERT_NE(0u, second);
  EXPECT_EQ(0, Ask(*a, bucket, NxSC_CRUDELETE, CursorId(second), again));
  (void)Step(*a, bucket, second, 0, kStart, rc, again);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, rc);

  // A client that goes away with a cursor open: the server goes on serving
  // the others, and nobody reaches that cursor.
  const u64 left = Cursor(*a, bucket, again);
  ASSERT_NE(0u, left);
  a.reset();
  (void)Step(*b, bucket, left, 0, kStart, rc, txnB);
  EXPECT_EQ(ERR_NXC_NO_SERVICE, rc);
  EXPECT_TRUE(Step(*b, bucket, Cursor(*b, bucket, txnB), 0, kStart, rc, txnB) == expected[0]);
  EXPECT_EQ(0, rc) << server_->Output();
}

// ---- Queries ------------------------------------------------------------------------

// The fields of a query over the extent (no cursor) and of a sub-query over
// `over`: Item's class for both class ids, no pending rate, neither lock
// nor watch, then the query chain's bytes as they are given.
Fields QueryFields(const NxClassId& cls, const std::vector<u8>& chain) {
  return Then({CursorId(0), Put(cls, NxCLID_T), Put(cls, NxCLID_T), Put(static_cast<u32>(0), NxU4B_T),
               PutNoLockWatch(), PutBytes(chain)});
}
Fields SubQueryFields(const NxClassId& cls, const std::vector<NxRef>& over,
                      const std::vector<u8>& chain) {
  std::vector<Fields> parts{Put(cls, NxCLID_T), Put(cls, NxCLID_T),
                            Put(static_cast<u32>(0), NxU4B_T), PutNoLockWatch(),
                            Put(static_cast<u32>(over.size()), NxU4B_T)};
  for (const NxRef& ref : over) parts.push_back(Put(ref, NxREF_T));
  parts.push_back(PutBytes(chain));
  return Then(parts);
}
// The results of a query reply.
int GetResults(NxNixoComJob* job, std::vector<NxRef>& refs) {
  refs.clear();
  u32 n = 0;
  int rc = job->GetData(&n, NxU4B_T, 1);
  if (rc == 0 && n > kItems) rc = ERR_NXC_DATA_LOST;
  for (u32 i = 0; rc == 0 && i < n; ++i) {
    NxRef ref;
    rc = job->GetData(&ref, NxREF_T, 1);
    refs.push_back(ref);
  }
  return rc;
}

// Each query, run through the server in a client transaction, gives the
// same answer and the same references in the same order as the same query
// run by a local kernel on a copy of the files; and the local answer is
// the items the predicate holds for.
TEST_F(ServBucket, QueriesThroughTheServerEqualTheSameQueriesRunLocally) {
  ASSERT_EQ(0, queriesRc_);
  const NxClassId cls = Items().front().ref.clid;
  const std::vector<ItemPredicate> predicates = ItemPredicates();
  const std::vector<nxtest::ItemQuery>& local = *queries_;
  ASSERT_EQ(predicates.size() + 1 + ItemFilters().size(), local.size());
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u32 txn = Register(*client);
  ASSERT_NE(0u, txn);
  for (size_t k = 0; k < predicates.size(); ++k) {
    const ItemPredicate& p = predicates[k];
    const nxtest::ItemQuery& q = local[k];
    SCOPED_TRACE(p.what);
    ASSERT_LE(0, q.rc);
    std::vector<NxRef> model;
    for (size_t i = 0; i < Items().size(); i += p.sub ? 7 : 1) {
      const u32 seed = static_cast<u32>(i + 1);
      if (p.holds(static_cast<i32>(seed), nxtest::ItemText(seed))) {
        model.push_back(Items()[i].ref);
      }
    }
    ASSERT_FALSE(model.empty()) << "a predicate that holds for nothing shows nothing";
    std::vector<NxRef> sortedLocal = q.results;
    const auto byId = [](const NxRef& a, const NxRef& b) {
      return a.oid.L != b.oid.L ? a.oid.L < b.oid.L : a.oid.H < b.oid.H;
    };
    std::sort(sortedLocal.begin(), sortedLocal.end(), byId);
    std::sort(model.begin(), model.end(), byId);
    ASSERT_TRUE(sortedLocal == model) << "local " << q.results.size() << ", model " << model.size();

    std::vector<NxRef> served;
    const int rc = Ask(*client, bucket, p.sub ? NxSC_SUB_QUERY : NxSC_QUERY,
                       p.sub ? SubQueryFields(cls, q.over, q.chain) : QueryFields(cls, q.chain),
                       txn, [&](NxNixoComJob* job) { return GetResults(job, served); });
    EXPECT_EQ(q.rc, rc) << server_->Output();
    EXPECT_TRUE(served == q.results) << "served " << served.size() << ", local "
                                     << q.results.size();
  }
  EXPECT_EQ(0, Deregister(*client, txn));
}

// The items a predicate holds for, in the order of their making (item i
// has the number i + 1 and the text of seed i + 1).
std::vector<NxRef> Holding(const std::vector<ItemRecord>& items, const ItemPredicate& p) {
  std::vector<NxRef> refs;
  for (size_t i = 0; i < items.size(); ++i) {
    const u32 seed = static_cast<u32>(i + 1);
    if (p.holds(static_cast<i32>(seed), nxtest::ItemText(seed))) refs.push_back(items[i].ref);
  }
  return refs;
}
std::vector<NxRef> SortedById(std::vector<NxRef> refs) {
  std::sort(refs.begin(), refs.end(), [](const NxRef& a, const NxRef& b) {
    return a.oid.L != b.oid.L ? a.oid.L < b.oid.L : a.oid.H < b.oid.H;
  });
  return refs;
}

// The per-reference test of a list through the server gives every element
// the flag and the reference the same test gave it locally, and the flags
// are the predicate's. A cursor's filter through the server walks the
// same items in the same order as the same filter on a local cursor, and
// ends with the same answer; the end marker alone clears the filter, and
// the walk then reaches every item again.
TEST_F(ServBucket, AReferenceQueryAndAFilterThroughTheServerWalkAsLocally) {
  ASSERT_EQ(0, queriesRc_);
  const NxClassId cls = Items().front().ref.clid;
  const size_t refsAt = ItemPredicates().size();
  const nxtest::ItemQuery& refs = queries_->at(refsAt);
  ASSERT_EQ(nxtest::ItemQuery::kRefs, refs.kind);
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u32 txn = Register(*client);

  ASSERT_EQ(0, refs.rc);
  ASSERT_EQ(kRefsOver, refs.flags.size());
  for (size_t i = 0; i < refs.over.size(); ++i) {
    const bool holds = static_cast<i32>(i * 7 + 1) < kRefsBelow;
    EXPECT_EQ(holds ? nxrefquery::kMatched : nxrefquery::kNotMatched, refs.flags[i]) << "element " << i;
  }
  std::vector<Fields> parts{Put(cls, NxCLID_T), Put(static_cast<u32>(0), NxU4B_T),
                            PutNoLockWatch(), Put(static_cast<i16>(0), Nx2B_T),
                            Put(static_cast<i16>(0), Nx2B_T),
                            Put(static_cast<u32>(refs.over.size()), NxU4B_T)};
  for (const NxRef& ref : refs.over) parts.push_back(Put(ref, NxREF_T));
  parts.push_back(PutBytes(refs.chain));
  std::vector<u8> flags;
  std::vector<NxRef> elements;
  const int answered = Ask(*client, bucket, NxSC_SUB_REF_QUERY, Then(parts), txn,
                           [&](NxNixoComJob* job) {
                             u32 n = 0;
                             int rc = job->GetData(&n, NxU4B_T, 1);
                             for (u32 i = 0; rc == 0 && i < n && i < 64; ++i) {
                               u8 f = 0;
                               rc = job->GetData(&f, NxU1B_T, 1);
                               flags.push_back(f);
                               NxRef ref = refs.over.at(i);
                               if (rc == 0 && (f & nxrefquery::kMoved) != 0) rc = job->GetData(&ref, NxREF_T, 1);
                               elements.push_back(ref);
                             }
                             return rc;
                           });
  EXPECT_EQ(refs.rc, answered) << server_->Output();
  EXPECT_EQ(refs.flags, flags);
  EXPECT_TRUE(refs.results == elements);

  const u64 cursor = Cursor(*client, bucket, txn);
  ASSERT_NE(0u, cursor);
  const auto setFilter = [&](const std::vector<u8>& chain) {
    return Ask(*client, bucket, NxSC_SET_FILTER,
               Then({CursorId(cursor), Put(cls, NxCLID_T), Put(cls, NxCLID_T),
                     Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u16>(0), NxU2B_T),
                     PutBytes(chain)}),
               txn);
  };
  // The cursor walked one step at a time from the start: its references
  // and the answer that ended the walk.
  const auto walk = [&](int& end) {
    std::vector<NxRef> walked;
    NxRef ref = Step(*client, bucket, cursor, 0, kStart, end, txn);
    for (u32 guard = 0; end == 0 && guard < nxtest::kMaxWalked; ++guard) {
      walked.push_back(ref);
      ref = Step(*client, bucket, cursor, 1, kCurrent, end, txn);
    }
    return walked;
  };
  const std::vector<ItemPredicate> filters = ItemFilters();
  for (size_t k = 0; k < filters.size(); ++k) {
    const nxtest::ItemQuery& local = queries_->at(refsAt + 1 + k);
    SCOPED_TRACE(filters[k].what);
    ASSERT_EQ(nxtest::ItemQuery::kFilter, local.kind);
    ASSERT_EQ(0, local.rc);
    const std::vector<NxRef> model = Holding(Items(), filters[k]);
    ASSERT_FALSE(model.empty());
    EXPECT_TRUE(SortedById(local.results) == SortedById(model))
        << "local " << local.results.size() << ", model " << model.size();

    EXPECT_EQ(local.rc, setFilter(local.chain)) << server_->Output();
    int end = 0;
    const std::vector<NxRef> served = walk(end);
    EXPECT_EQ(local.walkEnd, end);
    EXPECT_TRUE(served == local.results)
        << "served " << served.size() << ", local " << local.results.size();
  }
  EXPECT_EQ(0, setFilter({0, 0, 0, 0})) << "the end marker alone clears the filter";
  std::vector<NxRef> first;
  std::vector<BatchRecord> records;
  ASSERT_LE(0, Batch(*client, bucket, cursor, txn, 0, kStart, 100, first, records));
  const std::vector<NxRef> all = ByObjectId(Items());
  EXPECT_TRUE(first == std::vector<NxRef>(all.begin(), all.begin() + 100));
  EXPECT_EQ(0, Deregister(*client, txn));
}

// A client kernel on the served files (in a child process: a process has
// one kernel) and its key searches on Item's number index: each search
// brings the object found with its reference, so loading it asks the
// server nothing more, and the object has the values the maker gave it.
// A filter set on the client's extent walks the same items in the same
// order as the same filter on a local cursor.
TEST_F(ServBucket, AClientKernelsSearchesLoadNothingMoreAndItsFilteredWalkIsTheLocalOne) {
  ASSERT_EQ(0, queriesRc_);
  ASSERT_TRUE(server_->Say("verbose=16"));
  ASSERT_TRUE(server_->WaitFor("Verbose mode is now 16.", 10)) << server_->Output();
  const std::string config = ClientConfig();
  const NxClassId cls = Items().front().ref.clid;
  const size_t filtersAt = ItemPredicates().size() + 1;
  const std::vector<ItemPredicate> filters = ItemFilters();
  const nxtest::ServerProcess* server = server_.get();
  // The child starts a transport of its own.
  plain_.reset();
  transport_.reset();
  EXPECT_EQ(0, nxtest::InChild([&] {
    nxtest::ExampleKernel kernel(config, "shop", Path(nxtest::ItemsDictionary()),
                                 Path("items_db"));
    if (kernel.rc < 0) {
      std::fprintf(stderr, "client: %s -> %d\n", kernel.stage, kernel.rc);
      return 200;
    }
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    nxtest::ItemSearch byNumber(base);
    STEP(2, byNumber.rc);
    const std::string before = server->Output();
    for (i32 number : {1, 4711, 10000}) STEP(2, byNumber.Find(number));
    const std::string after = server->Output().substr(before.size());
    const size_t searches = TracedRequests(after, NxSC_SEARCH_GET);
    const size_t loads = TracedRequests(after, NxSC_GET) + TracedRequests(after, NxSC_BK_GET);
    if (searches != 3 || loads != 0) {
      std::fprintf(stderr, "%zu searches, %zu loads\n%s\n", searches, loads, after.c_str());
      return 3;
    }
    for (size_t k = 0; k < filters.size(); ++k) {
      const nxtest::ItemQuery& local = queries_->at(filtersAt + k);
      std::vector<NxRef> walked;
      int end = 0;
      STEP(4, nxtest::WalkFilteredItems(base, cls, filters[k].write, walked, end));
      if (end != ERR_NX_RANGE || walked.size() != local.results.size()) {
        std::fprintf(stderr, "%s: end %d, %zu walked, %zu locally\n", filters[k].what, end,
                     walked.size(), local.results.size());
        return 5;
      }
      for (size_t i = 0; i < walked.size(); ++i) {
        if (!(walked[i].oid == local.results[i].oid)) {
          std::fprintf(stderr, "%s: position %zu differs\n", filters[k].what, i);
          return 6;
        }
      }
    }
    STEP(7, base->CommitTransaction());
    return 0;
  })) << server_->Output();
}

// A client's filtered extent, partly walked when its base reconnects to
// the server: the server forgot the cursor, and the cursor made anew gets
// the filter again, so the walk goes on over the filter's matches only and
// ends with the same items as the same filter on a local cursor.
TEST_F(ServBucket, AClientsFilteredWalkGoesOnOverItsMatchesAfterTheBaseReconnects) {
  ASSERT_EQ(0, queriesRc_);
  const std::string config = ClientConfig("saveForReconnect=1\n");
  const NxClassId cls = Items().front().ref.clid;
  const size_t filtersAt = ItemPredicates().size() + 1;
  const ItemPredicate filter = ItemFilters().front();
  const std::vector<NxRef> local = queries_->at(filtersAt).results;
  ASSERT_GE(local.size(), 4u);
  plain_.reset();
  transport_.reset();
  EXPECT_EQ(0, nxtest::InChild([&] {
    nxtest::ExampleKernel kernel(config, "shop", Path(nxtest::ItemsDictionary()), Path("items_db"));
    if (kernel.rc < 0) {
      std::fprintf(stderr, "client: %s -> %d\n", kernel.stage, kernel.rc);
      return 200;
    }
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    std::vector<NxRef> walked;
    int end = 0;
    int reconnected = 1;
    STEP(2, nxtest::WalkFilteredItems(base, cls, filter.write, walked, end, [&](size_t n) {
      if (n == 2) reconnected = base->Reconnect(NxString("shop"));
      return reconnected;
    }));
    STEP(3, reconnected);
    if (end != ERR_NX_RANGE || walked.size() != local.size()) {
      std::fprintf(stderr, "end %d, %zu walked, %zu locally\n", end, walked.size(), local.size());
      return 6;
    }
    for (size_t i = 0; i < walked.size(); ++i) {
      if (!(walked[i].oid == local[i].oid)) {
        std::fprintf(stderr, "position %zu differs\n", i);
        return 7;
      }
    }
    return 0;  // the end of the transaction after a reconnect is not what is tested here
  })) << server_->Output();
}

// A client that goes in the middle of a filtered walk, its transaction
// and cursor open: the filter's inner cursor is registered in the
// transaction beside the extent's cursor, and the server, ending the
// transaction, frees each once and goes on serving.
TEST_F(ServBucket, AClientGoneInTheMiddleOfAFilteredWalkLeavesTheServerServing) {
  ASSERT_EQ(0, queriesRc_);
  const std::string config = ClientConfig();
  const NxClassId cls = Items().front().ref.clid;
  const ItemPredicate filter = ItemFilters().front();
  plain_.reset();
  transport_.reset();
  EXPECT_EQ(0, nxtest::InChild([&] {
    nxtest::ExampleKernel kernel(config, "shop", Path(nxtest::ItemsDictionary()), Path("items_db"));
    if (kernel.rc < 0) return 200;
    NxBase* base = kernel.base();
    STEP(1, base->BeginTransaction(nullptr));
    std::vector<NxRef> walked;
    int end = 0;
    STEP(2, nxtest::WalkFilteredItems(base, cls, filter.write, walked, end, [](size_t n) {
      if (n == 2) _exit(0);  // gone without a word, the cursor open
      return 0;
    }));
    return 3;
  })) << server_->Output();
  ASSERT_TRUE(server_->Say("verbose=3"));
  EXPECT_TRUE(server_->WaitFor("Verbose mode is now 3.", 10)) << server_->Output();
  EXPECT_EQ(server_->Output().find("AddressSanitizer"), std::string::npos) << server_->Output();
}

// A client that is killed with cursors open in two transactions: the
// server ends both transactions and its registry frees exactly those four
// cursors (its trace counts them); another client's cursor stays and walks.
TEST_F(ServBucket, TheServerFreesTheCursorsOfAKilledClient) {
  ASSERT_TRUE(server_->Say("verbose=3"));
  ASSERT_TRUE(server_->WaitFor("Verbose mode is now 3.", 10)) << server_->Output();
  u64 bucket = 0;
  auto a = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  auto b = OpenItems(bucket);
  const u32 txnB = Register(*b);
  const u64 kept = Cursor(*b, bucket, txnB);
  ASSERT_NE(0u, kept);
  const u32 first = Register(*a);
  const u32 second = Register(*a);
  std::vector<u64> cursors;
  for (int i = 0; i < 3; ++i) cursors.push_back(Cursor(*a, bucket, first));
  cursors.push_back(Cursor(*a, bucket, second));
  for (u64 cursor : cursors) ASSERT_NE(0u, cursor);
  int rc = 0;
  (void)Step(*a, bucket, cursors[0], 0, kStart, rc, first);
  ASSERT_EQ(0, rc);

  a.reset();  // gone without a word
  EXPECT_TRUE(server_->WaitFor("(4 allset positions freed)", 10)) << server_->Output();
  EXPECT_TRUE(Step(*b, bucket, kept, 0, kStart, rc, txnB) == ByObjectId(Items())[0]);
  EXPECT_EQ(0, rc);
}

// ---- Requests that are refused are answered ----------------------------------------

struct Refused {
  const char* what;
  u16 code;
  bool inTransaction;
  bool withCursor;
  std::function<Fields(u64 cursor)> fields;
  int expected;
};

// Each row is answered with its code, and the server serves the next
// request (a count) after it.
TEST_F(ServBucket, RefusedRequestsAreAnsweredAndTheServerGoesOn) {
  const auto seekRd = [](u32 size) {
    return [size](u64 cursor) {
      return Then({CursorId(cursor), Put(static_cast<i32>(0), NxINT_T),
                   Put(static_cast<u16>(kStart), NxU2B_T), Put(size, NxU4B_T),
                   Put(static_cast<i8>(0), NxCHAR_T), Put(static_cast<u16>(0), NxU2B_T)});
    };
  };
  const auto searchIndex = [](u32 length, u32 sent) {
    return [length, sent](u64 cursor) {
      return Then({CursorId(cursor), Put(kExtent, Nx2B_T), Put(length, NxU4B_T),
                   PutBytes(std::vector<u8>(sent, 0x41))});
    };
  };
  // A search by one specification of `type` with `elements` values, of
  // which `sent` bytes follow.
  const auto searchGet = [](u8 type, u32 elements, u32 sent) {
    return [=](u64 cursor) {
      return Then({CursorId(cursor), Put(kExtent, Nx2B_T), Put(static_cast<u16>(0), NxU2B_T),
                   Put(static_cast<i16>(1), Nx2B_T), Put(type, NxU1B_T), Put(elements, NxU4B_T),
                   PutBytes(std::vector<u8>(sent, 0)), Put(static_cast<i16>(1), Nx2B_T),
                   PutNoLockWatch()});
    };
  };
  const auto lookup = [](u32 criteria) {
    return [criteria](u64 cursor) {
      return Then({CursorId(cursor), Put(kExtent, Nx2B_T), Put(criteria, NxU4B_T),
                   Put(static_cast<u16>(1), NxU2B_T), Put(static_cast<i16>(0), Nx2B_T)});
    };
  };
  const auto footprints = [](u32 n) {
    return [n](u64) { return Then({Put(n, NxU4B_T), Put(NxRef(), NxREF_T)}); };
  };
  const auto none = [](u64) { return Fields([](NxNixoComJob*) { return 0; }); };
  // A query over the extent of Item whose chain is the given bytes.
  const NxClassId itemClass = Items().front().ref.clid;
  const auto query = [itemClass](std::vector<u8> chain) {
    return [itemClass, chain](u64) { return QueryFields(itemClass, chain); };
  };
  // The per-reference test of the first item, and the cursor's filter,
  // with the given chain.
  const NxRef firstItem = Items().front().ref;
  const auto refQuery = [itemClass, firstItem](std::vector<u8> chain) {
    return [=](u64) {
      return Then({Put(itemClass, NxCLID_T), Put(static_cast<u32>(0), NxU4B_T), PutNoLockWatch(),
                   Put(static_cast<i16>(0), Nx2B_T), Put(static_cast<i16>(0), Nx2B_T),
                   Put(static_cast<u32>(1), NxU4B_T), Put(firstItem, NxREF_T), PutBytes(chain)});
    };
  };
  const auto filter = [itemClass](std::vector<u8> chain) {
    return [=](u64 cursor) {
      return Then({CursorId(cursor), Put(itemClass, NxCLID_T), Put(itemClass, NxCLID_T),
                   Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u16>(0), NxU2B_T),
                   PutBytes(chain)});
    };
  };
  const std::vector<u8> endlessQueue = {5, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  const std::vector<u8> queuePastBody = {5, 0, 0, 0, 0, 200, 0, 0, 0, 1, 2};
  const std::vector<Refused> rows = {
      {"SeekRd data size 257", NxSC_SEEK_RD, true, true, seekRd(257), ERR_NX_ILLEGAL_PARAMETER},
      {"SeekRd data size 2^32-1", NxSC_SEEK_RD, true, true, seekRd(0xFFFFFFFFu),
       ERR_NX_ILLEGAL_PARAMETER},
      {"SearchIndex key of 300 bytes", NxSC_SEARCH_INDEX, true, true, searchIndex(300, 300),
       ERR_NX_ILLEGAL_PARAMETER},
      {"SearchIndex key length past the body", NxSC_SEARCH_INDEX, true, true,
       searchIndex(200, 10), ERR_NXC_DATA_LOST},
      {"SearchGet element count past the body", NxSC_SEARCH_GET, true, true,
       searchGet(NxINT_T, 0x40000000u, 8), ERR_NXC_DATA_LOST},
      {"SearchGet unknown type id", NxSC_SEARCH_GET, true, true, searchGet(99, 1, 4),
       ERR_NX_ILLEGAL_PARAMETER},
      {"Lookup criteria count past the body", NxSC_LOOKUP, true, true, lookup(0x10000000u),
       ERR_NXC_DATA_LOST},
      {"Lookup criteria count 2^32-1", NxSC_LOOKUP, true, true, lookup(0xFFFFFFFFu),
       ERR_NXC_DATA_LOST},
      {"footprint count past the body", NxSC_FOOT_PRINT, true, false, footprints(1000000),
       ERR_NXC_DATA_LOST},
      {"SeekGet outside a transaction", NxSC_SEEK_GET, false, true,
       [](u64 cursor) {
         return Then({CursorId(cursor), Put(static_cast<i32>(0), NxINT_T),
                      Put(static_cast<u16>(kStart), NxU2B_T), Put(static_cast<i16>(2), Nx2B_T),
                      PutNoLockWatch(), PutNoLockWatch(), Put(static_cast<u16>(0), NxU2B_T)});
       },
       ERR_NX_TRANSACTION_NO_RESOURCE},
      {"CRUCreate outside a transaction", NxSC_CRUCREATE, false, false,
       [](u64) { return Put(kExtent, Nx2B_T); }, ERR_NX_TRANSACTION_NO_RESOURCE},
      {"CRUCreate cut short", NxSC_CRUCREATE, true, false, none, ERR_NXC_PROTOCOL},
      {"Query chain with a queue length of 2^32-1", NxSC_QUERY, true, false,
       query(endlessQueue), ERR_NX_QUEUE},
      {"Query chain with a queue past the body", NxSC_QUERY, true, false,
       query(queuePastBody), ERR_NX_QUEUE_EMPTY},
      {"Query chain without its end", NxSC_QUERY, true, false,
       query({5, 0, 0, 0, 0, 0, 0, 0, 0}), ERR_NX_QUEUE_EMPTY},
      {"Query chain of two queries with one id", NxSC_QUERY, true, false,
       query({5, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       ERR_NX_ILLEGAL_USE},
      {"SubRefQuery chain with a queue length of 2^32-1", NxSC_SUB_REF_QUERY, true, false,
       refQuery(endlessQueue), ERR_NX_QUEUE},
      {"SubRefQuery chain with a queue past the body", NxSC_SUB_REF_QUERY, true, false,
       refQuery(queuePastBody), ERR_NX_QUEUE_EMPTY},
      {"SetFilter chain with a queue length of 2^32-1", NxSC_SET_FILTER, true, true,
       filter(endlessQueue), ERR_NX_QUEUE},
      {"SetFilter chain with a queue past the body", NxSC_SET_FILTER, true, true,
       filter(queuePastBody), ERR_NX_QUEUE_EMPTY},
      {"SetFilter chain without its end", NxSC_SET_FILTER, true, true,
       filter({5, 0, 0, 0, 0, 0, 0, 0, 0}), ERR_NX_QUEUE_EMPTY},
      {"SubQuery reference count past the body", NxSC_SUB_QUERY, true, false,
       [](u64) {
         return Then({Put(NxClassId(), NxCLID_T), Put(NxClassId(), NxCLID_T),
                      Put(static_cast<u32>(0), NxU4B_T), PutNoLockWatch(),
                      Put(static_cast<u32>(0x10000000u), NxU4B_T), Put(NxRef(), NxREF_T)});
       },
       ERR_NXC_DATA_LOST},
      {"SubRefQuery reference count past the body", NxSC_SUB_REF_QUERY, true, false,
       [](u64) {
         return Then({Put(NxClassId(), NxCLID_T), Put(static_cast<u32>(0), NxU4B_T),
                      PutNoLockWatch(), Put(static_cast<i16>(0), Nx2B_T),
                      Put(static_cast<i16>(0), Nx2B_T), Put(static_cast<u32>(0xFFFFFFFFu), NxU4B_T),
                      Put(NxRef(), NxREF_T)});
       },
       ERR_NXC_DATA_LOST},
      {"SetFilter of another cursor", NxSC_SET_FILTER, true, false,
       [](u64) {
         return Then({CursorId(0x7777), Put(NxClassId(), NxCLID_T), Put(NxClassId(), NxCLID_T),
                      Put(static_cast<u32>(0), NxU4B_T), Put(static_cast<u16>(0), NxU2B_T),
                      Put(static_cast<u32>(0), NxU4B_T)});
       },
       ERR_NXC_NO_SERVICE},
      {"unknown code 0x4024", 0x4024, true, false, none,
       ERR_NXC_NO_SERVICE},
      {"unknown code 0x401A", 0x401A, true, false, none, ERR_NXC_NO_SERVICE},
  };
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u32 txn = Register(*client);
  const u64 cursor = Cursor(*client, bucket, txn);
  ASSERT_NE(0u, cursor);
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.expected,
              Ask(*client, bucket, row.code, row.fields(row.withCursor ? cursor : 0),
                  row.inTransaction ? txn : 0))
        << server_->Output();
    u32 count = 0;
    EXPECT_EQ(0, Count(*client, bucket, count));
    EXPECT_EQ(kItems, count);
  }
  int rc = 0;
  EXPECT_TRUE(Step(*client, bucket, cursor, 0, kStart, rc, txn) == ByObjectId(Items())[0])
      << "the cursor is as it was";
  EXPECT_EQ(0, rc);
}

// ---- Object requests and collection stores ------------------------------------------

// The record with one letter of its text changed.
std::vector<u8> Changed(std::vector<u8> bytes) {
  for (size_t i = bytes.size(); i-- > 0;) {
    u8& byte = bytes[i];
    if (byte >= 'a' && byte <= 'z') {
      byte = byte == 'z' ? 'a' : static_cast<u8>(byte + 1);
      break;
    }
  }
  return bytes;
}

// Stores of a collection store: the count, then each store's bucket id,
// reference and record.
Fields Stores(u64 bucket, const std::vector<std::pair<NxRef, std::vector<u8>>>& stores) {
  std::vector<Fields> parts{Put(static_cast<u32>(stores.size()), NxU4B_T)};
  for (const auto& store : stores) {
    parts.push_back(Put(static_cast<u32>(bucket), NxU4B_T));
    parts.push_back(Put(store.first, NxREF_T));
    parts.push_back(PutRecord(store.second));
  }
  return Then(parts);
}
Fields Deletes(u64 bucket, const std::vector<NxRef>& refs) {
  std::vector<Fields> parts{Put(static_cast<u32>(refs.size()), NxU4B_T)};
  for (const NxRef& ref : refs) {
    parts.push_back(Put(static_cast<u32>(bucket), NxU4B_T));
    parts.push_back(Put(ref, NxREF_T));
    parts.push_back([](NxNixoComJob* job) { return job->PutData(NxFLAT); });
  }
  return Then(parts);
}

// In one client transaction: a collection store of none commits and
// answers a null reference; one of one store keeps it and answers its
// reference; one of fifty stores keeps all fifty and answers the last; a transmission whose last element names no bucket
// keeps none of its deletes and stores, nor does one cut inside a record
// or one whose store count runs past the body; a transmission of one
// delete and one store keeps both. The files, read by a local kernel once the server
// stopped, hold exactly that.
TEST_F(ServBucket, CollectionStoresKeepAllTheirElementsOrNone) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u32 txn = Register(*client);
  ASSERT_NE(0u, txn);
  const std::vector<ItemRecord>& items = Items();

  // A transaction stores only what it read.
  for (size_t i : {0, 49, 100, 101, 102, 103, 104, 105, 106, 200, 201, 300}) {
    std::vector<u8> bytes;
    ASSERT_EQ(0, Get(*client, bucket, txn, items[i].ref, bytes)) << server_->Output();
  }
  for (size_t i = 1; i < 49; ++i) {
    std::vector<u8> bytes;
    ASSERT_EQ(0, Get(*client, bucket, txn, items[i].ref, bytes));
  }
  NxRef answered;
  answered.oid.L = 77;
  const auto readRef = [&](NxNixoComJob* job) { return job->GetData(&answered, NxREF_T, 1); };
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_BK_CSTORE, Stores(bucket, {}), txn, readRef))
      << server_->Output();
  EXPECT_TRUE(answered.IsNull());

  const std::vector<u8> changed300 = Changed(items[300].bytes);
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_BK_CSTORE, Stores(bucket, {{items[300].ref, changed300}}),
                   txn, readRef))
      << server_->Output();
  EXPECT_TRUE(answered == items[300].ref);

  std::vector<std::pair<NxRef, std::vector<u8>>> fifty;
  for (size_t i = 0; i < 50; ++i) fifty.emplace_back(items[i].ref, Changed(items[i].bytes));
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_BK_CSTORE, Stores(bucket, fifty), txn, readRef))
      << server_->Output();
  EXPECT_TRUE(answered == items[49].ref);

  // Deletes of items 100 and 101, then a store of item 102 and one to a
  // bucket that does not exist: nothing of it stays.
  const std::vector<u8> changed102 = Changed(items[102].bytes);
  const Fields failing =
      Then({Deletes(bucket, {items[100].ref, items[101].ref}), Put(static_cast<u32>(2), NxU4B_T),
            Put(static_cast<u32>(bucket), NxU4B_T), Put(items[102].ref, NxREF_T),
            PutRecord(changed102), Put(static_cast<u32>(0xFFFF), NxU4B_T),
            Put(items[103].ref, NxREF_T), PutRecord(items[103].bytes)});
  EXPECT_EQ(ERR_NXC_NO_SERVICE, Ask(*client, bucket, NxSC_BK_TRANSMIT_COLLECTION, failing, txn))
      << server_->Output();

  // A transmission cut inside its store's record, and one whose store count
  // runs past the body, are refused as read; their deletes do not stay.
  const std::vector<u8> changed105 = Changed(items[105].bytes);
  const Fields cutRecord = [&](NxNixoComJob* job) {
    const u32 word = 0;
    NxObjId none;
    none.SetNull();
    const u32 claimed = static_cast<u32>(changed105.size() + 100);
    int rc = job->PutData(&word, NxU4B_T, 1);
    if (rc == 0) rc = job->PutData(&none, NxOBJID_T, 1);
    if (rc == 0) rc = job->PutData(&claimed, NxU4B_T, 1);
    if (rc == 0) rc = job->PutData(changed105.data(), static_cast<u32>(changed105.size()));
    return rc;
  };
  EXPECT_EQ(ERR_NXC_DATA_LOST,
            Ask(*client, bucket, NxSC_BK_TRANSMIT_COLLECTION,
                Then({Deletes(bucket, {items[104].ref}), Put(static_cast<u32>(1), NxU4B_T),
                      Put(static_cast<u32>(bucket), NxU4B_T), Put(items[105].ref, NxREF_T),
                      cutRecord}),
                txn))
      << server_->Output();
  EXPECT_EQ(ERR_NXC_DATA_LOST,
            Ask(*client, bucket, NxSC_BK_TRANSMIT_COLLECTION,
                Then({Deletes(bucket, {items[106].ref}), Put(0xFFFFFFFFu, NxU4B_T),
                      Put(static_cast<u32>(bucket), NxU4B_T), Put(items[105].ref, NxREF_T),
                      PutRecord(changed105)}),
                txn))
      << server_->Output();

  const std::vector<u8> changed201 = Changed(items[201].bytes);
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_BK_TRANSMIT_COLLECTION,
                   Then({Deletes(bucket, {items[200].ref}),
                         Stores(bucket, {{items[201].ref, changed201}})}),
                   txn))
      << server_->Output();
  // Collection stores need a transaction.
  EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE,
            Ask(*client, bucket, NxSC_BK_CSTORE, Stores(bucket, {}), 0));
  EXPECT_EQ(0, Deregister(*client, txn));
  client.reset();

  std::vector<ItemRecord> probe;
  for (size_t i : {0, 49, 50, 100, 101, 102, 103, 200, 201, 104, 105, 106, 300}) {
    probe.push_back(items[i]);
  }
  const std::vector<ItemRecord> after = ReadBack(probe);
  ASSERT_EQ(probe.size(), after.size());
  EXPECT_EQ(Changed(items[0].bytes), after[0].bytes);
  EXPECT_EQ(Changed(items[49].bytes), after[1].bytes);
  EXPECT_EQ(items[50].bytes, after[2].bytes) << "untouched";
  EXPECT_EQ(items[100].bytes, after[3].bytes) << "the failed transmission's delete is undone";
  EXPECT_EQ(items[101].bytes, after[4].bytes);
  EXPECT_EQ(items[102].bytes, after[5].bytes) << "and its store";
  EXPECT_EQ(items[103].bytes, after[6].bytes);
  EXPECT_TRUE(after[7].bytes.empty()) << "the kept delete";
  EXPECT_EQ(changed201, after[8].bytes) << "the kept store";
  EXPECT_EQ(items[104].bytes, after[9].bytes) << "the cut transmission's delete is undone";
  EXPECT_EQ(items[105].bytes, after[10].bytes);
  EXPECT_EQ(items[106].bytes, after[11].bytes) << "the oversized count's delete is undone";
  EXPECT_EQ(changed300, after[12].bytes) << "the store of one";
}

// BkGet of an object with two further ones: the reference, the further
// references with a result each, then the record as stored; an object
// that does not exist is answered with the references and its failure.
TEST_F(ServBucket, AGetWithFurtherObjectsAnswersEachOfThemAndTheRecord) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const std::vector<ItemRecord>& items = Items();
  const u32 txn = Register(*client);
  const auto get = [&](const NxRef& ref, std::vector<NxRef>& further, std::vector<int>& results,
                       std::vector<u8>& bytes) {
    std::vector<Fields> parts{Put(ref, NxREF_T), PutNoLockWatch(), PutNoLockWatch(),
                              Put(static_cast<i16>(further.size()), Nx2B_T)};
    for (const NxRef& other : further) parts.push_back(Put(other, NxREF_T));
    const size_t n = further.size();
    results.assign(n, 99);
    bytes.clear();
    return Ask(*client, bucket, NxSC_BK_GET, Then(parts), txn, [&](NxNixoComJob* job) {
      NxRef answered;
      int rc = job->GetData(&answered, NxREF_T, 1);
      for (size_t i = 0; rc == 0 && i < n; ++i) rc = job->GetData(&further[i], NxREF_T, 1);
      for (size_t i = 0; rc == 0 && i < n; ++i) rc = job->GetData(&results[i], NxINT_T, 1);
      if (rc < 0 || job->Job()->BodyLength() == 0) return rc;
      return GetStateAndBytes(job, bytes);
    });
  };
  std::vector<NxRef> further{items[1].ref, items[2].ref};
  std::vector<int> results;
  std::vector<u8> bytes;
  ASSERT_EQ(0, get(items[0].ref, further, results, bytes)) << server_->Output();
  EXPECT_EQ((std::vector<int>{0, 0}), results);
  EXPECT_EQ(items[0].bytes, bytes);
  EXPECT_TRUE(further[1] == items[2].ref);

  NxRef missing = items[0].ref;
  missing.oid.L += 1000000;
  further = {items[3].ref};
  EXPECT_GT(0, get(missing, further, results, bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(99, results[0]) << "the results came with the refusal";
  EXPECT_EQ(0, Deregister(*client, txn));
}

// BkStore and BkDelete of single objects run in the client's transaction;
// outside one BkStore answers the reference as it came.
TEST_F(ServBucket, SingleStoresAndDeletesAreKeptAndNeedATransaction) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const std::vector<ItemRecord>& items = Items();
  NxRef answered;
  EXPECT_EQ(ERR_NX_TRANSACTION_NO_RESOURCE,
            Ask(*client, bucket, NxSC_BK_STORE,
                Then({Put(items[5].ref, NxREF_T), PutRecord(items[5].bytes)}), 0,
                [&](NxNixoComJob* job) { return job->GetData(&answered, NxREF_T, 1); }));
  EXPECT_TRUE(answered == items[5].ref);
  u32 count = 0;
  ASSERT_EQ(0, Count(*client, bucket, count)) << "the rest of the store was dropped";

  const u32 txn = Register(*client);
  std::vector<u8> read;
  ASSERT_EQ(0, Get(*client, bucket, txn, items[5].ref, read));
  ASSERT_EQ(0, Get(*client, bucket, txn, items[6].ref, read));
  const std::vector<u8> changed = Changed(items[5].bytes);
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_BK_STORE,
                   Then({Put(items[5].ref, NxREF_T), PutRecord(changed)}), txn))
      << server_->Output();
  EXPECT_EQ(0, Ask(*client, bucket, NxSC_BK_DELETE,
                   Then({Put(items[6].ref, NxREF_T),
                         [](NxNixoComJob* job) { return job->PutData(NxFLAT); },
                         Put(static_cast<u16>(1), NxU2B_T)}),
                   txn))
      << server_->Output();
  EXPECT_EQ(0, Deregister(*client, txn));
  client.reset();
  const std::vector<ItemRecord> after = ReadBack({items[5], items[6], items[7]});
  EXPECT_EQ(changed, after[0].bytes);
  EXPECT_TRUE(after[1].bytes.empty());
  EXPECT_EQ(items[7].bytes, after[2].bytes);
}

// A class write lock of client A refuses client B's store into the class
// until A's transaction ends.
TEST_F(ServBucket, AClassLockKeepsOtherClientsOutUntilItsTransactionEnds) {
  u64 bucket = 0;
  auto a = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  u64 same = 0;
  auto b = OpenItems(same);
  const std::vector<ItemRecord>& items = Items();
  const u32 txnA = Register(*a);
  const u32 txnB = Register(*b);
  std::vector<u8> read;
  ASSERT_EQ(0, Get(*b, bucket, txnB, items[9].ref, read));
  const NxLockSpec write(NxLK_WRITEvWRITE, NxFLAT);
  ASSERT_EQ(0, Ask(*a, bucket, NxSC_LOCK_WATCH_CLASS, PutLockOnly(write), txnA))
      << server_->Output();
  const Fields store = Then({Put(items[9].ref, NxREF_T), PutRecord(Changed(items[9].bytes))});
  const int refused = Ask(*b, bucket, NxSC_BK_STORE, store, txnB);
  EXPECT_GT(0, refused) << server_->Output();

  EXPECT_EQ(0, Deregister(*a, txnA));
  EXPECT_EQ(0, Ask(*b, bucket, NxSC_BK_STORE, store, txnB)) << server_->Output();
  EXPECT_EQ(0, Deregister(*b, txnB));

  // A client whose connection breaks while it holds the lock does not keep
  // the others out: its transaction goes with it.
  const u32 again = Register(*a);
  ASSERT_EQ(0, Ask(*a, bucket, NxSC_LOCK_WATCH_CLASS, PutLockOnly(write), again))
      << server_->Output();
  const u32 next = Register(*b);
  ASSERT_EQ(0, Get(*b, bucket, next, items[10].ref, read));
  const Fields other = Then({Put(items[10].ref, NxREF_T), PutRecord(Changed(items[10].bytes))});
  EXPECT_GT(0, Ask(*b, bucket, NxSC_BK_STORE, other, next)) << "A still holds it";
  a.reset();
  int stored = -1;
  for (int tries = 0; tries < 100 && stored != 0; ++tries) {
    stored = Ask(*b, bucket, NxSC_BK_STORE, other, next);
    if (stored != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(0, stored) << server_->Output();
  EXPECT_EQ(0, Deregister(*b, next));
}

}  // namespace
namespace {

// Check-outs, a footprint and a given-up check-out sent through the server
// leave the files as the same changes made by a local kernel on a copy:
// the same answers, and for each object the same record and check-out
// state (the checked-out item is, the footprint's source reads as no item
// any more, its neighbours are untouched).
TEST_F(ServBucket, CheckOutsAndFootprintsThroughTheServerEqualTheSameChangesMadeLocally) {
  const std::vector<ItemRecord>& items = Items();
  nxtest::ItemChanges changes;
  changes.checkOut = {items[9].ref, items[11].ref};
  changes.footPrints = {{items[5].ref, items[6].ref}};
  changes.unCheck = {items[11].ref};
  const std::vector<NxRef> observed = {items[5].ref, items[6].ref, items[9].ref, items[10].ref,
                                       items[11].ref};
  const Fields lockAndSpec =
      Then({Put(nxtest::CheckOutLockMode(), NxU2B_T),
            [](NxNixoComJob* job) { return job->PutData(NxFLAT); },
            Put(static_cast<i8>(nxtest::CheckOutLockType()), NxCHAR_T),
            Put(nxtest::CheckOutTime(), NxDATIME_T), Put(NxString("clientA"), NxSTRING_T),
            Put(NxString("ann"), NxSTRING_T)});
  const auto footprints = [](const std::vector<std::pair<NxRef, NxRef>>& pairs) {
    std::vector<Fields> parts{Put(static_cast<u32>(pairs.size()), NxU4B_T)};
    for (const auto& [source, copy] : pairs) {
      parts.push_back(Put(source, NxREF_T));
      parts.push_back(Put(copy, NxREF_T));
    }
    return Then(parts);
  };

  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  std::vector<int> served;
  u32 txn = Register(*client);
  for (const NxRef& ref : changes.checkOut) {
    served.push_back(Ask(*client, bucket, NxSC_CHECK_OUT, Then({Put(ref, NxREF_T), lockAndSpec}),
                         txn));
  }
  EXPECT_EQ(0, Deregister(*client, txn));
  txn = Register(*client);
  served.push_back(Ask(*client, bucket, NxSC_FOOT_PRINT, footprints(changes.footPrints), txn));
  EXPECT_EQ(0, Deregister(*client, txn));
  txn = Register(*client);
  std::vector<std::pair<NxRef, NxRef>> givenUp;
  for (const NxRef& ref : changes.unCheck) givenUp.emplace_back(ref, ref);
  served.push_back(
      Ask(*client, bucket, NxSC_UN_CHECK, Then({footprints(givenUp), lockAndSpec}), txn));
  EXPECT_EQ(0, Deregister(*client, txn));
  client.reset();
  server_.reset();

  std::vector<nxtest::ItemState> servedStates, localStates;
  ASSERT_EQ(0, nxtest::ReadItemStates(config_, Path("items_db"), observed, servedStates));
  nxtest::TempDir copy;
  const std::string cp = "cp -a '" + made_->path() + "/.' '" + copy.path() + "/'";
  ASSERT_EQ(0, std::system(cp.c_str()));
  const std::string config = copy.Write(
      "maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + copy.path() + "\n",
                                        NX_CLIENTSERVER_MODULE_DIR));
  std::vector<int> local;
  ASSERT_EQ(0, nxtest::RunItemChanges(config, copy.path() + "/items_db", items.front().ref.clid,
                                      changes, observed, local, localStates));

  EXPECT_EQ(local, served);
  ASSERT_EQ(observed.size(), servedStates.size());
  ASSERT_EQ(observed.size(), localStates.size());
  for (size_t i = 0; i < observed.size(); ++i) {
    EXPECT_TRUE(servedStates[i] == localStates[i]) << "object " << observed[i].oid.L;
  }
  EXPECT_TRUE(servedStates[0].bytes.empty()) << "the footprint's source is no item";
  EXPECT_EQ(items[6].bytes, servedStates[1].bytes);
  EXPECT_EQ(1u, servedStates[2].checkedOut);
  EXPECT_EQ(items[10].bytes, servedStates[3].bytes);
  EXPECT_EQ(0u, servedStates[3].checkedOut);
}

// ---- The reference arrays of a running server's worker thread ---------------------

// The items served by a server of this process, so that a test can watch
// the reference arrays of the worker thread that serves its client.
class ServBucketInProcessConcurrent : public ServBucket {
 protected:
  // A few items do, unless the program made the ten thousand already.
  static void SetUpTestSuite() { MakeFiles(kFew, /*withQueries=*/false); }

  // The program's files, served by the kernel of this process.
  void SetUp() override {
    ASSERT_EQ(0, madeRc_);
    const std::string copy = "cp -a '" + made_->path() + "/.' '" + dir_.path() + "/'";
    ASSERT_EQ(0, std::system(copy.c_str()));
    config_ = dir_.Write("maker.cfg", nxtest::ModuleConfig("databaseDirectory=" + dir_.path() + "\n",
                                                           NX_CLIENTSERVER_MODULE_DIR));
    NxParameterSet parameters;
    (void)parameters.Append("ConfigFile", config_.c_str(), 1);
    ASSERT_EQ(1, InitNIXO(NxTransactionByBase, parameters, 0));
    transport_ = std::make_unique<nxtest::TransportRunning>();
    plain_ = std::make_unique<nxtest::PlainTransport>();
    running_ = std::make_unique<nxtest::RunningServer>();
    ASSERT_NE(nullptr, running_->server);
  }
  void TearDown() override {
    nxservbucket::WatchThreadRefs(nullptr);
    running_.reset();
    plain_.reset();
    transport_.reset();
    while (pNIXO != nullptr) (void)DeinitNIXO();
  }
  std::string Port() const override { return running_->port; }
  std::string Output() const override { return running_->console.Text(); }

  static constexpr u32 kFew = 20;
  std::unique_ptr<nxtest::RunningServer> running_;
};

// What the serving thread's reference array was after each batch.
struct ArraySeen {
  i16 count;
  const NxRef* array;
  u16 dim;
  std::thread::id thread;
};
std::mutex arraysSeenLock;
std::vector<ArraySeen> arraysSeen;

// Batches of 1, 3, 5, 4 and 1 of one client, served by one worker thread:
// a batch of one uses no array; three makes one of three; five replaces
// it with one of five; four and then one reuse that one, which is never
// shrunk. Each batch still answers its count.
TEST_F(ServBucketInProcessConcurrent, ABatchOfOneUsesNoArrayALargerOneReplacesItAndASmallerOneReusesIt) {
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  ASSERT_EQ(1, running_->WorkersOfOnlyClient()) << "one worker serves every batch";
  const u32 txn = Register(*client);
  const u64 cursor = Cursor(*client, bucket, txn);
  ASSERT_NE(0u, cursor);
  {
    std::lock_guard<std::mutex> hold(arraysSeenLock);
    arraysSeen.clear();
  }
  nxservbucket::WatchThreadRefs([](i16 count, const NxRef* array, u16 dim) {
    std::lock_guard<std::mutex> hold(arraysSeenLock);
    arraysSeen.push_back({count, array, dim, std::this_thread::get_id()});
  });
  const std::vector<i16> counts = {1, 3, 5, 4, 1};
  for (i16 count : counts) {
    std::vector<NxRef> refs;
    std::vector<BatchRecord> records;
    ASSERT_LE(0, Batch(*client, bucket, cursor, txn, 0, kStart, count, refs, records)) << Output();
    EXPECT_EQ(static_cast<size_t>(count), refs.size());
    EXPECT_EQ(refs.size(), records.size());
  }
  nxservbucket::WatchThreadRefs(nullptr);
  std::vector<ArraySeen> seen;
  {
    std::lock_guard<std::mutex> hold(arraysSeenLock);
    seen = arraysSeen;
  }
  ASSERT_EQ(counts.size(), seen.size());
  for (const ArraySeen& s : seen) {
    EXPECT_EQ(seen[0].thread, s.thread);
    EXPECT_NE(std::this_thread::get_id(), s.thread) << "served by the server's worker";
  }
  EXPECT_EQ(nullptr, seen[0].array);
  EXPECT_EQ(0u, seen[0].dim) << "a batch of one makes no array";
  ASSERT_NE(nullptr, seen[1].array);
  EXPECT_EQ(3u, seen[1].dim);
  ASSERT_NE(nullptr, seen[2].array);
  EXPECT_EQ(5u, seen[2].dim);
  EXPECT_NE(seen[1].array, seen[2].array) << "five replaces the array of three";
  EXPECT_EQ(seen[2].array, seen[3].array) << "four reuses the array of five";
  EXPECT_EQ(5u, seen[3].dim);
  EXPECT_EQ(nullptr, seen[4].array);
  EXPECT_EQ(5u, seen[4].dim) << "never shrunk";
  EXPECT_EQ(0, Deregister(*client, txn));
}

// The server's count of open cursors: three made in one transaction and
// one in another raise it by four; the end of the first transaction takes
// its three away, and the other one goes when its client is killed, so
// the count is back where it was.
TEST_F(ServBucketInProcessConcurrent, CursorsGoWithTheirTransactionAndWithAKilledClient) {
  const auto open = [] { return Statistics()->Value(NX_STAT_EXTENTS); };
  const i32 before = open();
  u64 bucket = 0;
  auto client = OpenItems(bucket);
  ASSERT_NE(0u, bucket);
  const u32 first = Register(*client);
  const u32 second = Register(*client);
  for (int i = 0; i < 3; ++i) ASSERT_NE(0u, Cursor(*client, bucket, first));
  ASSERT_NE(0u, Cursor(*client, bucket, second));
  EXPECT_EQ(before + 4, open());
  EXPECT_EQ(0, Deregister(*client, first));
  EXPECT_EQ(before + 1, open()) << "the transaction's three cursors went with it";
  client.reset();  // gone without a word
  EXPECT_TRUE(nxtest::WaitUntil([&] { return open() == before; })) << open() - before << " left";
}

}  // namespace
