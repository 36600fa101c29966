// The replica manager's side of online versioning, as far as the server's
// versioning client uses it: which database it versions, under which
// encryption, and the state of its transmission. The replication
// plug-ins implement it.
#ifndef NX_INC_NXREPLICAIF_H_
#define NX_INC_NXREPLICAIF_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxEncryptionDesc;

// Transmission states of online versioning.
constexpr int NxOV_TRANSMITTING = 1;
constexpr int NxOV_STOPPING = 2;

class NX_EXPORT NxReplicaInterface {
 public:
  virtual ~NxReplicaInterface();
  virtual NxString GetDatabaseName() = 0;
  // Borrowed; null without encryption.
  virtual NxEncryptionDesc* GetEncryptionDesc() = 0;
  virtual int GetOVTransmitState() = 0;
  virtual void SetOVTransmitState(int state) = 0;
};

#endif  // NX_INC_NXREPLICAIF_H_
