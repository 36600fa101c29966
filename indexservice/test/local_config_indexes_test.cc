// Indexes a class gets from the configuration when its description is
// added to a dictionary, over the real index plug-in: the dictionary keeps
// them with the class, a database created from it opens both, and key
// searches through each find the stored objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxondemand.h"
#include "indexservice/test/local_objects_child.h"
#include "storage/test/fault_file_table.h"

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

// The stores of new objects in a transaction, with the kernel choosing
// transactions by base and by thread: the first store of a new object
// takes back its own changes on a refusal in both.
class LocalConfigIndexesEachBehaviour : public LocalConfigIndexes,
                                        public ::testing::WithParamInterface<NxTransactionBehavior> {
 protected:
  LocalConfigIndexesEachBehaviour() { behaviour_ = GetParam(); }
};

std::string BehaviourName(const ::testing::TestParamInfo<NxTransactionBehavior>& param) {
  return param.param == NxTransactionByBase ? "ByBase" : "ByThread";
}

INSTANTIATE_TEST_SUITE_P(Behaviours, LocalConfigIndexesEachBehaviour,
                         ::testing::Values(NxTransactionByBase, NxTransactionByThread),
                         BehaviourName);

// The levels of a child's transaction: the base's calls by base, those of
// a transaction of the thread's own (current while this lives) by thread.
class Levels {
 public:
  explicit Levels(NxBase* base) : base_(base) {
    if (pNIXO->transactionBehavior == NxTransactionByThread) own_.emplace(base);
  }
  int Begin() { return own_ ? own_->txn().Begin() : base_->BeginTransaction(nullptr); }
  int Commit() { return own_ ? own_->txn().Commit() : base_->CommitTransaction(); }
  int Abort() { return own_ ? own_->txn().Abort() : base_->AbortTransaction(); }
  int Level() { return own_ ? own_->txn().GetLevel() : base_->CurrentTransaction()->GetLevel(); }

