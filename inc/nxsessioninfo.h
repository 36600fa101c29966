// The session keys of a server's channel securities, by key id. The id is
// a key of exactly 4 bytes; the table stores a clone of each session key
// under the id's 32-bit value and owns it.
//
// Not thread-safe: its user wraps every call in a section of its own.
#ifndef NX_INC_NXSESSIONINFO_H_
#define NX_INC_NXSESSIONINFO_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"

class NxEncryptionKeyInterface;

class NX_EXPORT NxSessionInfoHashTable : public NxHashTable {
 public:
  NxSessionInfoHashTable();
  // Releases every stored key.
  ~NxSessionInfoHashTable() override;

  using NxHashTable::Delete;
  using NxHashTable::GetValue;

  // ERR_NX_BUFFER_CORRUPTED for an id that is not 4 bytes long;
  // ERR_NX_RANGE for an id already present (the earlier key stays);
  // ERR_NX_MEMORY; else 0.
  virtual int Insert(const NxEncryptionKeyInterface* id, const NxEncryptionKeyInterface* key);
  // Sets `out` to the stored key: ERR_NX_BUFFER_CORRUPTED,
  // ERR_NX_KEY_NOT_FOUND for an unknown id, else Set's result.
  virtual int GetValue(const NxEncryptionKeyInterface* id, NxEncryptionKeyInterface* out);
  // ERR_NX_BUFFER_CORRUPTED, ERR_NX_RANGE for an unknown id, else 0.
  virtual int Delete(const NxEncryptionKeyInterface* id);
};

#endif  // NX_INC_NXSESSIONINFO_H_
