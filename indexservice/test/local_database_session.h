// One process's use of the example's local database through the public
// API, for the crash tests: the kernel started with a configuration file,
// the dictionary of `Item` and `Link` created or opened from its files, the
// database created or opened (an open replays what a killed run left), and
// the workload's transactions. A session lives in a forked child: nothing
// of it runs in the test runner.
#ifndef NX_INDEXSERVICE_TEST_LOCAL_DATABASE_SESSION_H_
#define NX_INDEXSERVICE_TEST_LOCAL_DATABASE_SESSION_H_

#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxbase.h"
#include "inc/nxobjid.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"

namespace local_crash {

// Items each transaction of the workload stores; one link reaches the
// first of them.
inline constexpr int kItemsPerTxn = 3;
inline constexpr int kObjectsPerTxn = kItemsPerTxn + 1;
inline constexpr const char* kDatabaseName = "crash_db";

static_assert(std::is_trivially_copyable_v<NxRef>, "references travel over a pipe");

// The seed (number and text) of item i of transaction txn.
inline u32 SeedOf(int txn, int i) { return static_cast<u32>(txn * 16 + i + 1); }
// The label of the link of transaction txn.
inline std::string LabelOf(int txn) { return "link of " + std::to_string(txn); }
inline const char* CounterText() { return "counter"; }

// The extent of one class.
using Extent = example::ClassExtent;

// The creation and modification stamps of the dictionary: the factory
// table of the classes is registered under the dictionary's name with
// them, as generated schema code carries them.
struct Stamps {
  int created[6] = {};   // year, month, day, hour, minute, second
  int modified[6] = {};
};

// A stamp's fields as an association takes them: "yyyy-mm-dd hh:mm:ss".
inline std::string StampText(const int fields[6]) {
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", fields[0], fields[1], fields[2],
                fields[3], fields[4], fields[5]);
  return out;
}

// Registers the factory table of `Item` and `Link` for the dictionary
// with these stamps, once per process, before the dictionary is opened.
void RegisterFactoryTab(const Stamps& stamps);

// The second version of `Item`, as a program built after the dictionary's
// modification has it: the number and the text, then a weight. A record
// of the first version loads as one of these (converted, weight 0); an
// object stored by this program has a record of the second version.
class NewerItem : public example::Item {
 public:
  static constexpr u16 kVersion = 1;  // the version a dictionary's first modification of Item gives

  NewerItem() = default;
  NewerItem(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : Item(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return NewerIdentifier(); }
  static const NxClassIdentifier& NewerIdentifier() {
    static const NxClassIdentifier id(kVersion, example::kItemClass, &example::SchemaName());
    return id;
  }
  // The byte offsets of the stored members in order: number, text, weight.
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&NewerItem::number);
      case 1: return example::OffsetOf(&NewerItem::text);
      case 2: return example::OffsetOf(&NewerItem::weight);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new NewerItem(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<NewerItem*>(object); }

  i32 weight = 0;
};

// The description of `Item`'s second version, with one index per member
// named as the first version has them.
NxMetaPersClass* NewerItemDescription(std::initializer_list<const char*> indexed);

// Gives the open dictionary `Item`'s second version in one modification:
// WRN_NX_SAME_DESCS_NEW_VERSION, or the failing call's code. `stamps`
// become the modified dictionary's.
int AddNewerItemVersion(NxClassDict* dict, std::initializer_list<const char*> indexed, Stamps& stamps);

// Registers the factory table of `NewerItem` and `Link` for the modified
// dictionary with these stamps, once per process (never beside the first
// table).
void RegisterNewerFactoryTab(const Stamps& stamps);

// The dictionary a session creates and opens: its name, which is also the
// schema name its factory table is registered under, and the descriptions
// a new one is given (which it takes over).
struct Schema {
  const NxString* name;
  std::vector<NxMetaType*> (*descriptions)();
  // The descriptions read their class and index attributes from the
  // kernel's configuration when they are added.
  bool readAttributes = false;
  // The dictionary is opened with the classes' factory table; without it
  // the process has no compiled classes.
  bool factories = true;
  // The database is created as one file that holds its indexes too.
  bool oneFile = false;
};
inline Schema ExampleSchema() { return Schema{&example::SchemaName(), &example::MakeDescriptions}; }

// An encrypted database's cipher and key; empty for a database in the
// clear.
struct DatabaseKey {
  std::string cipher;
  std::string key;
  bool Empty() const { return key.empty(); }
};

// The first failing call of a session: its name and code.
struct Failure {
  const char* call = nullptr;
  int rc = 0;
  bool Failed() const { return call != nullptr; }
};