 private:
  NxBase* base_;
  std::optional<ThreadTransaction> own_;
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

// Makes a person of the values, assigns it to the base and stores it; the
// person joins `made`, whose persons the caller forgets. The store's answer.
int StoreNewPerson(NxBase* base, std::vector<Person*>& made, i32 number, const char* name) {
  auto* person = new Person();
  made.push_back(person);
  person->number = number;
  person->name = NxString(name);
  const int assigned = person->Assign(base);
  return assigned < 0 ? assigned : person->Store();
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
      return StoreNewPerson(base, made, number, name);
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

// What the indexes and the extent hold after a commit: each index's walk
// of the numbers and the extent's size.
struct Indexed {
  std::string byNumber;
  std::string byName;
  int extent = 0;
};

Indexed ReadIndexes(Lines& out, NxBase* base) {
  Indexed seen;
  example::ClassExtent byNumber(base, Person::Identifier());
  if (out.Ok("SortByIndex byNumber", byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD))) {
    seen.byNumber = Walk(out, byNumber);
  }
  example::ClassExtent byName(base, Person::Identifier());
  if (out.Ok("SortByIndex byName", byName.SortByIndex(NxString("byName"), NxSORT_FORWARD))) {
    seen.byName = Walk(out, byName);
  }
  example::ClassExtent all(base, Person::Identifier());
  seen.extent = static_cast<int>(all.GetNum());
  return seen;
}

// The stores of new objects in a transaction, first stores and stores of
// an object stored before, refused and accepted ones, in inner levels
// committed and aborted: after the commit each index and the extent hold
// every object as its last accepted store left it, and nothing of a
// refused store or an aborted level.
TEST_P(LocalConfigIndexesEachBehaviour, NewObjectsStoredInATransactionAreIndexedAsTheirLastAcceptedStore) {
  enum class Step { kNew, kAgain, kBegin, kCommit, kAbort };
  struct Case {
    Step step;
    const char* person;  // the object a store names
    i32 number;
    const char* name;
    int expected;
  };
  const Case steps[] = {
      {Step::kNew, "a", 10, "carl", 0},
      {Step::kNew, "b", 30, "anna", 0},
      {Step::kNew, "c", 30, "bea", ERR_NX_DUPLICATE_KEY},  // refused at its first store
      {Step::kAgain, "b", 20, "berta", 0},                 // a stored new object stored again
      {Step::kAgain, "c", 40, "bea", 0},                   // the refused one, now free
      {Step::kAgain, "a", 20, "carl", ERR_NX_DUPLICATE_KEY},  // refused at a later store
      {Step::kBegin, nullptr, 0, nullptr, 0},
      {Step::kNew, "d", 50, "dora", 0},
      {Step::kAbort, nullptr, 0, nullptr, 0},  // d goes with its level
      {Step::kBegin, nullptr, 0, nullptr, 0},
      {Step::kNew, "e", 60, "emil", 0},
      {Step::kAgain, "e", 70, "emil", 0},
      {Step::kNew, "f", 10, "fritz", ERR_NX_DUPLICATE_KEY},  // a's number, inside the level
      {Step::kCommit, nullptr, 0, nullptr, 0},
  };
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Levels levels(base);
    if (!out.Ok("BeginTransaction", levels.Begin())) return;
    std::map<std::string, Person*> made;
    int k = 0;
    for (const Case& c : steps) {
      int rc = 0;
      if (c.step == Step::kBegin) {
        rc = levels.Begin() < 0 ? -1 : 0;
      } else if (c.step == Step::kCommit) {
        rc = levels.Commit() < 0 ? -1 : 0;
      } else if (c.step == Step::kAbort) {
        rc = levels.Abort() < 0 ? -1 : 0;
      } else {
        Person*& person = made[c.person];
        if (c.step == Step::kNew) {
          person = new Person();
          rc = person->Assign(base);
        }
        person->number = c.number;
        person->name = NxString(c.name);
        if (rc >= 0) rc = person->Store();
      }
      out.Result("step" + std::to_string(k++), rc);
    }
    out.Result("level before the commit", levels.Level());
    out.Ok("CommitTransaction", levels.Commit());
    // f was refused at its only store: the commit wrote no record of it.
    NxRef refused;
    out.Result("refused one's record", made["f"]->GetRef(refused).oid.B > 1 ? 1 : 0);
    for (auto& [name, person] : made) (void)person->Forget();
    const Indexed seen = ReadIndexes(out, base);
    out.Check(seen.byNumber == "10,20,40,70", "the number index walks " + seen.byNumber);
    out.Check(seen.byName == "40,20,10,70", "the name index walks " + seen.byName);
    out.Result("extent", seen.extent);
    out.Result("walked", 1);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  for (size_t k = 0; k < std::size(steps); ++k) {
    EXPECT_EQ(end.Result("step" + std::to_string(k)), steps[k].expected) << "step " << k << "\n"
                                                                        << end.text;
  }
  EXPECT_EQ(end.Result("level before the commit"), 1);
  EXPECT_EQ(end.Result("refused one's record", -1), 0) << end.text;
  EXPECT_EQ(end.Result("extent"), 4) << end.text;
  EXPECT_EQ(end.Result("walked", 0), 1) << end.text;
}

// A first store refused by the unique index after its extent entry (and
// maybe other entries) was made leaves nothing the transaction itself
// sees, before its commit: the extent counts and walks, and each index
// walks, only the accepted objects; the next first stores, one with the
// refused number, go on from there.
TEST_P(LocalConfigIndexesEachBehaviour, AFirstStoreRefusedInATransactionLeavesNothingTheTransactionSees) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Levels levels(base);
    std::vector<Person*> made;
    auto store = [&](i32 number, const char* name) {
      return StoreNewPerson(base, made, number, name);
    };
    if (!out.Ok("BeginTransaction", levels.Begin())) return;
    out.Ok("store 10", store(10, "carl"));
    out.Ok("store 30", store(30, "anna"));
    out.Result("refused", store(10, "bert"));
    Indexed seen = ReadIndexes(out, base);
    out.Check(seen.byNumber == "10,30", "after the refusal the number index walks " + seen.byNumber);
    out.Check(seen.byName == "30,10", "after the refusal the name index walks " + seen.byName);
    out.Result("extent after the refusal", seen.extent);
    out.Ok("store 20", store(20, "bert"));
    out.Ok("store 40", store(40, "dora"));
    seen = ReadIndexes(out, base);
    out.Check(seen.byNumber == "10,20,30,40", "before the commit the number index walks " + seen.byNumber);
    out.Check(seen.byName == "30,20,10,40", "before the commit the name index walks " + seen.byName);
    out.Result("extent before the commit", seen.extent);
    out.Ok("CommitTransaction", levels.Commit());
    for (Person* person : made) (void)person->Forget();
    seen = ReadIndexes(out, base);
    out.Check(seen.byNumber == "10,20,30,40", "after the commit the number index walks " + seen.byNumber);
    out.Result("extent after the commit", seen.extent);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("refused"), ERR_NX_DUPLICATE_KEY) << end.text;
  EXPECT_EQ(end.Result("extent after the refusal"), 2) << end.text;
  EXPECT_EQ(end.Result("extent before the commit"), 4) << end.text;
  EXPECT_EQ(end.Result("extent after the commit"), 4) << end.text;
}

