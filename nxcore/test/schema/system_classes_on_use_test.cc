// The system classes of a reopened dictionary, built on their first use:
// each one is found by name and by class id with the same description the
// whole build of a new dictionary makes (members, parameters, sizes,
// indexes, code), once, also when many threads ask for it at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/schema/dict_files.h"

namespace {

// What a prepared system class is made of, as text for a comparison.
struct ClassShape {
  std::string name;
  u16 number = 0;
  u16 version = 0;
  std::string kind;  // the description's own class
  u32 state = 0;
  u32 memSize = 0;
  u32 diskSize = 0;
  u32 diskSizeKind = 0;
  std::vector<std::string> members;
  u32 params = 0;
  u32 indexes = 0;
  u32 inherits = 0;
  const void* factory = nullptr;

  bool operator==(const ClassShape&) const = default;
};

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

ClassShape ShapeOf(NxMetaType* desc) {
  ClassShape shape;
  shape.name = Text(desc->GetTypeName());
  shape.number = desc->GetDescId().classNumber;
  shape.version = desc->GetDescId().version;
  const NxClassId own = desc->GetClassIdentifier().GetLocalClassId();
  shape.kind = std::to_string(own.classNumber) + "v" + std::to_string(own.version);
  shape.state = desc->GetState();
  shape.memSize = desc->GetMemSize();
  shape.diskSize = desc->GetDiskSize();
  shape.diskSizeKind = desc->GetDiskSizeAttr();
  shape.factory = desc->factoryEntry;
  if (NxMetaClass* cls = desc->cast2NxMetaClass()) {
    for (u32 i = 0; i < cls->GetNumMember(); ++i) {
      NxMember* m = nullptr;
      if (cls->GetMember(m, static_cast<int>(i), NxSTART) != 0 || m == nullptr) {
        shape.members.push_back("?");
        continue;
      }
      shape.members.push_back(Text(m->GetMemberName()) + ":" + std::to_string(m->GetState()));
    }
    shape.params = cls->GetNumMemberParams();
    shape.inherits = cls->GetInheritSet().GetNum();
  }
  if (NxMetaPersClass* pers = desc->cast2NxMetaPersClass()) shape.indexes = pers->GetNumIdxDescs();
  return shape;
}

// A class version of the system table.
struct Named {
  std::string name;
  u16 number = 0;
  u16 version = 0;
  NxClassId Id() const { return NxClassId(number, version); }
  bool operator==(const Named&) const = default;
};

class SystemClassesOnUseTest : public nxtest::DictFilesFixture {
 protected:
  // Every class version of the system table, newest first in each class.
  std::vector<Named> SystemClasses() {
    std::vector<Named> all;
    NxMetaClasses* table = dict_->GetSystemTable();
    for (u32 i = 0;; ++i) {
      NxMetaClEntry* e = nullptr;
      if (table->Get(e, i, nullptr) != 0 || e == nullptr) break;
      for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
        all.push_back({Text(e->GetTypename()), h->GetDescId().classNumber, h->GetDescId().version});
      }
    }
    return all;
  }
  // The shape of every class version, each asked for by id and prepared.
  std::map<std::string, ClassShape> Shapes() {
    std::map<std::string, ClassShape> shapes;
    for (const Named& c : SystemClasses()) {
      NxMetaType* desc = nullptr;
      EXPECT_EQ(0, dict_->GetWithVersion(&desc, c.Id())) << c.name;
      if (desc == nullptr) continue;
      shapes[c.name + ":v" + std::to_string(c.version)] = ShapeOf(desc);
    }
    return shapes;
  }
};