// The objects of one thread's workload transaction, kept in memory from
// their store until Forget (after the commit), and its first failure. A
// session has one; each committing thread of a concurrent run its own.
class StoredObjects {
 public:
  // The workload's transaction: kItemsPerTxn items, a link to the first,
  // one update of the counter. The references are known once the objects
  // are stored; refs[kItemsPerTxn] is the link's.
  int Store(NxBase* base, int txn, const NxRef& counter, NxRef refs[kObjectsPerTxn]);
  // The references of the objects stored since the last Forget, in store
  // order: their final ids once the transaction committed (a new object's
  // id before that is a temporary one).
  void Refs(NxRef refs[kObjectsPerTxn]) const;
  void Forget();
  const Failure& failure() const { return failure_; }

 private:
  int Note(const char* call, int rc) {
    if (rc < 0 && !failure_.Failed()) failure_ = Failure{call, rc};
    return rc;
  }

  std::vector<NxObject*> pending_;  // linked once each
  Failure failure_;
};

// A transaction of the calling thread's own, current for the thread while
// this lives (a kernel started to choose transactions by thread).
class ThreadTransaction {
 public:
  explicit ThreadTransaction(NxBase* base) : base_(base) {
    registered_ = txn_.RegisterResource(base, nullptr, nullptr);
    previous_ = pNIXO->SetCurrentTransaction(&txn_);
  }
  ~ThreadTransaction() {
    (void)pNIXO->SetCurrentTransaction(previous_);  // the thread's own comes back
    if (registered_ >= 0) (void)txn_.DeregisterResource(base_);  // nothing of it is pending
  }
  ThreadTransaction(const ThreadTransaction&) = delete;
  ThreadTransaction& operator=(const ThreadTransaction&) = delete;
  int registered() const { return registered_; }
  NxTransaction& txn() { return txn_; }

 private:
  NxBase* base_;
  NxTransaction txn_;
  NxTransaction* previous_ = nullptr;
  int registered_ = 0;
};

class Session {
 public:
  explicit Session(Schema schema = ExampleSchema()) : schema_(schema) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the kernel with the configuration file.
  int Start(const std::string& configFile);
  // A new dictionary with the classes (without factories: their table
  // needs the stamps of the dictionary) and a new database of it; both
  // closed again.
  int Create(Stamps& stamps);
  // The dictionary from its files with the factory table, then the
  // database (the replay).
  int Open(const char* database = kDatabaseName);
  // Open's two steps, apart for a test that cuts the second.
  int OpenDictionary();
  int OpenDatabase(const char* database = kDatabaseName);
  // The open mode of the database's later opens; NxOPEN_RW at first.
  void SetOpenMode(u16 mode) { openMode_ = mode; }
  // How the kernel Start brings up chooses transactions; by base at first.
  void SetBehaviour(NxTransactionBehavior behaviour) { behaviour_ = behaviour; }
  // The kernel's concurrency level, given as Start's parameter; 0: none
  // given (the kernel's default).
  void SetConcurrencyLevel(int level) { concurrencyLevel_ = level; }
  // The key of an encrypted database: the session then makes the
  // database's handle itself and gives it the key before the open.
  void SetKey(const DatabaseKey& key) { key_ = key; }
  // Stores the counter item and commits.
  int StoreCounter(NxRef& counter);
  // Closes the database and the dictionary and stops the kernel.
  int Stop();

  // The workload's transaction (StoredObjects::Store) in the session's
  // base; its objects stay in memory until ForgetStored.
  int StoreTransaction(int txn, const NxRef& counter, NxRef refs[kObjectsPerTxn]) {
    const int rc = stored_.Store(base_, txn, counter, refs);
    return rc < 0 ? Note(stored_.failure().call, rc) : rc;
  }
  void StoredRefs(NxRef refs[kObjectsPerTxn]) const { stored_.Refs(refs); }
  void ForgetStored() { stored_.Forget(); }

  int Begin() { return base_->BeginTransaction(nullptr); }
  int Commit() { return base_->CommitTransaction(); }
  int Abort() { return base_->AbortTransaction(); }

  NxBase* base() const { return base_; }
  NxClassDict* dict() const { return dict_; }
  const Failure& failure() const { return failure_; }

 private:
  // The code, remembering the first failure.
  int Note(const char* call, int rc) {
    if (rc < 0 && !failure_.Failed()) failure_ = Failure{call, rc};
    return rc;
  }

  Schema schema_;
  u16 openMode_ = NxOPEN_RW;
  NxTransactionBehavior behaviour_ = NxTransactionByBase;
  int concurrencyLevel_ = 0;
  NxClassDict* dict_ = nullptr;  // owned
  NxBase* base_ = nullptr;        // the root's, released by Stop; owned with a key
  DatabaseKey key_;
  bool started_ = false;
  StoredObjects stored_;
  Failure failure_;
};

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_LOCAL_DATABASE_SESSION_H_
