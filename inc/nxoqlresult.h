// NxOqlResult: what the query facade hands to its caller (the Java binding
// among others): a typed view of a query's result handle, with `is` and
// `cast2` questions. Without a handle every question answers null, 0, -1
// (Print) or 100 (GetTypeId).
//
// A result owns its handle and destroys it; whether the value (set,
// object) goes with it is the handle's owning flag, which
// AutoDeleteResultValue sets. Not thread-safe.
#ifndef NX_INC_NXOQLRESULT_H_
#define NX_INC_NXOQLRESULT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxMetaType;
class NxObject;
class NxObjectSet;
class NxOnDemand;
class NxOnDemandSet;
class NxOqlConsole;
class NxOqlHandle;
class NxSet;

class NX_EXPORT NxOqlResult {
 public:
  explicit NxOqlResult(NxOqlHandle* result) : handle(result) {}
  ~NxOqlResult();
  NxOqlResult(const NxOqlResult&) = delete;
  NxOqlResult& operator=(const NxOqlResult&) = delete;

  // Whether the value is destroyed together with the handle.
  void AutoDeleteResultValue(u16 flag);
  int Print(NxOqlConsole* console);

  NxObject* cast2NxObject();
  NxOnDemand* cast2NxOnDemand();
  NxObjectSet* cast2NxObjectSet();
  NxAllSet* cast2NxAllSet();
  NxSet* cast2NxSet();
  NxOnDemandSet* cast2NxOnDemandSet();
  void* GetVoidPtr();
  NxMetaType* GetDesc();

  int isNxObject();
  int isNxOnDemand();
  int isNxObjectSet();
  int isNxAllSet();
  int isNxSet();
  int isNxOnDemandSet();
  int isBaseType();
  int isCollection();
  int isNonPersistentObject();
  // The type manager id of a basic value.
  char GetTypeId();

  NxOqlHandle* handle = nullptr;  // owned
};

#endif  // NX_INC_NXOQLRESULT_H_