// The whole build of a new dictionary against the classes of the reopened
// one, each built when it is first asked for.
TEST_F(SystemClassesOnUseTest, EachClassIsBuiltOnFirstUseAsTheWholeBuildMakesIt) {
  ASSERT_EQ(Create(), 0);
  const auto classes = SystemClasses();
  // The static descriptions, the parameter set and the seven containers of
  // the meta model.
  size_t statics = 0;
  for (const NxStaticSystemClass* const* r = NxStaticClassDescs; *r != nullptr; ++r) ++statics;
  ASSERT_EQ(classes.size(), statics + 1 + 7);
  const auto whole = Shapes();
  ASSERT_EQ(whole.size(), classes.size());
  ASSERT_EQ(dict_->Close(), 0);

  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(SystemClasses(), classes) << "every class has its named handle at open";
  NxMetaClasses* table = dict_->GetSystemTable();
  // Nothing asked for yet: not built.
  for (const char* name : {"NxIdxFulltextEntry", "NxClassNameAlias", "NxParameterSet",
                           "NxTupleSet", "NxMetaNonPersClassSet"}) {
    NxMetaTypeHandle* h = nullptr;
    ASSERT_EQ(0, table->GetClassDesc(h, NxString(name))) << name;
    EXPECT_EQ(nullptr, h->GetLoaded()) << name;
  }
  // A class built on use takes no object id from the dictionary (its
  // members and base entries count down the temporary ids with it): the
  // next id handed out after every class is built follows the one before.
  NxObjId before;
  ASSERT_NE(nullptr, dict_->GetAdmin());
  ASSERT_EQ(0, dict_->GetAdmin()->GetNextSurr(before));
  for (const Named& c : classes) {
    const std::string& name = c.name;
    const NxClassId id = c.Id();
    // By name (the current version) and by id: one handle, one description.
    NxMetaTypeHandle* byId = nullptr;
    ASSERT_EQ(0, dict_->GetWithVersion(byId, id)) << name;
    NxMetaType* desc = nullptr;
    ASSERT_EQ(0, dict_->GetWithVersion(&desc, id)) << name;
    ASSERT_NE(nullptr, desc) << name;
    EXPECT_EQ(byId, desc->GetHandle()) << name;
    EXPECT_EQ(desc, byId->GetLoaded()) << name;
    EXPECT_EQ(NxREADYFORWORK, desc->GetState()) << name;
    NxMetaTypeHandle* current = nullptr;
    ASSERT_EQ(0, dict_->GetClassDesc(current, NxString(name.c_str()))) << name;
    NxMetaType* named = nullptr;
    ASSERT_EQ(0, dict_->Get(&named, NxString(name.c_str()))) << name;
    EXPECT_EQ(current->GetLoaded(), named) << name;
    EXPECT_EQ(current->GetDescId().version, named->GetDescId().version) << name;
  }
  NxObjId after;
  ASSERT_EQ(0, dict_->GetAdmin()->GetNextSurr(after));
  ++before;
  EXPECT_TRUE(after == before) << "first uses fetched object ids from the dictionary";
  const auto onUse = Shapes();
  for (const auto& [key, shape] : whole) {
    const auto found = onUse.find(key);
    ASSERT_NE(found, onUse.end()) << key;
    EXPECT_EQ(shape, found->second) << key;
  }
}

// The administration of a reopened dictionary that refuses the root
// class's bucket: the open is refused and leaves no system class behind.
class NoRootBucketAdmin : public nxtest::DescRecordAdmin {
 public:
  using DescRecordAdmin::DescRecordAdmin;
  int OpenBucket(NxMetaPersClass* cls, u16 create) override {
    if (refuse && cls != nullptr && cls->GetDescId().classNumber == 0) return ERR_NX_DISK_FULL;
    return DescRecordAdmin::OpenBucket(cls, create);
  }
  static inline bool refuse = false;
};

using NoRootBucketDict = nxtest::AdminFilesDict<NoRootBucketAdmin>;

