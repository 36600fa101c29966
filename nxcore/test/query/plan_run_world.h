// A database of Owner objects for running query plans: the records a read
// builds from a model of each object's age and name, the extent and the
// member indexes of the in-memory index service with their keys, and a
// plan built for a query either over the indexes (each indexed condition
// prepared into a node of the main task) or without them.
#ifndef NX_NXCORE_TEST_QUERY_PLAN_RUN_WORLD_H_
#define NX_NXCORE_TEST_QUERY_PLAN_RUN_WORLD_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/nxadmprops.h"
#include "inc/nxbufinfo.h"
#include "inc/nxdictset.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxlock.h"
#include "inc/nxqhits.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqpnode.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/plan_support.h"
#include "nxcore/test/query/qtree_world.h"

namespace nxtest {

// Runs body at the trace level with the console captured into `traced`.
inline int TracedAt(int level, std::string& traced, const std::function<int()>& body) {
  return WithTrace(level, [&] {
    ConsoleCapture console;
    const int r = body();
    traced = console.text;
    return r;
  });
}

// Counts what a run reports.
class CountingProgress : public NxQProgress {
 public:
  int SetTotalOfSection(u32 total) override {
    totals.push_back(total);
    return 0;
  }
  int SetProgressOfSection(u32) override { return 0; }
  int EnterNextSection() override { return ++sections, nextAnswer; }
  int AddCascade() override { return 0; }
  int SetProgressOfCascade() override { return ++steps == breakAt ? ERR_NX_BREAK : 0; }
  std::vector<u32> totals;
  int sections = 0;
  int steps = 0;
  int breakAt = -1;    // the step that answers ERR_NX_BREAK
  int nextAnswer = 0;  // what EnterNextSection answers
};

// The model of one Owner.
struct OwnerModel {
  int age;
  std::string name;
};

class PlanRunTest : public QTreeTest {
 protected:
  using Owner = OwnerModel;
  // The logical ids of the indexes a test may ask for.
  static constexpr i16 kByAge = 1;
  static constexpr i16 kByName = 2;

  PlanRunTest() : base(&w.dict), types(EnsureDefaultTypeMgr()) {
    base.admin.fillRecord = [this](NxPersClassBuffer* record, const NxRef& ref) { return Fill(record, ref); };
  }
  void TearDown() override {
    plans.clear();
    QTreeTest::TearDown();
  }

  NxLocalBucket* Bucket() {
    NxBucket* found = nullptr;
    EXPECT_EQ(base.manager.GetBucket(kOwner, found, 1), 0);
    return dynamic_cast<NxLocalBucket*>(found);
  }
  // The indexes on age and name (ids kByAge, kByName) for the Owner
  // class; call before the first bucket is opened.
  void Indexes(bool age, bool name) {
    base.admin.SetDBIdxDescList(new NxDBIdxDescList(4));
    for (const char* index : {"", "byAge", "byName"}) {
      auto* d = new NxDBIdxDescEntry();
      d->classNumber = kOwner.classNumber;
      d->indexName = index;
      d->state = NxDBIDXDESC_STATE_ACTIVE;
      EXPECT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
    }
    if (age) paths[kByAge] = Path(kAge, NxINT_T, kByAge, "byAge");
    if (name) paths[kByName] = Path(kName, NxSTRING_T, kByName, "byName");
  }
  // An object of the class (Owner by default) in the extent and the
  // indexes; its record is built from the model when it is read.
  NxRef Add(u32 low, int age, const std::string& name, const NxClassId& cls = kOwner) {
    const NxRef ref = RefOf(cls, low);
    NxRef stored = ref;
    EXPECT_EQ(Bucket()->StoreObjRef(nullptr, stored, 0), 0);
    if (cls.classNumber != kOwner.classNumber) return ref;
    objects[low] = Owner{age, name};
    if (paths.count(kByAge) != 0) IndexKey(kByAge, Key(NxINT_T, &age), ref);
    if (paths.count(kByName) != 0) {
      NxString text(name.c_str());
      IndexKey(kByName, Key(NxSTRING_T, &text), ref);
    }
    return ref;
  }

  // age == 1 ORDER BY name.
  static void AgeOneByName(NxQuery& q) {
    Op(q, NxAND);
    Int(q, kAge, 1);
    ASSERT_EQ(q.PutSortMember(kOwner, kName, NxSTRING_T, 1, NxSORT_FORWARD, -1, -1, 0), 0);
  }

  // Changes from now on belong to the base's current transaction at that
  // level (0: straight to the indexes), uncommitted while above 0.
  void AtLevel(i32 level) {
    struct Leveled : NxTransactionResource {
      static i32 NxTransactionResource::*Field() { return &Leveled::level_; }
    };
    base.resource_.*Leveled::Field() = level;
  }

