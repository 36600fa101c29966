// Factory tables: the scan for a class's entry, the binding of a loaded
// description to its compiled code and a hand-written application table.
#include <gtest/gtest.h>

#include <memory>

#include "inc/nxclassidentifier.h"
#include "inc/nxfactorytab.h"
#include "inc/nxfootprint.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxset.h"
#include "nxcore/test/schema/person_class.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace {

using nxtest::Person;

// Checks how a class description gets its compiled functions. The constant tables below map class
// ids to make, offsets and destroy functions and a size, and AppDict offers one of them as the
// application's table. NxBindFactoryEntry looks up the description's id there or among the
// kernel's entries and fills in the description, which the tests then use to create, measure and
// destroy real objects. NxFindFactoryEntry, the scan by id, is also tested alone on chained and
// looping tables.
const NxString& kSchema = nxtest::PersonSchema();
// Stores the address of the schema string, so it must stay below kSchema: within one source file
// such objects are initialized in the order of their definition.
const NxClassIdentifier kOther(0, 101, &kSchema);
const NxClassIdentifier kChained(0, 102, &kSchema);

constexpr NxMakeFunc MakePerson = &Person::Make;
constexpr NxDestroyFunc DestroyPerson = &Person::Destroy;
// Only fills the make slot of entries that the tests compare by address; no test calls it, so the
// null result does not matter.
void* MakeOther(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*) { return nullptr; }

constexpr NxFactoryTab kEnd = nxtest::kFactoryEnd;

const NxFactoryTab kFurther[] = {
    {&kChained, &MakeOther, nullptr, nullptr, DestroyPerson, {0, 0, 0, 0, 0}, 8, 0, nullptr},
    kEnd,
};

// The first entry has no link, so the scan steps to its neighbour, Person. A search that does not
// stop there follows Person's link to kFurther and ends at the end entry of that table.
const NxFactoryTab kApplication[] = {
    {&kOther, &MakeOther, nullptr, nullptr, DestroyPerson, {0, 0, 0, 0, 0}, 4, 0, nullptr},
    {&Person::Identifier(), MakePerson, &Person::NxOffsets, nullptr, DestroyPerson,
     {0, 0, 0, 0, 0}, sizeof(Person), 0, kFurther},
    kEnd,
};

// Two entries whose chain links lead to each other.
extern const NxFactoryTab kLoopB[];
const NxFactoryTab kLoopA[] = {
    {&kOther, &MakeOther, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, kLoopB},
    kEnd,
};
const NxFactoryTab kLoopB[] = {
    {&kChained, &MakeOther, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, kLoopA},
    kEnd,
};

class AppDict : public nxtest::SchemaDict {
 public:
  const NxFactoryTab* FactoryTab() const override { return table; }
  // Public so that a test can swap the table, or set it to null for a dictionary without one.
  const NxFactoryTab* table = kApplication;
};

// Sets only the name and the id, the two things the tests vary, and leaves every function pointer
// for the binding to fill.
std::unique_ptr<NxMetaPersClass> Desc(const char* name, u16 number, u16 version) {
  auto d = std::make_unique<NxMetaPersClass>();
  d->SetTypeName(name);
  d->SetDescId(NxClassId(number, version));
  return d;
}

TEST(FactoryBinding, ABoundClassGetsItsMakeOffsetsCastDestroyAndSize) {
  AppDict dict;
  auto person = Desc("Person", 100, 0);
  NxBindFactoryEntry(person.get(), &dict);
  EXPECT_EQ(person->makeFunc, MakePerson);
  EXPECT_EQ(person->offsetsFunc, &Person::NxOffsets);
  EXPECT_EQ(person->castFunc, nullptr);
  EXPECT_EQ(person->destroyFunc, DestroyPerson);
  EXPECT_EQ(person->GetMemSize(), sizeof(Person));
  EXPECT_EQ(person->factoryEntry, &kApplication[1]);

  NxClassIdentifier own = Person::Identifier();
  EXPECT_EQ(person->offsetsFunc(&own, 0, 0, nullptr), Person::FieldOffset(0));
  EXPECT_GE(Person::FieldOffset(0), sizeof(NxObject));
  EXPECT_EQ(person->offsetsFunc(&own, 0, 1, nullptr), Person::FieldOffset(1));
  EXPECT_EQ(person->offsetsFunc(&own, 0, 2, nullptr), 0xFFFFFFFFu);
  NxClassIdentifier elsewhere(0, 100, nullptr);
  EXPECT_EQ(person->offsetsFunc(&elsewhere, 0, 0, nullptr), 0xFFFFFFFFu)
      << "another schema's class 100 is not this one";

  // The make function takes this pointer by reference, so a variable is needed even though no
  // tuple is passed.
  NxPtr2SurrTuple* tuple = nullptr;
  void* made = person->makeFunc(nullptr, nullptr, tuple, nullptr);
  ASSERT_NE(made, nullptr);
  // Text this long needs a buffer of its own, so a destroy function that freed the memory without
  // running Person's destructor would leak it.
  static_cast<Person*>(made)->name = "a name long enough to live on the heap";
  person->destroyFunc(made);  // ASan: the string is freed
}

