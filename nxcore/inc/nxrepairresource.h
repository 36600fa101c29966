// The transaction resource of a repair session: it knows the damaged
// records of the session by their identifiers (the stamps of the
// corrupted-record log), collects the records a repair tool replaces or
// deletes, and writes them all in its commit: one storage transaction that
// rewrites or removes the records, rebuilds the objects' index entries and,
// when every damaged record was handled, truncates the corrupted-record
// log. The storage manager's administration makes it for a user who may
// repair. A repair transaction has exactly one level and no check point.
//
// Owns both maps and every record image handed to Store.
// Not thread-safe: one repair session runs on one thread.
#ifndef NX_NXCORE_INC_NXREPAIRRESOURCE_H_
#define NX_NXCORE_INC_NXREPAIRRESOURCE_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/nxobjid.h"
#include "inc/nxtransres.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBase;
class NxObjectSpace;

// The record kinds of an object record in the corrupted-record log; the
// internal records have kinds -256 to -252.
#define NxCR_KIND_OBJECT 0xFFFFu          // -1
#define NxCR_KIND_OBJECT_OTHER 0xFFFEu    // -2

// One damaged record of a session.
class NX_EXPORT NxCRHashEntry {
 public:
  NxCRHashEntry(u32 recordAddress, u16 recordKind, const NxRef& recordRef)
      : address(recordAddress), kind(recordKind), ref(recordRef) {}
  // 1 for an object record (kind -1 or -2) whose reference is valid.
  int HandleAsObject() const;

  u32 address;  // the record's number in the data file
  u16 kind;
  NxRef ref;    // the object the record holds
};

// The damaged records by identifier (the identifier itself is the key).
class NX_EXPORT NxCorruptedIdMap : public NxHashTable {
 public:
  NxCorruptedIdMap();
  ~NxCorruptedIdMap() override;
  NxCorruptedIdMap(const NxCorruptedIdMap&) = delete;
  NxCorruptedIdMap& operator=(const NxCorruptedIdMap&) = delete;

  // Takes the entry. 0; ERR_NX_RANGE when the identifier is registered
  // already, ERR_NX_MEMORY: the entry is then destroyed.
  int Store(u32 identifier, NxCRHashEntry* entry);
  // The entry, or null.
  NxCRHashEntry* Find(u32 identifier) const;
  // Destroys the entry with its value.
  void DestroyHashEntry(NxHashEntry* entry) override;
};

// The records of the session to write (their new image) or delete (no
// image), by identifier. Owns the images.
class NX_EXPORT NxStoredDeletedIdMap : public NxHashTable {
 public:
  NxStoredDeletedIdMap();
  ~NxStoredDeletedIdMap() override;
  NxStoredDeletedIdMap(const NxStoredDeletedIdMap&) = delete;
  NxStoredDeletedIdMap& operator=(const NxStoredDeletedIdMap&) = delete;

  // Takes the image (null: delete the record) in place of an earlier
  // one, which is destroyed. 0 or ERR_NX_MEMORY (the image is destroyed).
  int Store(u32 identifier, MemFile* image);
  // Whether the identifier has an entry; its image (null: a deletion).
  bool Find(u32 identifier, MemFile*& image) const;
  // Removes the entry and destroys its image: 0, or ERR_NX_RANGE.
  int Remove(u32 identifier);
  void DestroyHashEntry(NxHashEntry* entry) override;
  void ChangeHashEntry(NxHashEntry* entry, void* value) override;
};

class NX_EXPORT NxRepairTransactionResource : public NxTransactionResource {
 public:
  // The resource of base (borrowed) in space; it has no shadow, no
  // refresh on abort and no check point, and is marked as a repair
  // resource (no authorization checks).
  NxRepairTransactionResource(NxBase* base, NxObjectSpace* space);
  ~NxRepairTransactionResource() override;
  NxRepairTransactionResource(const NxRepairTransactionResource&) = delete;
  NxRepairTransactionResource& operator=(const NxRepairTransactionResource&) = delete;

  // An open level is aborted first; then the resource leaves the object
  // descriptors of an in-process database. The abort's result, else the
  // clean's.
  int Clean() override;
  // Level 1, or ERR_NX_ILLEGAL_USE when a level is open.
  int _Begin() override;
  // Always 1: the commit does the work.
  int _Prepare2Commit() override;
  // Writes the collected records in one storage transaction (see the
  // implementation); the error, else the new level 0.
  int _Commit() override;
  // Forgets everything collected: level 0, ERR_NX_ILLEGAL_USE outside a
  // level, ERR_NX_NO_DATABASE without a base.
  int _Abort() override;
  // A repair transaction has no check point: ERR_NX_ILLEGAL_USE.
  int _CheckPoint() override;
  // The record to write in place of the damaged record `identifier` (a
  // copy of the image is kept, replacing an earlier one), and a damaged
  // record to delete. ERR_NX_NOT_CORRUPTED for an identifier that is not
  // registered; nothing changes then.
  virtual int Store(unsigned identifier, const MemFile& image);
  virtual int Delete(unsigned identifier);

  // Registers a damaged record: its address in the data file, its
  // identifier, kind and object. The map's answer (ERR_NX_RANGE for an
  // identifier registered already).
  int RememberStamp(unsigned address, unsigned identifier, unsigned short kind, const NxRef& ref);
  // The address and kind of a registered record; 0 and 0 with
  // ERR_NX_NOT_CORRUPTED for an unknown identifier.
  int MapStamp(unsigned identifier, unsigned& address, unsigned short& kind) const;
  // Non-zero keeps the corrupted-record log at every commit.
  void SetNoTruncate(u32 word) { noTruncate_ = word; }
  u32 GetNoTruncate() const { return noTruncate_; }

  const NxCorruptedIdMap* GetCorruptedIds() const { return corrupted_; }
  const NxStoredDeletedIdMap* GetStoredDeletedIds() const { return storedDeleted_; }

 private:
  // The storage steps of the commit; fullyRepaired tells whether the log
  // may be truncated, ownCheck whether a failure is one of the session's
  // own checks of its records (else the storage layer's).
  int CommitRecords(bool& fullyRepaired, bool& ownCheck);
  void EmptyMaps();

  NxCorruptedIdMap* corrupted_;          // owned
  NxStoredDeletedIdMap* storedDeleted_;  // owned
  u32 noTruncate_ = 0;
};

#endif  // NX_NXCORE_INC_NXREPAIRRESOURCE_H_
