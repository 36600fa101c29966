// NxDynamicReg: finds the description of a result or projection set (a set
// of values, of embedded or persistent objects, of references, a
// reference, a persistent container) in a database's class dictionary by
// a name built from its element, and registers it there when it is
// missing.
//
// Thread-safe: look-up and registration hold the dictionary's writer lock
// (and a lock of the library, for concurrency levels where that lock does
// nothing) in one piece, so threads that need the same missing description
// register it once. The descriptions belong to the dictionary.
#ifndef NX_OQL_OQLDYNREG_H_
#define NX_OQL_OQLDYNREG_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBasicContainer;
class NxClassDict;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClassSet;
class NxMetaPersContainer;
class NxMetaType;
class NxMetaTypeSet;

class NX_EXPORT NxDynamicReg {
 public:
  explicit NxDynamicReg(NxClassDict* dictionary) : dict(dictionary) {}

  // Each: 0 with the description found or registered in `out`, or the
  // code of the failing step with `out` null; a description that failed
  // is destroyed and the dictionary is left as it was. -1 without
  // dictionary.
  int CreateDesc(NxMetaTypeSet*& out, const char& typeId);
  int CreateDesc(NxMetaNonPersClassSet*& out, const NxString& className);
  int CreateDesc(NxMetaPersClassSet*& out, const NxString& className);
  int CreateDesc(NxMetaOnDemand*& out, const NxString& className);
  int CreateDesc(NxMetaOnDemandSet*& out, const NxString& className);
  int CreateDesc(NxMetaPersContainer*& out, const NxString& name, NxBasicContainer* container);

  // The named description when the dictionary has one.
  NxMetaType* Find(const std::string& name);

  NxClassDict* dict = nullptr;  // not owned

 private:
  // The reference description, found or registered; the caller holds the
  // registration locks.
  int ReferenceDesc(NxMetaOnDemand*& out, const NxString& className);
  // Names, links, prepares and adds a new description; destroys it on
  // failure.
  int Register(NxMetaType* desc, const std::string& name, const std::string& linkName);
};

#endif  // NX_OQL_OQLDYNREG_H_