TEST_F(SystemClassesOnUseTest, ARefusedRootBucketRefusesTheOpenAndLeavesNoClass) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->Close(), 0);
  dict_.reset();
  NoRootBucketDict dict(&store_);
  ASSERT_EQ(dict.Connect("LOCAL"), 0);
  NoRootBucketAdmin::refuse = true;
  EXPECT_EQ(ERR_NX_DISK_FULL,
            dict.Open(NxString("dict"), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0));
  NoRootBucketAdmin::refuse = false;
  EXPECT_EQ(0u, dict.GetSystemTable()->NumGet());
  NxMetaTypeHandle* h = nullptr;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, dict.GetSystemTable()->GetClassDesc(h, NxString("NxMetaType")));
  // The files stay open for the caller to close, as the root's open of a
  // dictionary closes a refused one; the next open builds on use again.
  EXPECT_EQ(0, dict.Close());
  ASSERT_EQ(0, dict.Open(NxString("dict"), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0));
  NxMetaType* desc = nullptr;
  ASSERT_EQ(0, dict.Get(&desc, NxString("NxIdxDesc")));
  EXPECT_EQ(NxREADYFORWORK, desc->GetState());
  EXPECT_EQ(0, dict.Close());
}

// The administration of a reopened dictionary that refuses the bucket of
// one class number (as a full disk would) and counts the buckets it opens.
class RefusingBucketAdmin : public nxtest::DescRecordAdmin {
 public:
  using DescRecordAdmin::DescRecordAdmin;
  int OpenBucket(NxMetaPersClass* cls, u16 create) override {
    const int number = cls != nullptr ? cls->GetDescId().classNumber : -1;
    if (number == refused) return ERR_NX_DISK_FULL;
    const int rc = DescRecordAdmin::OpenBucket(cls, create);
    if (rc == 0) ++opened[number];
    return rc;
  }
  static inline int refused = -1;
  static inline std::map<int, int> opened;
};

using RefusingBucketDict = nxtest::AdminFilesDict<RefusingBucketAdmin>;

// A system class's bucket that cannot be opened on its first look-up: the
// look-up fails and hands out no bucket, the class stays ready, and the
// next look-up opens the bucket once and keeps it.
TEST_F(SystemClassesOnUseTest, ARefusedBucketOnFirstLookUpFailsAndOpensOnTheNext) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->Close(), 0);
  dict_.reset();
  RefusingBucketDict dict(&store_);
  ASSERT_EQ(dict.Connect("LOCAL"), 0);
  RefusingBucketAdmin::refused = -1;
  RefusingBucketAdmin::opened.clear();
  ASSERT_EQ(0, dict.Open(NxString("dict"), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0));
  NxMgr* manager = dict.GetNxMgr();
  ASSERT_NE(nullptr, manager);
  // Classes whose bucket is not opened by the open itself: first the class
  // alone (built and ready, no bucket yet), then its bucket refused.
  int tried = 0;
  for (const char* name : {"NxClassNameAlias", "NxIdxFulltextEntry", "NxParameterSet"}) {
    NxMetaType* desc = nullptr;
    ASSERT_EQ(0, dict.Get(&desc, NxString(name))) << name;
    ASSERT_NE(nullptr, desc) << name;
    if (desc->HasBucket() == 0) continue;
    ++tried;
    const NxClassId id = desc->GetDescId();
    EXPECT_EQ(0, RefusingBucketAdmin::opened[id.classNumber]) << name;
    RefusingBucketAdmin::refused = id.classNumber;
    NxBucket* bucket = nullptr;
    EXPECT_LT(manager->GetBucket(id, bucket, 1), 0) << name;
    EXPECT_EQ(nullptr, bucket) << name;
    EXPECT_NE(0, manager->GetBucket(id, bucket, 0)) << name << ": nothing registered";
    EXPECT_EQ(NxREADYFORWORK, desc->GetState()) << name;
    RefusingBucketAdmin::refused = -1;
    ASSERT_EQ(0, manager->GetBucket(id, bucket, 1)) << name;
    ASSERT_NE(nullptr, bucket) << name;
    NxBucket* again = nullptr;
    ASSERT_EQ(0, manager->GetBucket(id, again, 1)) << name;
    EXPECT_EQ(bucket, again) << name;
    EXPECT_EQ(1, RefusingBucketAdmin::opened[id.classNumber]) << name;
  }
  EXPECT_GT(tried, 0) << "none of the classes keeps a bucket";
  EXPECT_EQ(0, dict.Close());
}