// An aborted transaction of first stores leaves neither index nor the
// extent changed.
TEST_P(LocalConfigIndexesEachBehaviour, AnAbortedTransactionOfNewObjectsLeavesTheIndexesAsBefore) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Levels levels(base);
    std::vector<Person*> made;
    auto store = [&](i32 number, const char* name) {
      return StoreNewPerson(base, made, number, name);
    };
    if (!out.Ok("BeginTransaction", levels.Begin())) return;
    out.Ok("store 10", store(10, "carl"));
    out.Ok("CommitTransaction", levels.Commit());
    if (!out.Ok("BeginTransaction", levels.Begin())) return;
    out.Ok("store 20", store(20, "bert"));
    out.Result("refused", store(10, "anna"));
    out.Ok("store 30", store(30, "anna"));
    out.Ok("AbortTransaction", levels.Abort());
    for (Person* person : made) (void)person->Forget();
    const Indexed seen = ReadIndexes(out, base);
    out.Check(seen.byNumber == "10" && seen.byName == "10",
              "the indexes walk " + seen.byNumber + " / " + seen.byName);
    out.Result("extent", seen.extent);
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("refused"), ERR_NX_DUPLICATE_KEY) << end.text;
  EXPECT_EQ(end.Result("extent"), 1) << end.text;
}

// A first store whose read of the index file fails (the session's first
// use of the index) is refused with the read's error and undoes itself
// alone: the transaction's other stores commit, the refused object has no
// entry and no record, and it is stored once the reads work again.
TEST_P(LocalConfigIndexesEachBehaviour, AFirstStoreWhoseIndexReadFailsUndoesOnlyItself) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    Levels levels(base);
    if (!out.Ok("BeginTransaction", levels.Begin())) return;
    for (const auto& [number, name] : People()) {
      auto* person = new Person();
      person->number = number;
      person->name = NxString(name.c_str());
      out.Ok("store", person->Assign(base) < 0 ? -1 : person->Store());
      (void)person->Forget();  // the commit writes it
    }
    out.Ok("CommitTransaction", levels.Commit());
    out.Result("stored", 1);
  });
  ASSERT_EQ(stored.Result("stored", 0), 1) << stored.text;
  NxFaultFileTable table;
  ChildEnd end = InSession(
      config_,
      [&](Lines& out, Session& session) {
        NxBase* base = session.base();
        Levels levels(base);
        std::vector<Person*> made;
        auto store = [&](i32 number, const char* name) {
          return StoreNewPerson(base, made, number, name);
        };
        if (!out.Ok("BeginTransaction", levels.Begin())) return;
        table.ClearEvents();
        table.FailNthRead(1, EIO);
        const int failed = store(15, "gus");
        table.FailNthRead(0, 0);
        int reads = 0;
        for (const auto& e : table.Events()) reads += e.op == NxFaultFileTable::Op::kRead ? 1 : 0;
        out.Check(reads > 0, "the store read nothing from the files");
        out.Check(failed < 0, "the store with a failing read answered " + std::to_string(failed));
        out.Ok("store 60", store(60, "fred"));
        out.Ok("store 70", store(70, "hans"));
        out.Ok("CommitTransaction", levels.Commit());
        NxRef refused;
        out.Result("refused one's record", made[0]->GetRef(refused).oid.B > 1 ? 1 : 0);
        const Indexed after = ReadIndexes(out, base);
        out.Check(after.byNumber == "10,20,30,40,50,60,70",
                  "after the refusal the number index walks " + after.byNumber);
        out.Check(after.byName == "30,20,10,40,50,60,70",
                  "after the refusal the name index walks " + after.byName);
        out.Result("extent after the refusal", after.extent);
        if (!out.Ok("BeginTransaction", levels.Begin())) return;
        out.Ok("store the refused one again", made[0]->Store());
        out.Ok("CommitTransaction", levels.Commit());
        for (Person* person : made) (void)person->Forget();
        const Indexed last = ReadIndexes(out, base);
        out.Check(last.byNumber == "10,15,20,30,40,50,60,70",
                  "the number index walks " + last.byNumber);
        out.Result("extent at the end", last.extent);
      },
      kDatabaseName, [&] { (void)bksSetFileTable(&table); });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("refused one's record", -1), 0) << end.text;
  EXPECT_EQ(end.Result("extent after the refusal"), 7) << end.text;
  EXPECT_EQ(end.Result("extent at the end"), 8) << end.text;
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

