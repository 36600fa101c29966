// The description of one database encryption: the encryption plug-in's
// module and type, its parameters and a chain of further descriptions.
// A plain value; the owner destroys it. Not thread-safe.
//
// The key bytes (NxEncryptionKey), the deep copy and the comparison join
// this class with the encryption plug-in.
#ifndef NX_INC_NXENCDESC_H_
#define NX_INC_NXENCDESC_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxParameterSet;

// Flag bits of a description.
constexpr u16 NxENCDESC_RECODING = 0x1;           // the database is being re-encrypted
constexpr u16 NxENCDESC_END_SECURE_CHANNEL = 0x2;  // end the secure channel once open

class NX_EXPORT NxEncryptionDesc {
 public:
  // Empty strings, no parameters, flags 0, no chain.
  NxEncryptionDesc();
  ~NxEncryptionDesc();
  NxEncryptionDesc(const NxEncryptionDesc&) = delete;
  NxEncryptionDesc& operator=(const NxEncryptionDesc&) = delete;

  // Destroys the present parameter set and takes `params` (may be null).
  void SetParameterSet(NxParameterSet* params);

  NxString module;                  // empty: the default module
  NxString type;
  NxParameterSet* params = nullptr;  // owned
  u16 flags = 0;
  NxEncryptionDesc* next = nullptr;  // owned chain
};

#endif  // NX_INC_NXENCDESC_H_
