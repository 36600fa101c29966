/*
 * Builds and later takes down the database the OQL tests query. The constructor runs a chain of
 * steps, each needing the one before: kernel, dictionary, database, open base, then pairs with a
 * holder, then persons. Nothing throws on failure; Step latches the first negative code and its
 * call name in the object, and the chain stops at the next check of that state. The free functions
 * take any open base instead: WalkPersons and SetIds read objects back as plain values, and
 * StoreCrowd adds generated persons.
 */
#include "oql/test/oql_database.h"

#include <cstdio>

#include "inc/nxallset.h"
#include "inc/nxassoc.h"
#include "inc/nxbase.h"
#include "inc/nxdate.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "oql/test/oql_classes.h"

namespace oqltest {

namespace {

const char kDatabase[] = "oql_db";

}  // namespace

// Gives back the latched result_, not rc: after one failure a later successful call still yields
// the old negative code. Callers can therefore run several steps with the return value dropped and
// test once at the end. Positive codes are not kept. The pointer in call is stored as it is, so it
// must outlive the object; string literals do.
int OqlDatabase::Step(const char* call, int rc) {
  if (result_ >= 0 && rc < 0) {
    result_ = rc;
    failed_ = call;
  }
  return result_;
}

int OqlDatabase::CreateDictionary(const std::vector<std::string>& personIndexes) {
  auto* made = new NxClassDict();
  if (Step("NxClassDict::Connect", made->Connect(NxString("LOCAL"))) < 0 ||
      Step("NxClassDict::Create", made->Create(OqlDictName(), NxOPEN_EXCLUSIVE, 0, nullptr)) < 0) {
    delete made;  // never opened: nothing else refers to it
    return result_;
  }
  // From here the destructor gives the dictionary back, so the error returns below must not delete
  // it.
  dict_ = made;
  NxDictVersInfo stamps;
  if (Step("NxBase::GetDictVersInfo", dict_->GetDictVersInfo(stamps)) < 0) return result_;
  // The association carries this dictionary's time stamps: one per
  // dictionary, so it lives as long as the database does.
  const std::string created = example::StampText(stamps.creationTime);
  const std::string modified = example::StampText(stamps.modificationTime);
  association_ = std::make_unique<NxAssoc>(&OqlDictName(),
                                           const_cast<NxFactoryTab*>(OqlFactoryTab()),
                                           created.empty() ? nullptr : created.c_str(),
                                           modified.empty() ? nullptr : modified.c_str());
  const NxFactoryTab* factories = nullptr;
  // FindAndCheckAssoc sets factories, which the next call hands on; the short circuit keeps
  // UpdateApplicationClasses from running after a failed lookup.
  if (Step("NxClassDict::FindAndCheckAssoc", dict_->FindAndCheckAssoc(factories)) < 0 ||
      Step("NxClassDict::UpdateApplicationClasses",
           dict_->UpdateApplicationClasses(nullptr, const_cast<NxFactoryTab*>(factories))) < 0) {
    return result_;
  }
  dict_->SetUsesFactory(1);
  if (Step("NxClassDict::BeginModify", dict_->BeginModify()) < 0) return result_;
  for (NxMetaType* desc : OqlDescriptions(personIndexes)) {
    u16 changes = 0;
    if (Step("NxClassDict::AddDesc", dict_->AddDesc(desc, changes, 0, nullptr)) < 0) {
      (void)dict_->AbortModify();  // the add's error is the answer
      return result_;
    }
  }
  return Step("NxClassDict::EndModify", dict_->EndModify());
}

int OqlDatabase::StoreObjects() {
  if (Step("NxBase::BeginTransaction", base_->BeginTransaction(nullptr)) < 0) return result_;
  Pair* pairs[kPairs] = {};
  for (int i = 0; i < kPairs; ++i) {
    pairs[i] = new Pair();
    pairs[i]->a = i;
    pairs[i]->bb = 10 * i;
    (void)Step("Pair::Assign", pairs[i]->Assign(base_));
    (void)Step("Pair::Store", pairs[i]->Store());
    (void)pairs[i]->GetRef(pairs_[i]);
  }
  auto* holder = new Holder();
  // Gives a = {1, 2, 3}.
  for (int k = 0; k < 3; ++k) holder->a[k] = k + 1;
  holder->pair = pairs[0];
  (void)Step("Holder::Assign", holder->Assign(base_));
  (void)Step("Holder::Store", holder->Store());
  (void)Step("NxBase::CommitTransaction", base_->CommitTransaction());
  (void)holder->Forget();
  // The references in pairs_ were taken in the loop above, so they remain usable after these
  // pointers are given up.
  for (Pair* p : pairs) {
    if (p != nullptr) (void)p->Forget();
  }
  return result_;
}

OqlDatabase::OqlDatabase(const std::string& config, const std::vector<std::string>& personIndexes)
    : kernel_(config, KernelStart{NxTransactionByBase, 1, true}) {
  // The kernel reports success as 1, while Step counts only negative codes as failures, so another
  // value is turned into -1 here.
  if (Step("InitNIXO", kernel_.result() == 1 ? 0 : -1) < 0) return;
  if (CreateDictionary(personIndexes) < 0) return;
  if (Step("NxClassDict::CreateDatabase",
           dict_->CreateDatabase(NxString(kDatabase), NxLOCAL, nullptr)) < 0) {
    return;
  }
  if (OpenBase() < 0 || StoreObjects() < 0) return;
  (void)StorePersons();
}

// Works in three passes because links may point forward: Ann (1) has Bob (2) as spouse and Cid (3)
// as child. Each person is created and assigned before any link is set, and links are set before
// the objects are stored, so that the stored state includes them.
int OqlDatabase::StorePersons() {
  if (Step("NxBase::BeginTransaction", base_->BeginTransaction(nullptr)) < 0) return result_;
  Person* people[kPersons] = {};
  for (int i = 0; i < kPersons; ++i) {
    people[i] = new Person();
    people[i]->name = NxString(kFamily[i].name);
    people[i]->age = kFamily[i].age;
    people[i]->rank = static_cast<i16>(kFamily[i].rank);
    // For Gus, aged 70 with rank 1, this gives salary 55, birthday 1 March 1950, zip 1001 and
    // number 70.
    people[i]->salary = SalaryOf(kFamily[i]);
    people[i]->born = NxDate(static_cast<i16>(BornIn(kFamily[i])), 3, 1);
    people[i]->address.zip = ZipOf(kFamily[i]);
    people[i]->address.number = kFamily[i].age;
    (void)Step("Person::Assign", people[i]->Assign(base_));
  }
  for (int i = 0; i < kPersons; ++i) {
    // Unpinned references: the objects go with their last Forget.
    if (kFamily[i].spouse >= 0) {
      (void)Step("NxOnDemand::SetReference",
                 people[i]->spouse.SetReference(people[kFamily[i].spouse], 0));
    }
    for (int child : kFamily[i].children) {
      if (child < 0) continue;
      NxOnDemand ref;
      (void)Step("NxOnDemand::SetReference", ref.SetReference(people[child], 0));
      (void)Step("PersonRefs::Append", people[i]->children.Append(ref));
    }
  }
  for (int i = 0; i < kPersons; ++i) {
    (void)Step("Person::Store", people[i]->Store());
    (void)people[i]->GetRef(persons_[i]);
  }
  (void)Step("NxBase::CommitTransaction", base_->CommitTransaction());
  for (Person* p : people) (void)p->Forget();
  return result_;
}

int OqlDatabase::OpenBase() {
  NxRoot* root = *NxBase::NIXO();
  return Step("NxRoot::GetBase", root->GetBase(NxString("LOCAL"), NxString(kDatabase), base_,
                                               NxOPEN_RW, dict_));
}

int OqlDatabase::Reopen() {
  // Without an open base the answer is -1, which is not latched in result_.
  if (result_ < 0 || base_ == nullptr) return result_ < 0 ? result_ : -1;
  NxRoot* root = *NxBase::NIXO();
  NxBase* closing = base_;
  // Cleared before the base is given back, so a failing UngetBase cannot lead the destructor to
  // give it back a second time. Pointers obtained earlier from base() must be fetched anew after a
  // reopen.
  base_ = nullptr;
  if (Step("NxRoot::UngetBase", root->UngetBase(closing)) < 0) return result_;
  return OpenBase();
}

// On failure the map keeps the persons read before the failing one.
int WalkPersons(NxBase* base, std::map<u32, StoredPerson>& persons) {
  persons.clear();
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base, NxString("Person")));
  if (extent == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  for (u32 i = 0; i < extent->GetNum(); ++i) {
    NxOnDemand ref;
    NxObject* object = nullptr;
    int rc = extent->Get(ref, static_cast<int>(i), NxSTART);
    if (rc >= 0) rc = ref.Get(object);
    if (rc < 0) return rc;
    auto* p = static_cast<Person*>(object);
    StoredPerson w;
    w.id = ref.GetRef().oid.L;
    w.name = p->name.StrGet();
    w.age = p->age;
    w.rank = p->rank;
    // Takes the number from the reference itself, without loading the spouse; the children below
    // are read the same way.
    w.spouse = p->spouse.GetRef().oid.L;
    // 1 March 1980 becomes 19800301, so dates compare as plain integers.
    w.born = p->born.Year() * 10000 + p->born.Month() * 100 + p->born.Day();
    w.zip = p->address.zip;
    w.number = p->address.number;
    for (u32 k = 0; k < p->children.GetNum(); ++k) {
      w.children.push_back(p->children.ElementAt(k)->GetRef().oid.L);
    }
    (void)ref.Unget(object);
    persons[w.id] = w;
  }
  return 0;
}

