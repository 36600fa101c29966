// The system table: one handle per static class description, and the
// dictionary classes built from them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxtempsurrs.h"
#include "nxcore/schema/meta_classes.h"

namespace {

// Walks the null-terminated array and then adds the parameter set's description, which is held
// outside it. The tests expect a handle for each of them.
std::vector<const NxStaticSystemClass*> StaticClasses() {
  std::vector<const NxStaticSystemClass*> all;
  for (const NxStaticSystemClass* const* s = NxStaticClassDescs; *s != nullptr; ++s) {
    all.push_back(*s);
  }
  all.push_back(&NxStaticParameterSetDesc);
  return all;
}

TEST(DictionaryClasses, OneNamedHandlePerStaticClassAndNoSecondRound) {
  NxClassDict dict;
  NxMetaClasses* table = dict.GetSystemTable();
  ASSERT_EQ(0, table->OpenDictionaryHandles(&dict));
  // Collects distinct class numbers, because versions of one class share a table entry. NumGet is
  // compared with the size of this set, not with the number of static descriptions.
  std::set<u16> numbers;
  for (const NxStaticSystemClass* s : StaticClasses()) {
    const NxClassId id = s->classId->GetLocalClassId();
    numbers.insert(id.classNumber);
    NxMetaTypeHandle* h = nullptr;
    ASSERT_EQ(0, table->GetWithVersion(h, id)) << s->className;
    EXPECT_EQ(&dict, h->GetDictionary());
    // Opening the handles loads no descriptions; those come later from CreateDictionaryClass.
    EXPECT_EQ(nullptr, h->GetLoaded());
    NxMetaClEntry* e = nullptr;
    ASSERT_EQ(0, table->Search(id.classNumber, e, nullptr, nullptr, nullptr));
    EXPECT_TRUE(e->GetTypename() == NxString(s->className)) << s->className;
    NxMetaTypeHandle* byName = nullptr;
    EXPECT_EQ(0, table->GetClassDesc(byName, NxString(s->className))) << s->className;
  }
  EXPECT_EQ(numbers.size(), table->NumGet());
  // A second round meets the first handle again and stops there.
  EXPECT_EQ(WRN_NX_DUPLICATE_ENTRY, table->OpenDictionaryHandles(&dict));
  // The repeated round added no entries before it stopped.
  EXPECT_EQ(numbers.size(), table->NumGet());
}

TEST(DictionaryClasses, DescriptionsTakeTemporaryIdsCountingDown) {
  NxClassDict dict;
  NxMetaClasses* table = dict.GetSystemTable();
  ASSERT_EQ(0, table->OpenDictionaryHandles(&dict));
  NxObjId oid = StartOfTempSurrs();
  // The start value itself is not given out: the first description gets the id one below it.
  --oid;
  const NxObjId first = oid;
  NxMetaPersClass* made = nullptr;
  // oid is passed by reference. The call gives its current value to the new description and then
  // counts it down, so the same variable can be handed to the next call, as is done below with the
  // second static class.
  ASSERT_EQ(0, table->CreateDictionaryClass(&dict, NxStaticClassDescs[0], oid, made));
  ASSERT_NE(nullptr, made);
  EXPECT_TRUE(made->GetObjId() == first);
  NxObjId next = first;
  --next;
  EXPECT_TRUE(oid == next);
  // The handle and the description point at each other.
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, table->GetWithVersion(h, NxStaticClassDescs[0]->classId->GetLocalClassId()));
  EXPECT_EQ(made, h->GetLoaded());
  EXPECT_EQ(h, made->GetHandle());
  EXPECT_TRUE(made->GetTypeName() == NxString(NxStaticClassDescs[0]->className));
  ASSERT_EQ(0, table->CreateDictionaryClass(&dict, NxStaticClassDescs[1], oid, made));
  EXPECT_TRUE(made->GetObjId() == next);
}