// Eight threads, each in transactions of its own, store new persons at
// once: each transaction stores a person under a number of a range the
// threads share, then another under the same number (refused at its
// store while the first stands) and one under a number of its own; every
// third transaction aborts. A shared number another thread committed
// first refuses the store, or the commit when that came later. Each
// refusal takes back exactly its own store, so the number index and the
// extent hold the persons of the committed transactions alone, each
// shared number once.
class LocalConfigIndexesThreads : public LocalConfigIndexes {
 protected:
  LocalConfigIndexesThreads() { behaviour_ = NxTransactionByThread; }
};

TEST_F(LocalConfigIndexesThreads, FirstStoresOfEightThreadsKeepEachCommittedNumberOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  constexpr i32 kShared = 24;   // numbers 1..kShared, met by several threads
  static constexpr i32 kOwn = 1000;  // numbers of one transaction alone from here
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    std::mutex guard;
    std::multiset<i32> committed;
    std::vector<std::string> faults;
    std::atomic<int> clashes{0};  // shared numbers refused at a first store or a commit
    std::latch start(kThreads);
    auto fault = [&](const std::string& text) {
      const std::lock_guard<std::mutex> held(guard);
      faults.push_back(text);
    };
    auto run = [&](int t) {
      ThreadTransaction mine(base);
      if (mine.registered() < 0) return fault("RegisterResource " + std::to_string(mine.registered()));
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const std::string where = "thread " + std::to_string(t) + " round " + std::to_string(r);
        const i32 shared = (t * 7 + r * 5) % kShared + 1;
        const i32 own = kOwn + t * kRounds + r;
        const int begun = mine.txn().Begin();
        if (begun < 0) return fault(where + ": Begin " + std::to_string(begun));
        std::vector<Person*> made;
        const int first = StoreNewPerson(base, made, shared, "first");
        const int again = StoreNewPerson(base, made, shared, "again");
        const int alone = StoreNewPerson(base, made, own, "own");
        if (first == ERR_NX_DUPLICATE_KEY) ++clashes;
        if (first != 0 && first != ERR_NX_DUPLICATE_KEY) fault(where + ": first " + std::to_string(first));
        if (again != ERR_NX_DUPLICATE_KEY && (first == 0 || again != 0)) {
          fault(where + ": the same number again answered " + std::to_string(again));
        }
        if (alone != 0) fault(where + ": own number " + std::to_string(alone));
        int ended = 0;
        if (r % 3 == 2) {
          ended = mine.txn().Abort();
          if (ended < 0) fault(where + ": Abort " + std::to_string(ended));
        } else {
          ended = mine.txn().Commit();
          if (ended == ERR_NX_DUPLICATE_KEY) ++clashes;
          if (ended < 0 && ended != ERR_NX_DUPLICATE_KEY) fault(where + ": Commit " + std::to_string(ended));
          if (ended < 0 && mine.txn().GetLevel() > 0) (void)mine.txn().Abort();  // left open: ended here
          if (ended >= 0) {
            const std::lock_guard<std::mutex> held(guard);
            committed.insert(own);
            if (first == 0 || again == 0) committed.insert(shared);
          }
        }
        for (Person* person : made) (void)person->Forget();
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
    for (std::thread& thread : threads) thread.join();
    for (const std::string& text : faults) out.Fail(text);
    std::string expected;
    for (i32 number : committed) expected += (expected.empty() ? "" : ",") + std::to_string(number);
    example::ClassExtent byNumber(base, Person::Identifier());
    if (out.Ok("SortByIndex byNumber", byNumber.SortByIndex(NxString("byNumber"), NxSORT_FORWARD))) {
      const std::string walked = Walk(out, byNumber);
      out.Check(walked == expected, "the number index walks " + walked + "\nthe commits made " + expected);
    }
    example::ClassExtent all(base, Person::Identifier());
    out.Result("extent", static_cast<int>(all.GetNum()));
    out.Result("committed", static_cast<int>(committed.size()));
    out.Result("shared committed", static_cast<int>(std::count_if(
                                       committed.begin(), committed.end(), [](i32 n) { return n < kOwn; })));
    out.Result("clashes", clashes.load());
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("extent"), end.Result("committed", -1)) << end.text;
  // Shared numbers were taken, and others met them taken.
  EXPECT_GT(end.Result("shared committed", 0), 0) << end.text;
  EXPECT_GT(end.Result("clashes", 0), 0) << end.text;
}

}  // namespace
}  // namespace local_crash