// A null set gives an empty list, and a read error gives a shorter one with no code, so callers
// notice it by comparing contents.
std::vector<u32> SetIds(NxObjectSet* set) {
  std::vector<u32> ids;
  if (set == nullptr) return ids;
  for (u32 i = 0; i < set->GetNum(); ++i) {
    NxOnDemand ref;
    if (set->Get(ref, static_cast<int>(i), NxSTART) < 0) break;
    ids.push_back(ref.GetRef().oid.L);
  }
  return ids;
}

int StoreCrowd(NxBase* base, unsigned n, u32 seed) {
  // Also keeps the % n draws below from dividing by zero.
  if (n == 0) return 0;
  int rc = base->BeginTransaction(nullptr);
  if (rc < 0) return rc;
  // A linear congruential generator, wrapping modulo 2^32. The low bits of such a generator repeat
  // quickly, hence the shift. The order of the calls to next decides the data, so an added or
  // moved draw changes the crowd a seed gives.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Starts as nulls because a failure leaves the remaining places unfilled, which the cleanup loop
  // checks for.
  std::vector<Person*> people(n, nullptr);
  for (unsigned i = 0; i < n && rc >= 0; ++i) {
    people[i] = new Person();
    char name[16];
    // A permutation of the numbers below 100,000: every name once.
    std::snprintf(name, sizeof name, "P%05u", (i * 7919u + 13u) % 100000u);
    people[i]->name = NxString(name);
    people[i]->age = static_cast<i32>(next() % 90);
    people[i]->rank = static_cast<i16>(next() % 4);
    // Drawn from age and rank as the family's are, so that the draws above
    // stay those of the seed.
    const FamilyMember like{"", people[i]->age, people[i]->rank, -1, {-1, -1}};
    people[i]->salary = SalaryOf(like);
    people[i]->born = NxDate(static_cast<i16>(BornIn(like)), 3, 1);
    people[i]->address.zip = ZipOf(like);
    people[i]->address.number = like.age;
    rc = people[i]->Assign(base);
  }
  for (unsigned i = 0; i < n && rc >= 0; ++i) {
    // Persons 4, 9, 14 and so on get no spouse and use up no draw. A drawn spouse may be the
    // person itself and need not point back.
    if (i % 5 != 4) rc = people[i]->spouse.SetReference(people[next() % n], 0);
    // Zero to two children; the same person can be drawn twice.
    for (u32 k = next() % 3; k > 0 && rc >= 0; --k) {
      NxOnDemand child;
      rc = child.SetReference(people[next() % n], 0);
      if (rc >= 0) rc = people[i]->children.Append(child);
    }
  }
  for (unsigned i = 0; i < n && rc >= 0; ++i) rc = people[i]->Store();
  if (rc >= 0) {
    rc = base->CommitTransaction();
  } else {
    (void)base->AbortTransaction();  // the failed step's code is the answer
  }
  for (Person* p : people) {
    if (p != nullptr) (void)p->Forget();
  }
  return rc;
}

// Runs after a failed construction too, hence the null checks. The base goes back before its
// dictionary; the members follow in reverse order of declaration, so association_ outlasts both
// and kernel_ stops last.
OqlDatabase::~OqlDatabase() {
  NxRoot* root = pNIXO != nullptr ? *NxBase::NIXO() : nullptr;
  if (root != nullptr && base_ != nullptr) (void)root->UngetBase(base_);
  if (root != nullptr && dict_ != nullptr) (void)root->UngetDictionary(dict_);
}

}  // namespace oqltest