// Number and version must both match, and the expected value is the address of the exact entry, so
// a hit in the wrong table would fail too.
TEST(FactoryBinding, ScanFollowsChainLinksAndEndsAtTheFirstNullWord) {
  const struct {
    u16 number;
    u16 version;
    const NxFactoryTab* expected;
  } cases[] = {
      {101, 0, &kApplication[0]},
      {100, 0, &kApplication[1]},
      {102, 0, &kFurther[0]},  // reached by word 12 of the entry before
      {100, 1, nullptr},           // another version
      {103, 0, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NxFindFactoryEntry(kApplication, NxClassId(c.number, c.version)), c.expected)
        << c.number << ":" << c.version;
  }
  EXPECT_EQ(NxFindFactoryEntry(nullptr, NxClassId(100, 0)), nullptr);
  // The scan goes on from the last entry the chain reached, not behind the
  // entry whose link it followed.
  EXPECT_EQ(NxFindFactoryEntry(kLoopA, NxClassId(102, 0)), &kLoopB[0]);
  // Class 100 is in neither table. The scan goes from 101 to 102 and back to 101, where it has to
  // notice the repeat and answer null instead of circling.
  EXPECT_EQ(NxFindFactoryEntry(kLoopA, NxClassId(100, 0)), nullptr)
      << "a scan meeting an entry twice ends";
}

TEST(FactoryBinding, UnboundDescriptionsStayGeneric) {
  AppDict dict;
  auto otherVersion = Desc("Person", 100, 1);
  NxBindFactoryEntry(otherVersion.get(), &dict);
  EXPECT_EQ(otherVersion->makeFunc, nullptr);
  EXPECT_EQ(otherVersion->factoryEntry, nullptr);

  auto never = Desc("Person", 100, 0xFFFF);
  NxBindFactoryEntry(never.get(), &dict);
  EXPECT_EQ(never->factoryEntry, nullptr) << "version 65535 is never bound";

  dict.table = nullptr;
  auto noTable = Desc("Person", 100, 0);
  NxBindFactoryEntry(noTable.get(), &dict);
  EXPECT_EQ(noTable->factoryEntry, nullptr);
  NxBindFactoryEntry(noTable.get(), nullptr);
  EXPECT_EQ(noTable->factoryEntry, nullptr);
}

TEST(FactoryBinding, DictionaryClassesBindThroughTheKernelTable) {
  AppDict dict;
  const NxClassId& id = NxMetaPersClass::ClassIdentifier.GetLocalClassId();
  auto meta = Desc("NxMetaPersClass", id.classNumber, id.version);
  // The application's table has no entry for this class, so whatever gets bound comes from the
  // kernel's table.
  NxBindFactoryEntry(meta.get(), &dict);
  EXPECT_EQ(meta->makeFunc, &MakeNxMetaPersClass);
  EXPECT_EQ(meta->offsetsFunc, &NxMetaPersClass::NxOffsets);
  EXPECT_EQ(meta->GetMemSize(), sizeof(NxMetaPersClass));
  NxPtr2SurrTuple* tuple = nullptr;
  void* made = meta->makeFunc(nullptr, nullptr, tuple, nullptr);
  ASSERT_NE(made, nullptr);
  meta->destroyFunc(made);

  // Every entry of the kernel table, the system classes and behind their
  // chain link the description classes, is found by its own id.
  for (const NxFactoryTab* e = DefaultFactoryTab(); e->classIdentifier != nullptr;
       e = e->next != nullptr ? e->next : e + 1) {
    // Expecting this very entry also shows that ids are unique along the scan, since an earlier
    // entry with the same id would be returned in its place.
    EXPECT_EQ(NxFindFactoryEntry(DefaultFactoryTab(), e->classIdentifier->GetLocalClassId()), e);
    EXPECT_NE(e->make, nullptr);
    EXPECT_NE(e->destroy, nullptr);
    EXPECT_NE(e->size, 0u);
  }
}

TEST(FactoryBinding, ThePersistentFootprintBindsAsASystemClass) {
  AppDict dict;
  auto desc = Desc("NxPersistentFootPrint", 99, 0);
  NxBindFactoryEntry(desc.get(), &dict);
  ASSERT_EQ(desc->makeFunc, &MakeNxPersistentFootPrint);
  EXPECT_EQ(desc->GetMemSize(), sizeof(NxPersistentFootPrint));
  NxPtr2SurrTuple* tuple = nullptr;
  auto* made = static_cast<NxPersistentFootPrint*>(desc->makeFunc(nullptr, nullptr, tuple, nullptr));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->newRef.IsNull());
  EXPECT_EQ(made->GetClassIdentifier().GetLocalClassId().classNumber, 99);
  // The one stored member is the copy reference.
  NxClassIdentifier own = NxPersistentFootPrint::ClassIdentifier;
  const u32 at = desc->offsetsFunc(&own, 0, 0, made);
  // The cast to char pointers makes the offset count in bytes from the start of the object.
  EXPECT_EQ(reinterpret_cast<char*>(made) + at, reinterpret_cast<char*>(&made->newRef));
  EXPECT_EQ(desc->offsetsFunc(&own, 0, 1, made), 0xFFFFFFFFu);
  desc->destroyFunc(made);
}

TEST(FactoryBinding, StringSetsGetTheBuiltInEntries) {
  AppDict dict;
  // The application's table lists class 100 only as version 0, so 100:7 matches nothing there. The
  // set below has the same id and yet gets a different entry, so the type name decides.
  auto cset = Desc("NxStringCSet", 100, 7);
  NxBindFactoryEntry(cset.get(), &dict);
  ASSERT_EQ(cset->factoryEntry, NxStringCSetFactoryTab());
  EXPECT_EQ(cset->GetMemSize(), sizeof(NxStringCSet));
  auto lset = Desc("NxStringLSet", 100, 7);
  NxBindFactoryEntry(lset.get(), &dict);
  ASSERT_EQ(lset->factoryEntry, NxStringLSetFactoryTab());
  NxPtr2SurrTuple* tuple = nullptr;
  void* made = lset->makeFunc(nullptr, nullptr, tuple, nullptr);
  ASSERT_NE(made, nullptr);
  lset->destroyFunc(made);
}

}  // namespace
