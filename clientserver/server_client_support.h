// What the handlers of a client's requests share across their files:
// the open-database table's section held for a scope, and whether a
// database asks for a login.
#ifndef NX_CLIENTSERVER_SERVER_CLIENT_SUPPORT_H_
#define NX_CLIENTSERVER_SERVER_CLIENT_SUPPORT_H_

#include "clientserver/db_mgr.h"

class NxString;

// Holds the open-database table's section for a scope; `Leave` hands it
// back early (for an open that leaves it itself).
class TableSection {
 public:
  explicit TableSection(NxDBMgr* table) : table_(table) {
    if (table_ != nullptr) table_->BeginCriticalSection();
  }
  ~TableSection() { Leave(); }
  void Leave() {
    if (table_ != nullptr && held_) table_->EndCriticalSection();
    held_ = false;
  }
  void Forget() { held_ = false; }
  void Enter() {
    if (table_ != nullptr && !held_) table_->BeginCriticalSection();
    held_ = true;
  }
  TableSection(const TableSection&) = delete;
  TableSection& operator=(const TableSection&) = delete;

 private:
  NxDBMgr* table_;
  bool held_ = true;
};

// Whether the database or dictionary `name` asks for a login: opened for
// reading on a handle of its own in server mode, 1 or 0; else the open's
// error (the database's when neither opens).
int NxLoginNeeded(const NxString& name);

#endif  // NX_CLIENTSERVER_SERVER_CLIENT_SUPPORT_H_
