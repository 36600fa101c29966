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

#include <string>

#include "inc/internal/nxprocess.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClientDBEntry;
class NxDBMgr;
class NxEncryptionDesc;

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

#endif  // NX_CLIENTSERVER_INTERNAL_CLIENTS_H_