// Threads that ask for the system classes of a reopened dictionary at once,
// each in an order of its own, by name or by class id.
class SystemClassesOnUseThreads : public SystemClassesOnUseTest {};

TEST_F(SystemClassesOnUseThreads, RacingFirstUsesBuildEachClassOnceAndHandItOutReady) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  const std::vector<Named> classes = SystemClasses();
  NxMetaClasses* table = dict_->GetSystemTable();
  constexpr int kThreads = 8;
  std::vector<std::vector<NxMetaType*>> seen(kThreads, std::vector<NxMetaType*>(classes.size()));
  std::vector<std::string> failures(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<size_t> order(classes.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (size_t i : order) {
        NxMetaTypeHandle* h = nullptr;
        const int found = t % 2 == 0 ? table->GetWithVersion(h, classes[i].Id())
                                     : table->GetClassDesc(h, NxString(classes[i].name.c_str()));
        // By name the current version answers: the newest one.
        if (found != 0 || h == nullptr) {
          failures[t] += classes[i].name + " not found; ";
          continue;
        }
        int error = 0;
        NxMetaType* desc = h->GetClassPtr(error, t % 4 < 2 ? 3 : 1);
        if (error < 0 || desc == nullptr || desc->GetState() != NxREADYFORWORK ||
            desc->GetHandle() != h) {
          failures[t] += classes[i].name + " not ready; ";
          continue;
        }
        seen[t][i] = desc;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
  for (size_t i = 0; i < classes.size(); ++i) {
    NxMetaTypeHandle* h = nullptr;
    ASSERT_EQ(0, table->GetWithVersion(h, classes[i].Id())) << classes[i].name;
    for (int t = 0; t < kThreads; ++t) {
      // The threads asking by name got the current version of a class.
      if (t % 2 != 0 && i > 0 && classes[i - 1].number == classes[i].number) continue;
      EXPECT_EQ(h->GetLoaded(), seen[t][i]) << classes[i].name << " thread " << t;
    }
  }
}

// A schema change on one thread while others first use the system classes:
// the change stores, every class is handed out ready, and the stored class
// reads back with its index. The change's commit writes the dictionary's
// root block, which first uses must leave alone.
TEST_F(SystemClassesOnUseThreads, FirstUsesBesideASchemaChangeHandOutReadyClasses) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  const std::vector<Named> classes = SystemClasses();
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<size_t> order(classes.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t) + 100));
      ready.fetch_add(1);
      while (ready.load() <= kThreads) std::this_thread::yield();
      for (size_t i : order) {
        NxMetaType* desc = nullptr;
        const int rc = dict_->GetWithVersion(&desc, classes[i].Id());
        if (rc != 0 || desc == nullptr || desc->GetState() != NxREADYFORWORK) {
          failures[t] += classes[i].name + " -> " + std::to_string(rc) + "; ";
        }
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  ready.fetch_add(1);
  // TItem with the member name and the index byName.
  NxMetaPersClass* cls = NewClass("TItem");
  auto* m = new NxTypeMember();
  m->SetMemberName(NxString("name"));
  m->SetTypeId(static_cast<u8>(NxSTRING_T));
  m->SetStorageClass(NxDEFAULT);
  cls->AppendMember(m);
  nxtest::AddIndexOn(cls, "name", "byName");
  EXPECT_EQ(dict_->BeginModify(), 0);
  u16 changes = 0;
  EXPECT_EQ(dict_->AddDesc(cls, changes, 0, nullptr), WRN_NX_DIFFERENT_DESCS);
  EXPECT_EQ(dict_->EndModify(), 0);
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  NxMetaType* stored = nullptr;
  ASSERT_EQ(0, dict_->Get(&stored, NxString("TItem")));
  ASSERT_NE(nullptr, stored->cast2NxMetaPersClass());
  EXPECT_EQ(1u, stored->cast2NxMetaPersClass()->GetNumIdxDescs());
  EXPECT_EQ(NxREADYFORWORK, stored->GetState());
}

}  // namespace
