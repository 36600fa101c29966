// Indexes a class gets from the configuration when its description is
// added to a dictionary, over the real index plug-in: the dictionary keeps
// them with the class, a database created from it opens both, and key
// searches through each find the stored objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxondemand.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

inline const NxString& PeopleSchemaName() {
  static const NxString name("people_dict");
  return name;
}

constexpr u16 kPersonClass = 100;  // the first description of a new dictionary

// A person with a number and a name; the configuration gives its class an
// index over each.
class Person : public NxObject {
 public:
  Person() = default;
  Person(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPersonClass, &PeopleSchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Person::number);
      case 1: return example::OffsetOf(&Person::name);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Person(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Person*>(object); }

  i32 number = 0;
  NxString name;
};

// The description has no indexes: they come from the configuration.
std::vector<NxMetaType*> PersonDescriptions() {
  NxMetaPersClass* cls = example::detail::NewClass("Person");
  example::detail::AddBasic(cls, "number", Nx4B_T);
  example::detail::AddBasic(cls, "name", NxSTRING_T);
  return {cls};
}

Schema PeopleSchema() {
  Schema schema{&PeopleSchemaName(), &PersonDescriptions};
  schema.readAttributes = true;
  return schema;
}

void RegisterPeopleFactories(const Stamps& stamps) {
  static const NxFactoryTab table[] = {
      {&Person::Identifier(), &Person::Make, &Person::NxOffsets, nullptr, &Person::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Person), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&PeopleSchemaName(), const_cast<NxFactoryTab*>(table),
                             created.c_str(), modified.c_str());
}

constexpr char kIndexSettings[] =
    "[schemata\\people_dict\\classes\\Person]\n"
    "useIndexes = byNumber, byName\n"
    "[schemata\\people_dict\\indexes\\byNumber]\n"
    "members = number\n"
    "unique = true\n"
    "[schemata\\people_dict\\indexes\\byName]\n"
    "members = name\n";

// Stored in an order that is neither the numbers' nor the names'.
const std::map<i32, std::string>& People() {
  static const std::map<i32, std::string> people = {
      {40, "dora"}, {10, "carl"}, {30, "anna"}, {20, "bert"}, {50, "emil"}};
  return people;
}

class LocalConfigIndexes : public LocalSessionTest {
 protected:
  LocalConfigIndexes()
      : LocalSessionTest(PeopleSchema(), &RegisterPeopleFactories, kIndexSettings) {}
};

