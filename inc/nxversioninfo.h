// The note the kernel hands to the exception callbacks when it reads an
// object stored under another version of its class.
//
// Not thread-safe: a plain value, made by the reader for one decision.
#ifndef NX_INC_NXVERSIONINFO_H_
#define NX_INC_NXVERSIONINFO_H_

#include "inc/nxnote.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxExceptionCallback;
class NxMetaTypeHandle;

// Kinds of conversion.
#define NxCONVERT_ON_WRITE_BACK 2  // writing back on store or copy
#define NxCONVERT_ON_READ 4

// Answers of a conversion decision.
#define NxCONVERSION_DEFAULT 0   // convert with default values
#define NxCONVERSION_FAIL 2      // the conversion ends with an error
#define NxCONVERSION_ABORT 4     // the answer is passed back
#define NxCONVERSION_SUPPRESS 6  // the record is taken without conversion

class NX_EXPORT NxVersionInfo : public NxNote {
 public:
  static constexpr u16 ID = 3;
  u16 GetID() const override { return ID; }

  // The descriptions of the stored and of the current class version; null
  // when unknown. Not owned.
  const NxMetaTypeHandle* stored = nullptr;
  const NxMetaTypeHandle* current = nullptr;
  u16 conversionKind = 0;
  NxRef ref;
  // The conversion handler a decision may set; not owned.
  NxExceptionCallback* handler = nullptr;
  void* sourceObject = nullptr;
  void* targetObject = nullptr;
};

#endif  // NX_INC_NXVERSIONINFO_H_
