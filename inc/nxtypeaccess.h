// The access interface of a language binding: how the kernel reaches
// values and set elements that a binding keeps in its own representation.
// A binding attaches one to the description of a basic type or a set type
// (NxSetAccessInterface); record transfer then stores and loads that
// type's values through it instead of through the type manager or the
// kernel's sets. The attachments live in a process-wide table beside the
// descriptions, so a description's layout, which separately built modules
// share, stays as it is.
//
// Every operation takes the description and the value (for the set
// operations the set) as its first two arguments. The operations' slot
// order is fixed: bindings built apart from the kernel rely on it.
// Thread-safety is the binding's: the kernel calls it from the thread that
// stores or loads the object.
#ifndef NX_INC_NXTYPEACCESS_H_
#define NX_INC_NXTYPEACCESS_H_

#include "inc/nxerror.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxMetaType;
class NxStreamBuffer;

class NX_EXPORT NxTypeAccessInterface {
 public:
  // A basic value written into, or read from, the stream over the record.
  virtual int StoreValue(NxMetaType* type, void* value, NxStreamBuffer* stream) = 0;
  virtual int LoadValue(NxMetaType* type, void* value, NxStreamBuffer* stream) = 0;
  // The address of the element at the index; ERR_NX_RANGE past the end.
  virtual int GetElement(NxMetaType* type, void* set, u32 index, void** element) = 0;
  // Not called by the kernel.
  virtual int Reserved4(NxMetaType*, void*) { return ERR_NX_NOT_IMPL; }
  // A new element, ready to be read; its address is handed out.
  virtual int NewElement(NxMetaType* type, void* set, void** element) = 0;
  // The element made by NewElement has been read.
  virtual int FinishElement(NxMetaType* type, void* set, void* element) = 0;
  // The number of elements about to be read (0 when the count could not be).
  virtual int FinishCount(NxMetaType* type, void* set, u32 count) = 0;
  // Not called by the kernel.
  virtual int Reserved8(NxMetaType*, void*) { return ERR_NX_NOT_IMPL; }
  virtual int Bind(NxMetaType* type, void* set, NxBase* base) = 0;
  virtual u32 GetCount(NxMetaType* type, void* set) = 0;
  virtual int Clear(NxMetaType* type, void* set) = 0;

  virtual ~NxTypeAccessInterface();
};

// Attaches the interface to the description, replacing an earlier one
// (null detaches it). The binding keeps the interface alive until it
// detaches it or the description is destroyed, which detaches it.
// Thread-safe.
NX_EXPORT void NxSetAccessInterface(const NxMetaType* type, NxTypeAccessInterface* access);
// The interface attached to the description; null when none. Thread-safe;
// without any attachment in the process it costs one atomic load.
NX_EXPORT NxTypeAccessInterface* NxGetAccessInterface(const NxMetaType* type);

#endif  // NX_INC_NXTYPEACCESS_H_