// The person the extent's cursor stands on: "number name", or the error.
std::string Current(Lines& out, example::ClassExtent& extent) {
  NxOnDemand cursor;
  const int rc = extent.odGet(cursor, 0, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  if (rc != 0) return "odGet " + std::to_string(rc);
  NxObject* object = nullptr;
  if (!out.Ok("NxOnDemand::Get", cursor.Get(object))) return "no object";
  auto* person = static_cast<Person*>(object);
  const std::string text = std::to_string(person->number) + " " + person->name.StrGet();
  (void)cursor.Unget(object);  // read
  return text;
}

// The numbers of the extent in the order of its cursor's index.
std::string Walk(Lines& out, example::ClassExtent& extent) {
  std::string numbers;
  NxOnDemand cursor;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", cursor.Get(object))) break;
    numbers += (numbers.empty() ? "" : ",") + std::to_string(static_cast<Person*>(object)->number);
    (void)cursor.Unget(object);  // read
    rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  out.Check(rc == ERR_NX_RANGE, "the walk ended with " + std::to_string(rc));
  return numbers;
}

TEST_F(LocalConfigIndexes, TheConfiguredIndexesAreStoredOpenedAndSearched) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    // The dictionary read from its files has the class with both indexes.
    NxMetaType* desc = nullptr;
    if (!out.Ok("NxClassDict::Get", session.dict()->Get(&desc, NxString("Person")))) return;
    NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
    if (!out.Check(cls != nullptr, "Person is no persistent class")) return;
    std::string names;
    for (u32 k = 0; k < cls->GetNumIdxDescs(); ++k) {
      NxIndexDesc* index = nullptr;
      if (cls->GetIdxDesc(index, static_cast<int>(k), NxSTART) == 0 && index != nullptr) {
        names += (names.empty() ? "" : ",") + std::string(index->indexname.StrGet());
      }
    }
    out.Check(names == "byNumber,byName", "the stored class has the indexes " + names);

    NxBase* base = session.base();
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
    std::vector<Person*> stored;
    for (const auto& [number, name] : People()) {
      auto* person = new Person();
      stored.push_back(person);
      person->number = number;
      person->name = NxString(name.c_str());
      if (!out.Ok("Person::Assign", person->Assign(base)) ||
          !out.Ok("Person::Store", person->Store())) {
        break;
      }
    }
    out.Ok("CommitTransaction", base->CommitTransaction());
    std::map<i32, NxRef> refs;  // by number
    for (Person* person : stored) {
      NxRef ref;
      refs[person->number] = person->GetRef(ref);
      (void)person->Forget();  // stored
    }

    example::ClassExtent byNumber(base, Person::Identifier());
    if (!out.Ok("SortByIndex byNumber",
                byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD))) {
      return;
    }
    out.Check(Walk(out, byNumber) == "10,20,30,40,50", "the number index walks in number order");
    i32 number = 30;
    if (out.Ok("FindKey 30", byNumber.FindKey(Nx4B_T, &number, 1))) {
      const std::string found = Current(out, byNumber);
      out.Check(found == "30 anna", "number 30 found " + found);
    }
    number = 35;
    out.Check(byNumber.FindKey(Nx4B_T, &number, 1) == ERR_NX_KEY_NOT_FOUND,
              "number 35 is not stored");

    example::ClassExtent byName(base, Person::Identifier());
    if (!out.Ok("SortByIndex byName", byName.SortByIndex(NxString("byName"), NxSORT_FORWARD))) {
      return;
    }
    out.Check(Walk(out, byName) == "30,20,10,40,50", "the name index walks in name order");
    NxString name("emil");
    if (out.Ok("FindKey emil", byName.FindKey(NxSTRING_T, &name, 1))) {
      const std::string found = Current(out, byName);
      out.Check(found == "50 emil", "emil found " + found);
    }
    // Found by its reference, an object puts the cursor on its entry in
    // the name index (its key read from the record), and the walk goes on
    // in name order from there.
    const std::map<i32, std::string> nextByName = {{30, "20 bert"}, {40, "50 emil"}};
    for (const auto& [id, next] : nextByName) {
      NxRef ref = refs[id];
      if (!out.Ok("baseFind", byName.baseFind(ref))) continue;
      const std::string found = Current(out, byName);
      out.Check(found.rfind(std::to_string(id) + " ", 0) == 0, "found by reference: " + found);
      NxOnDemand step;
      if (out.Ok("odGet next", byName.odGet(step, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
        const std::string after = Current(out, byName);
        out.Check(after == next, "after " + found + " comes " + after);
      }
    }
    out.Result("searched", 1);
  });
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.Result("searched", 0), 1) << end.text;
}

