// What the crash tests know of a workload and what they expect of a
// database after it: the transactions a writing child reported (their
// object references, whether Commit returned, how many syncs of the
// recovery file had completed when the commit began) and, per
// transaction, whether it must be there, may be there or must not be.
// The checking child inherits both through the fork and reports back as
// lines of text: "P <txn>" for each transaction it found whole, "F <text>"
// for each failure.
#ifndef NX_INDEXSERVICE_TEST_LOCAL_DATABASE_MODEL_H_
#define NX_INDEXSERVICE_TEST_LOCAL_DATABASE_MODEL_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "indexservice/test/local_database_session.h"

namespace local_crash {

// What a writing child reports, one record per event.
enum class Event : int {
  kCreated = 1,      // stamps: the new dictionary's
  kCounter = 10,     // refs[0]: the counter; value: its lane (LaneOf)
  kStored = 2,       // the transaction's objects are stored, Commit comes next
  kAcked = 3,        // Commit returned success
  kCommitFailed = 4, // Commit (or a store) failed; value: the code
  kAborted = 5,      // the outer level of the transaction was aborted
  kImage = 6,        // a power-loss image was made; value: recovery syncs done
  kSyncs = 7,        // value: syncs the workload made (no fault armed)
  kWrites = 8,       // value: writes the open made (no fault armed)
  kCut = 9,          // value: 1 when the open's writes were cut
};

struct Report {
  Event event = Event::kCreated;
  int txn = 0;
  int value = 0;
  NxRef refs[kObjectsPerTxn];
  Stamps stamps;
};

struct Txn {
  NxRef refs[kObjectsPerTxn];
  bool stored = false;
  bool acked = false;
  bool aborted = false;
  // Successful recovery-file syncs before its Commit began.
  int syncsBefore = 0;
};

// A concurrent run numbers the transactions of its thread t (from 0)
// from ThreadTxn(t, 1) on; each thread updates a counter of its own.
inline constexpr int kThreadSpan = 1000;
inline int ThreadTxn(int thread, int k) { return (thread + 1) * kThreadSpan + k; }
// Whose counter a transaction updates: 0 the model's counter, t + 1
// thread t's.
inline int LaneOf(int txn) { return txn / kThreadSpan; }

struct Model {
  Stamps stamps;
  // How a checking process registers the classes' factory table with the
  // stamps: the first version's, or the second's after the dictionary's
  // modification.
  void (*registerFactories)(const Stamps&) = &RegisterFactoryTab;
  NxRef counter;
  // The counters of a concurrent run's threads.
  std::vector<NxRef> threadCounters;
  std::map<int, Txn> txns;
  // The syncs of the recovery file that completed before a power loss.
  int recoverySyncs = 0;

  // Takes a writing child's reports; answers the number of the last
  // transaction whose objects were stored (0 when none).
  int Take(const std::vector<Report>& reports);
  // The counter the transaction updates.
  const NxRef& CounterOf(int txn) const {
    const int lane = LaneOf(txn);
    return lane == 0 ? counter : threadCounters.at(static_cast<size_t>(lane - 1));
  }
  // The number after the last transaction stored.
  int NextNumber() const { return txns.empty() ? 1 : txns.rbegin()->first + 1; }
};

enum class Fate { kThere, kMaybe, kGone };
using Fates = std::map<int, Fate>;

// Checks the database against the model in the calling process: started,
// opened (the replay), every transaction whole or absent as its fate says
// (absent from the map: kGone), the present ones a prefix of the stored
// ones of their lane when `prefix`, both extent walks with their counts
// and every element whole, loads by id of the acknowledged objects, each
// counter,
// and no id given twice. An encrypted database is opened with `key`. The
// answer is the lines described above.
std::string CheckDatabase(const std::string& configFile, const Model& model, const Fates& fates,
                          bool prefix, const DatabaseKey& key = {});

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_LOCAL_DATABASE_MODEL_H_
