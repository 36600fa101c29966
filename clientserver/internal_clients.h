// Server tasks that are not tied to a connection run as internal clients:
// processes in the slot table without a communication, each holding one
// database open through the open-database table while its task runs.
// The external-backup client (process type 3) holds a database in
// external-backup mode; listing, killing and shutdown see it like any
// client, and it refuses to be killed while a backup without recovery
// runs.
//
// Thread-safety: the server's operations on these clients run under the
// server's lock; the held database is changed under the table's lock.
#ifndef NX_CLIENTSERVER_INTERNAL_CLIENTS_H_
#define NX_CLIENTSERVER_INTERNAL_CLIENTS_H_

#include <atomic>
#include <string>

#include "inc/nxcond.h"

#include "inc/internal/nxprocess.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClientDBEntry;
class NxDBMgr;
class NxEncryptionDesc;
class NxODMG_ModellSpec;
class NxReplicaInterface;
class NxTransaction;

// Registers `made` (null: ERR_NX_MEMORY) on `base` under the base's reader
// lock, taken in the name of `caller`: 0 or a warning with `txn` the
// transaction, which its caller owns; on a failure `made` is deleted and
// `txn` stays null.
NX_EXPORT int NxRegisterOwnTransaction(NxTransaction* made, NxBase* base, const char* caller,
                                       NxTransaction*& txn);

class NX_EXPORT NxInternalClient : public NxProcess {
 public:
  // Without a communication, with one holder: one kill destroys it.
  NxInternalClient(NxDBMgr* dbManager, Server* owner, unsigned slot, NxProcessType kind);
  // Lets the held database go.
  ~NxInternalClient() override;

  // No key: "InternalClient"; any key: "<N/A>".
  const char* GetProcessInfo(const char* key) override;
  NxClientDBEntry* GetClientDBEntry() override { return entry_; }
  // 1 when the held database is the named one (its logical name, or its
  // physical name ignoring case), else 0.
  virtual int Match(const NxString& name);

  // Holds the database through the table: the table's result.
  int OpenDB(short dbid, const NxString& name, u16 mode, NxEncryptionDesc* encryption,
             u16 openOption);
  // ERR_NX_NO_DATABASE unless the held database has that id; else the
  // table's close result.
  int CloseDB(short dbid);
  // The held database's handle, or none.
  NxBase* HeldBase() const;

 protected:
  NxClientDBEntry* entry_ = nullptr;  // owned
  NxDBMgr* dbManager_;                // borrowed
  u16 openMode_ = 0;
};

class NX_EXPORT NxExternalBackupClient : public NxInternalClient {
 public:
  NxExternalBackupClient(NxDBMgr* dbManager, Server* owner, unsigned slot);
  // Ends a running backup first.
  ~NxExternalBackupClient() override;

  // Holds the database (the base's, else the named one) with mode 2 and
  // puts it in external-backup mode: the open's failure, or the mode's
  // result.
  int BeginExternalBackup(NxBase* base, const NxString& name, NxString& dataFile,
                          NxString& indexFile);
  // ERR_NX_NO_BACKUP_RUNNING without a held database; else the end's
  // result, the database let go unless a backup still runs on it.
  int EndExternalBackup();
  // 1 running, 0 not (or nothing held).
  int IsExternalBackupRunning();
  // No key: "ExternalBackup"; "baseName"; "terminatable" (no answer while
  // a backup without recovery runs); "endBackup" (ends the backup: no
  // answer, or the failure's text); any other key "<N/A>".
  const char* GetProcessInfo(const char* key) override;
};

// The online-versioning client (process type 4): holds the replica's
// database as its exclusive writer while the replica manager streams the
// changes; its list line shows the manager's four progress values.
class NX_EXPORT NxOVClient : public NxInternalClient {
 public:
  NxOVClient(NxDBMgr* dbManager, Server* owner, unsigned slot);
  // Ends the versioning first.
  ~NxOVClient() override;

  // Keeps the replica (not owned) and holds its database (mode 516): 0
  // when one is held already, else the open's result.
  int BeginOV(NxReplicaInterface* replica);
  // Stops the replica, waits for its activities at most the end wait,
  // and lets the database go: the close result; 0 with nothing held. A
  // replica still active after the wait is logged and left behind.
  int EndOV();
  // The replica's transmission stops (1 becomes 2) and the versioning
  // wakes. 0.
  int ReallyKill() override;
  // A transaction "NxOVClient" on the held database with the model:
  // ERR_NX_NOT_OPENED without one; else the registration's result.
  virtual int RegisterReplicaTxn(NxTransaction*& txn, NxClientDBEntry* entry,
                                 NxODMG_ModellSpec& model);
  virtual void SetProgress(u32 a, u32 b, u32 c, u32 d);
  // Counts the replica manager's activities on this client.
  virtual NxResourceWatcher* GetResourceWatcher() { return &activities_; }

  // No key: "OnlineVersioning"; "baseName"; "endOV" (no answer, or
  // "End Online Versioning failed."); any other key "<N/A>".
  const char* GetProcessInfo(const char* key) override;
  const char* NamePartnersHost() override { return "versioning log"; }
  u32 GetMessagesR() override { return progress_[0].load(); }
  u32 GetMessagesS() override { return progress_[1].load(); }
  u32 GetBytesR() override { return progress_[2].load(); }
  u32 GetBytesS() override { return progress_[3].load(); }

  void SetStackSize(int size) { stackSize_ = size; }
  // How long EndOV waits for the replica manager's activities (30 s
  // unless set); process-wide.
  static void SetEndWait(u32 milliseconds);
  // Set by ReallyKill.
  bool StopAsked() const { return stopAsked_.load(); }

 private:
  NxReplicaInterface* replica_ = nullptr;  // borrowed
  NxResourceWatcher activities_;
  std::atomic<u32> progress_[4] = {0, 0, 0, 0};
  std::atomic<bool> stopAsked_{false};
  int stackSize_ = 0;
};

#endif  // NX_CLIENTSERVER_INTERNAL_CLIENTS_H_