// A store refused by the unique index inside a transaction undoes itself
// alone: the transaction keeps its level and the objects stored before and
// after; a refused object left so has no record and no entry in either
// index, and another one stored again under a free number is stored once.
TEST_F(LocalConfigIndexes, AStoreRefusedByAUniqueKeyInATransactionUndoesOnlyItself) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    if (!out.Ok("BeginTransaction", base->BeginTransaction(nullptr))) return;
    std::vector<Person*> made;
    auto store = [&](i32 number, const char* name) {
      auto* person = new Person();
      made.push_back(person);
      person->number = number;
      person->name = NxString(name);
      const int assigned = person->Assign(base);
      return assigned < 0 ? assigned : person->Store();
    };
    out.Ok("store 10", store(10, "carl"));
    out.Ok("store 30", store(30, "anna"));
    out.Result("left refused", store(30, "bea"));
    out.Result("level after the refusal", base->TransactionLevel());
    out.Result("its transaction's level", base->CurrentTransaction()->GetLevel());
    out.Result("refused", store(10, "bert"));
    Person* refused = made.back();
    out.Ok("store 50", store(50, "emil"));
    refused->number = 20;
    out.Ok("store the refused one again", refused->Store());
    out.Result("transaction's level after the stores", base->CurrentTransaction()->GetLevel());
    out.Ok("CommitTransaction", base->CommitTransaction());
    out.Result("level after the commit", base->TransactionLevel());
    for (Person* person : made) (void)person->Forget();

    example::ClassExtent byNumber(base, Person::Identifier());
    if (out.Ok("SortByIndex byNumber", byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD))) {
      const std::string walked = Walk(out, byNumber);
      out.Check(walked == "10,20,30,50", "the number index walks " + walked);
    }
    example::ClassExtent byName(base, Person::Identifier());
    if (out.Ok("SortByIndex byName", byName.SortByIndex(NxString("byName"), NxSORT_FORWARD))) {
      const std::string walked = Walk(out, byName);
      out.Check(walked == "30,20,10,50", "the name index walks " + walked);
    }
    example::ClassExtent all(base, Person::Identifier());
    out.Result("extent", static_cast<int>(all.GetNum()));
    out.Result("walked", 1);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("left refused"), ERR_NX_DUPLICATE_KEY) << end.text;
  EXPECT_EQ(end.Result("refused"), ERR_NX_DUPLICATE_KEY) << end.text;
  EXPECT_EQ(end.Result("level after the refusal"), 1);
  EXPECT_EQ(end.Result("its transaction's level"), 1);
  EXPECT_EQ(end.Result("transaction's level after the stores"), 1);
  EXPECT_EQ(end.Result("level after the commit"), 0);
  EXPECT_EQ(end.Result("extent"), 4);
  EXPECT_EQ(end.Result("walked", 0), 1) << end.text;
}

// Two transactions store a person under one number, each as its only
// change: the first to commit takes the number; the other's store passed
// its own check (the number was free in the file then), and its commit is
// refused with the unique index's code and undoes the whole store: the
// indexes and the extent hold the first one's person alone.
class LocalConfigIndexesByThread : public LocalConfigIndexes {
 protected:
  LocalConfigIndexesByThread() { behaviour_ = NxTransactionByThread; }
};

TEST_F(LocalConfigIndexesByThread, AOneObjectCommitRefusedByANumberCommittedMeanwhileLeavesNoTrace) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    auto store = [&](i32 number, const char* name) {
      auto* person = new Person();
      person->number = number;
      person->name = NxString(name);
      int rc = person->Assign(base);
      if (rc >= 0) rc = person->Store();
      (void)person->Forget();  // the commit writes it
      return rc;
    };
    {
      ThreadTransaction late(base);
      if (!out.Ok("late Begin", late.txn().Begin()) || !out.Ok("late store", store(7, "gus"))) return;
      {
        ThreadTransaction early(base);
        if (!out.Ok("early Begin", early.txn().Begin()) || !out.Ok("early store", store(7, "fay"))) return;
        out.Ok("early Commit", early.txn().Commit());
      }
      out.Result("late commit", late.txn().Commit());
    }
    example::ClassExtent byNumber(base, Person::Identifier());
    if (out.Ok("SortByIndex byNumber", byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD))) {
      out.Check(Current(out, byNumber) == "7 fay", "the number index starts with " + Current(out, byNumber));
      out.Check(Walk(out, byNumber) == "7", "the number index walks more than one person");
    }
    example::ClassExtent byName(base, Person::Identifier());
    if (out.Ok("SortByIndex byName", byName.SortByIndex(NxString("byName"), NxSORT_FORWARD))) {
      out.Check(Walk(out, byName) == "7", "the name index walks more than one person");
    }
    example::ClassExtent all(base, Person::Identifier());
    out.Result("extent", static_cast<int>(all.GetNum()));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("late commit"), ERR_NX_DUPLICATE_KEY) << end.text;
  EXPECT_EQ(end.Result("extent"), 1) << end.text;
}

}  // namespace
}  // namespace local_crash