  // A plan for the query with a main task delivering into `results`; with
  // `indexed` every indexed condition is prepared into a node of the main
  // task, otherwise the tree is prepared without indexes.
  NxQPlan* PlanFor(const Write& write, bool indexed, NxLockSpec* lock = nullptr,
                   NxWatchSpec* watch = nullptr) {
    return PlanFor(write, indexed ? kPrepared : kSequential, lock, watch);
  }
  // How a plan is built: without indexes, with every indexed condition
  // prepared into a node, or by the optimizer's indexed run.
  enum Build { kSequential, kPrepared, kOptimized };
  NxQPlan* PlanFor(const Write& write, Build how, NxLockSpec* lock = nullptr, NxWatchSpec* watch = nullptr) {
    Built b = BuildOf(write);
    EXPECT_EQ(b.rc, 0);
    plans.emplace_back(new NxQPlan());
    NxQPlan* plan = plans.back().get();
    NxClassId owner = kOwner;
    auto* main = new NxQPTask(plan, owner, nullptr, Bucket(), &results, 1, lock, watch);
    plan->Insert(main);
    plan->SetSortCount(b.sorts);
    NxQTElem* root = b.tree.release();
    if (root == nullptr) return plan;
    if (how == kOptimized) {
      plan->SetQTree(root);
      NxQTreeOptimizer optimizer(&base, types, nullptr);
      EXPECT_GE(optimizer.Run_UseIndex(*plan), 0);
      plan->MarkSortSubTrees();
      return plan;
    }
    if (how == kPrepared) {
      EXPECT_EQ(root->Prepare(&base, main, 0, nullptr, nullptr), 0);
      (void)root->Setup4Plan();
    } else {
      NxQTreeOptimizer optimizer(&base, types, nullptr);
      EXPECT_GE(optimizer.Run_NoIndex(root), 0);
    }
    plan->SetQTree(root);
    return plan;
  }
  // Runs the plan's main task; the delivered objects' low ids.
  int Run(NxQPlan* plan, NxQProgress* progress = nullptr) {
    results.Clear();
    return plan->GetMainTask()->Execute(nullptr, progress, 0, nullptr, 0, 0);
  }
  std::vector<u32> Delivered() const {
    std::vector<u32> out;
    for (u32 i = 0; i < results.GetCount(); ++i) {
      NxRef ref;
      EXPECT_EQ(const_cast<NxLList&>(results).Get(i, &ref), 0);
      out.push_back(ref.oid.L);
    }
    return out;
  }

  BucketBase base;
  NxTypeMgr* types;
  std::map<u32, Owner> objects;  // by the low id
  std::set<u32> gone;            // read as deleted
  std::map<i16, NxIndexMP*> paths;
  NxLList results{static_cast<u16>(sizeof(NxRef)), 4, nullptr};
  std::vector<std::unique_ptr<NxQPlan>> plans;

 private:
  NxIndexMP* Path(u16 member, char type, i16 id, const char* name) {
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = name;
    entry->serviceName = DEFINDEXNAME;
    auto* m = static_cast<NxMember*>(w.owner->GetMemberSet().nts_Element(member));
    auto* path = new NxIndexTypeMP(m, static_cast<u8>(type));
    path->classHandle = w.owner->GetHandle();
    path->logicalIndexId = id;
    path->schemaEntry = entry.get();
    entries.push_back(std::move(entry));
    EXPECT_EQ(w.owner->AppendDefIdxParm(path), 0);
    return path;
  }
  // The index key of a value, in the form the conditions compare keys in.
  std::string Key(char type, const void* value) {
    const u32 stored = types->DiskLenGet(type, value, NX_FORMAT_RECORD, 1);
    std::vector<u8> record(stored);
    types->Store(type, record.data(), value, NX_FORMAT_RECORD, 1);
    const u32 length = types->DiskLenGet(type, record.data(), 0x81, 1, NX_FORMAT_RECORD);
    std::string key(length, '\0');
    types->Translate(type, reinterpret_cast<u8*>(key.data()), 0x81, length, record.data(), NX_FORMAT_RECORD,
                     stored, 1);
    return key;
  }
  void IndexKey(i16 id, const std::string& key, const NxRef& ref) {
    const NxBkIdxSpecEntry* entry = nullptr;
    NxIndexSpec* spec = Bucket()->GetIndexSpec(id, entry, 1);
    ASSERT_NE(spec, nullptr);
    u8 data[32] = {};
    const u32 length = types->Store(NxREF_T, data, &ref, NX_FORMAT_RECORD, 1);
    NxSimpleIndexDataStream keys(0, key.data(), static_cast<u32>(key.size()));
    NxSimpleIndexDataStream refs(0, data, length);
    ASSERT_EQ(spec->service->InsertData(spec, &keys, &refs), 0);
  }
  int Fill(NxPersClassBuffer* record, const NxRef& ref) {
    auto it = objects.find(ref.oid.L);
    if (it == objects.end() || gone.count(ref.oid.L) != 0) return ERR_NX_ALREADY_DELETED;
    infos.push_back(std::make_unique<NxBufInfo>(nullptr, 16, 0, 32));
    record->Adopt(infos.back().get());
    NxRef at = ref;
    at.clid = w.owner->GetDescId();
    NxRecordHeader header(at);
    if (record->WriteHeader(header) != 12) return ERR_NX_BUFFER_CORRUPTED;
    if (!WriteOwnerPart(w, *record, it->second.age, it->second.name.c_str(), {}, {})) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    return 0;
  }

  std::vector<std::unique_ptr<NxIdxEntry>> entries;
  std::deque<std::unique_ptr<NxBufInfo>> infos;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_PLAN_RUN_WORLD_H_