TEST(DictionaryClasses, SetUpWithoutFactoriesBindsTheKernelsEntries) {
  NxClassDict dict;
  NxMetaClasses* table = dict.GetSystemTable();
  ASSERT_EQ(0, table->OpenDictionaryHandles(&dict));
  NxObjId oid = StartOfTempSurrs();
  --oid;
  std::vector<NxMetaPersClass*> made;
  for (const NxStaticSystemClass* s : StaticClasses()) {
    NxMetaPersClass* cls = nullptr;
    ASSERT_EQ(0, table->CreateDictionaryClass(&dict, s, oid, cls));
    // CreateDictionaryClass ties the description to its handle, and Append then enters it in the
    // table. Both are done for each class before Setup binds the factory entries.
    ASSERT_EQ(0, table->Append(cls, nullptr, 0, 0));
    made.push_back(cls);
  }
  ASSERT_EQ(0, table->Setup(nullptr));
  // The newest version of each description class that has a kernel entry
  // takes its code.
  int bound = 0;
  for (NxMetaPersClass* cls : made) {
    if (cls->factoryEntry != nullptr) ++bound;
  }
  // Only a lower bound, since a class without a kernel entry, or an older version, may stay
  // unbound.
  EXPECT_GT(bound, 10);
  NxMetaTypeHandle* h = nullptr;
  ASSERT_EQ(0, table->GetClassDesc(h, NxString("NxMetaPersClass")));
  ASSERT_NE(nullptr, h->GetLoaded());
  EXPECT_NE(nullptr, h->GetLoaded()->factoryEntry);
}

// Every dictionary of a process binds each of its system classes to the
// kernel's entry of that class number, however many are open at once and
// however many came before.
TEST(DictionaryClasses, EachDictionaryBindsTheKernelsEntryOfEachClassNumber) {
  // Runs the steps in the order they depend on: handles first, then a description for each handle,
  // then Setup over the full table. A failing ASSERT only leaves the lambda, not the test that
  // called it.
  auto build = [](NxClassDict& dict) {
    NxMetaClasses* table = dict.GetSystemTable();
    ASSERT_EQ(0, table->OpenDictionaryHandles(&dict));
    NxObjId oid = StartOfTempSurrs();
    --oid;
    for (const NxStaticSystemClass* s : StaticClasses()) {
      NxMetaPersClass* cls = nullptr;
      ASSERT_EQ(0, table->CreateDictionaryClass(&dict, s, oid, cls));
      ASSERT_EQ(0, table->Append(cls, nullptr, 0, 0));
    }
    ASSERT_EQ(0, table->Setup(nullptr));
  };
  // The newest version of each class number takes the entry.
  auto check = [](NxClassDict& dict) {
    int bound = 0;
    for (const NxStaticSystemClass* s : StaticClasses()) {
      const u16 number = s->classId->GetLocalClassId().classNumber;
      NxMetaClEntry* e = nullptr;
      ASSERT_EQ(0, dict.GetSystemTable()->Search(number, e, nullptr, nullptr, nullptr))
          << s->className;
      ASSERT_NE(nullptr, e->newest->GetLoaded()) << s->className;
      // May be null for a class number the kernel has no entry for; the comparison then requires
      // the description's factoryEntry to be null too. The count of non-null entries keeps the
      // check from passing on nulls alone.
      const NxFactoryTab* kernel = NxFindFactoryEntryByNumber(DefaultFactoryTab(), number);
      EXPECT_EQ(kernel, e->newest->GetLoaded()->factoryEntry) << s->className;
      if (kernel != nullptr) ++bound;
    }
    EXPECT_GT(bound, 10);
  };
  {
    // Both are built before either is checked, so the second Setup would show up if it disturbed
    // the first one's bindings. They are destroyed at the end of the block, before the third
    // dictionary is built.
    NxClassDict first;
    NxClassDict second;
    build(first);
    build(second);
    check(first);
    check(second);
  }
  NxClassDict later;
  build(later);
  check(later);
}

// An administration whose buckets cannot be opened.
class NoBuckets : public NxLocalAdmin {
 public:
  // Makes OpenDictionaryClasses fail after the handles have already been registered.
  int OpenBucket(NxMetaPersClass*, u16) override { return ERR_NX_INTERNAL_ERROR; }
};

TEST(DictionaryClasses, AFailedBuildLeavesTheTableEmpty) {
  NoBuckets admin;
  NxClassDict dict;
  dict.SetAdmin(&admin);
  NxMetaClasses* table = dict.GetSystemTable();
  ASSERT_EQ(0, table->OpenDictionaryHandles(&dict));
  EXPECT_LT(table->OpenDictionaryClasses(&dict, 0), 0);
  // The failed build also removes the handles that OpenDictionaryHandles had entered, so a look-up
  // by name finds no class instead of a handle without a description.
  EXPECT_EQ(0u, table->NumGet());
  NxMetaTypeHandle* h = nullptr;
  EXPECT_EQ(ERR_NX_NO_CLASSDESC, table->GetClassDesc(h, NxString("NxMetaType")));
  // Detaches the administration, a local of this test, before the dictionary is destroyed.
  dict.SetAdmin(nullptr);
}

}  // namespace
