// The description of one database encryption: the encryption plug-in's
// module and type, its parameters and a chain of further descriptions.
// A plain value; the owner destroys it. The key is secret: it is never
// printed or logged, and its bytes are overwritten when the description
// goes. Not thread-safe.
#ifndef NX_INC_NXENCDESC_H_
#define NX_INC_NXENCDESC_H_

#include "inc/nxenckey.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxParameterSet;

// Flag bits of a description.
constexpr u16 NxENCDESC_RECODING = 0x1;           // the database is being re-encrypted
constexpr u16 NxENCDESC_END_SECURE_CHANNEL = 0x2;  // end the secure channel once open

class NX_EXPORT NxEncryptionDesc {
 public:
  // Empty strings, empty key, no parameters, flags 0, no chain.
  NxEncryptionDesc();
  // Copies the strings, the key bytes and, when given, the parameters;
  // flags 0, no chain. A part that cannot be copied for want of memory
  // stays empty.
  NxEncryptionDesc(const NxString& module, const NxString& type, const void* keyData,
                   u32 keyLength, const NxParameterSet* params);
  // Copies everything deeply, the chain included.
  NxEncryptionDesc(const NxEncryptionDesc& other);
  NxEncryptionDesc& operator=(const NxEncryptionDesc&) = delete;
  // Destroys the parameter set, the whole chain and the key.
  ~NxEncryptionDesc();

  // Equal module, type, key, parameter sets (both absent or equal) and
  // chains (both absent or equal element by element); flags do not count.
  bool operator==(const NxEncryptionDesc& other) const;

  // Destroys the present parameter set and takes `params` (may be null).
  void SetParameterSet(NxParameterSet* params);

  NxString module;                  // empty: the default module
  NxString type;
  NxEncryptionKey key;
  NxParameterSet* params = nullptr;  // owned
  u16 flags = 0;
  NxEncryptionDesc* next = nullptr;  // owned chain
};

#endif  // NX_INC_NXENCDESC_H_
