// The OQL test database: a dictionary with the compiled classes of
// oql_classes.h and their factory table, and a database of it on real
// files in a temporary folder holding kPairs stored Pair objects (a = i,
// bb = 10 * i for i from 0), one Holder (a = {1, 2, 3}, pair the first
// Pair) and the kPersons persons of kFamily, with their spouses and
// children; Person may be indexed on members named. The kernel runs while
// the database lives; one at a time per process (and not beside an
// OqlSchema).
#ifndef NX_OQL_TEST_OQL_DATABASE_H_
#define NX_OQL_TEST_OQL_DATABASE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxobjid.h"
#include "inc/nxondemand.h"
#include "oql/nxoqltyp.h"
#include "oql/test/oql_test_util.h"
#include "oql/test/parse_test_util.h"

class NxAssoc;
class NxBase;
class NxClassDict;
class NxObjectSet;

namespace oqltest {

// One stored Person: spouse and children by their index in kFamily.
struct FamilyMember {
  const char* name;
  int age;
  int rank;
  int spouse;  // -1: none
  int children[2];  // -1: none
};
inline constexpr int kPersons = 6;
// A person's stored salary: 1.5 times the age, less 50.
inline constexpr double SalaryOf(const FamilyMember& m) { return m.age * 1.5 - 50; }
// A person's stored birthday: 1 March of the year 2020 less the age.
inline constexpr int BornIn(const FamilyMember& m) { return 2020 - m.age; }
// A person's address: zip 1000 plus the rank, number the age.
inline constexpr int ZipOf(const FamilyMember& m) { return 1000 + m.rank; }
inline constexpr FamilyMember kFamily[kPersons] = {
    {"Gus", 70, 1, -1, {1, -1}}, {"Ann", 40, 2, 2, {3, 4}},   {"Bob", 42, 1, 1, {3, -1}},
    {"Cid", 12, 3, -1, {-1, -1}}, {"Dee", 1, 2, -1, {-1, -1}}, {"Fay", 31, 2, -1, {-1, -1}},
};

// A caller's container of references.
struct RefArray : NxBasicArray {
  explicit RefArray(NxBase* base) : NxBasicArray(sizeof(NxOnDemand), 0) {
    Assign(base);
    (void)SetExpectedSize(16);
  }
  ~RefArray() override {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it->NotDone() != 0; (void)it->Next()) {
      static_cast<NxOnDemand*>(Get(it.get()))->~NxOnDemand();
    }
  }
  std::vector<u32> Lows() {
    std::vector<u32> v;
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it->NotDone() != 0; (void)it->Next()) {
      v.push_back(static_cast<NxOnDemand*>(Get(it.get()))->GetRef().oid.L);
    }
    return v;
  }
};

class OqlDatabase {
 public:
  static constexpr int kPairs = 3;

  // config: the text of the kernel's configuration file; personIndexes:
  // the members of Person with an index each.
  explicit OqlDatabase(const std::string& config = "",
                       const std::vector<std::string>& personIndexes = {});
  ~OqlDatabase();
  OqlDatabase(const OqlDatabase&) = delete;
  OqlDatabase& operator=(const OqlDatabase&) = delete;

  // 0 when the database is open with its objects, else the first failing
  // call's code (named by failed()).
  int result() const { return result_; }
  const char* failed() const { return failed_; }
  NxClassDict* dict() const { return dict_; }
  NxBase* base() const { return base_; }
  // The reference of the Pair stored i-th.
  const NxRef& pair(int i) const { return pairs_[i]; }
  // The reference of the person stored i-th (kFamily[i]).
  const NxRef& person(int i) const { return persons_[i]; }
  // Closes the database (its last link given back) and opens it again.
  int Reopen();

 private:
  int Step(const char* call, int rc);
  int CreateDictionary(const std::vector<std::string>& personIndexes);
  int StoreObjects();
  int StorePersons();
  int OpenBase();

  // Declared first: the kernel stops after everything else has gone.
  StartedKernel kernel_;
  std::unique_ptr<NxAssoc> association_;
  NxClassDict* dict_ = nullptr;  // the root's; given back at the end
  NxBase* base_ = nullptr;       // the root's; given back at the end
  NxRef pairs_[kPairs];
  NxRef persons_[kPersons];
  int result_ = 0;
  const char* failed_ = "";
};

// The OQL class of Person over the test database's dictionary, found by a
// parse of its own, with its class id (null class when not found).
struct PersonClass {
  explicit PersonClass(const NxBase* base) : parse(base) {
    NxOqlType* t = nullptr;
    parse.tree.MakeClass("Person", &t, nullptr);
    type = t != nullptr ? t->cast2NxOqlClass() : nullptr;
    if (type != nullptr) id = *type->GetClassId();
  }
  Parse parse;
  NxOqlClass* type = nullptr;
  NxClassId id;
};

// One stored person as a walk of the extent finds it: spouse and children
// by object number (0: no spouse).
struct StoredPerson {
  u32 id = 0;
  std::string name;
  int age = 0;
  int rank = 0;
  u32 spouse = 0;
  std::vector<u32> children;
  int born = 0;  // the birthday as yyyymmdd
  int zip = 0;   // of the address
  int number = 0;
};
// Every person of the base's extent of Person, loaded in turn, by object
// number. 0, or the failing call's code.
int WalkPersons(NxBase* base, std::map<u32, StoredPerson>& persons);
// The object numbers a set holds, in its order; up to the first that
// cannot be read.
std::vector<u32> SetIds(NxObjectSet* set);

// Stores n more persons in one transaction: distinct names "P00000" to
// "P99999" in a shuffled order, ages 0 to 89 and ranks 0 to 3 drawn from
// seed, each with a spouse drawn among them but every fifth, and up to two
// children among them; salary, birthday and address follow from age and
// rank as the family's do. 0, or the failing call's code.
int StoreCrowd(NxBase* base, unsigned n, u32 seed);

}  // namespace oqltest

#endif  // NX_OQL_TEST_OQL_DATABASE_H_
