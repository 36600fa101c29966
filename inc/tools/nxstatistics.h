// The process-wide activity counters that the kernel and the server change
// and the server reports. Thread-safe: relaxed atomic counters (collection
// is always on; the values are a snapshot, not a consistent set).
#ifndef NX_INC_TOOLS_NXSTATISTICS_H_
#define NX_INC_TOOLS_NXSTATISTICS_H_

#include <atomic>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

// The counters, in their reported order.
enum NxStatisticsCounter : int {
  NX_STAT_TRANSACTIONS,
  NX_STAT_COMMITS,
  NX_STAT_ABORTS,
  NX_STAT_CS_REQUESTS,
  NX_STAT_FAILED_CS_REQUESTS,
  NX_STAT_SERVER_NOTIFICATIONS,
  NX_STAT_QUERIES,
  NX_STAT_CLIENTS,
  NX_STAT_OBJ_DESCS,
  NX_STAT_EXTENTS,
  NX_STAT_LOCKS,
  NX_STAT_WATCHES,
  NX_STAT_REFRESHED_OBJECTS,
  NX_STAT_DELIVERED_OBJECTS,
  NX_STAT_INTERNAL_TRANSACTIONS,
  NX_STAT_DELETED_OBJECTS,
  NX_STAT_UPDATED_OBJECTS,
  NX_STAT_INSERTED_OBJECTS,
  NX_STAT_WAITING_JOBS,
  NX_STAT_OBJ_DESC_RETRY_LOOPS,
  NX_STAT_OBJ_DESC_CS_USED,
  NX_STAT_OBJ_DESC_WAIT_CS,
  NX_STAT_COUNTERS  // the number of counters
};

class NX_EXPORT NxStatistics {
 public:
  NxStatistics();
  NxStatistics(const NxStatistics&) = delete;
  NxStatistics& operator=(const NxStatistics&) = delete;

  i32 Value(NxStatisticsCounter counter) const {
    return counters_[counter].load(std::memory_order_relaxed);
  }

  void IncTransactions() { Add(NX_STAT_TRANSACTIONS, 1); }
  void DecTransactions() { Add(NX_STAT_TRANSACTIONS, -1); }
  void IncCommits() { Add(NX_STAT_COMMITS, 1); }
  void IncAborts() { Add(NX_STAT_ABORTS, 1); }
  void IncCSRequests() { Add(NX_STAT_CS_REQUESTS, 1); }
  void IncFailedCSRequests() { Add(NX_STAT_FAILED_CS_REQUESTS, 1); }
  void IncServerNotifications() { Add(NX_STAT_SERVER_NOTIFICATIONS, 1); }
  void IncQueries() { Add(NX_STAT_QUERIES, 1); }
  void IncClients() { Add(NX_STAT_CLIENTS, 1); }
  void DecClients() { Add(NX_STAT_CLIENTS, -1); }
  void IncObjDescs() { Add(NX_STAT_OBJ_DESCS, 1); }
  void DecObjDescs() { Add(NX_STAT_OBJ_DESCS, -1); }
  void IncExtents() { Add(NX_STAT_EXTENTS, 1); }
  void DecExtents() { Add(NX_STAT_EXTENTS, -1); }
  void IncLocks() { Add(NX_STAT_LOCKS, 1); }
  void DecLocks() { Add(NX_STAT_LOCKS, -1); }
  void AddLocks(int n) { Add(NX_STAT_LOCKS, n); }
  void IncWatches() { Add(NX_STAT_WATCHES, 1); }
  void DecWatches() { Add(NX_STAT_WATCHES, -1); }
  void AddWatches(int n) { Add(NX_STAT_WATCHES, n); }
  void AddRefreshedObjects(int n) { Add(NX_STAT_REFRESHED_OBJECTS, n); }
  void AddDeliveredObjects(int n) { Add(NX_STAT_DELIVERED_OBJECTS, n); }
  void IncInternalTransactions() { Add(NX_STAT_INTERNAL_TRANSACTIONS, 1); }
  void AddDeletedObjects(int n) { Add(NX_STAT_DELETED_OBJECTS, n); }
  void AddUpdatedObjects(int n) { Add(NX_STAT_UPDATED_OBJECTS, n); }
  void AddInsertedObjects(int n) { Add(NX_STAT_INSERTED_OBJECTS, n); }
  void IncWaitingJobs() { Add(NX_STAT_WAITING_JOBS, 1); }
  // Never goes below 0; answers the new value.
  int DecWaitingJobs();
  void AddObjDescRetryLoops(int n) { Add(NX_STAT_OBJ_DESC_RETRY_LOOPS, n); }
  void AddObjDescCSUsedCount(int n) { Add(NX_STAT_OBJ_DESC_CS_USED, n); }
  void AddObjDescWaitCSCount(int n) { Add(NX_STAT_OBJ_DESC_WAIT_CS, n); }

  // Zeroes every counter.
  void Clear();
  // Collection is always on: these do nothing (the two answer 0).
  void Enable() {}
  int RegisterStatistics() { return 0; }
  int DeregisterStatistics() { return 0; }

 private:
  void Add(NxStatisticsCounter counter, int n) {
    // Wraps like the plain 32-bit counters it replaces, without overflow.
    counters_[counter].fetch_add(n, std::memory_order_relaxed);
  }

  u32 leading_ = 0;  // read by nothing
  std::atomic<i32> counters_[NX_STAT_COUNTERS];
};

// The process-wide statistics, zeroed when the library is loaded.
NX_EXPORT NxStatistics* Statistics();

#endif  // NX_INC_TOOLS_NXSTATISTICS_H_
