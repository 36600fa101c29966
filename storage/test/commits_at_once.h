// For a test that fails or damages a database's files behind it at a
// given write or read: while it lives, every commit of the process writes
// its clusters into the files at the commit instead of leaving them above
// the files after the log's sync.
#ifndef NX_STORAGE_TEST_COMMITS_AT_ONCE_H_
#define NX_STORAGE_TEST_COMMITS_AT_ONCE_H_

#include "storage/file_transaction.h"

class NxCommitsAtOnce {
 public:
  NxCommitsAtOnce() { FileTransactionManager::HoldSyncedCommits(false); }
  ~NxCommitsAtOnce() { FileTransactionManager::HoldSyncedCommits(true); }
  NxCommitsAtOnce(const NxCommitsAtOnce&) = delete;
  NxCommitsAtOnce& operator=(const NxCommitsAtOnce&) = delete;
};

#endif  // NX_STORAGE_TEST_COMMITS_AT_ONCE_H_
