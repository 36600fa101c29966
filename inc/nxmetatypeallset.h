// Extents over the stored descriptions of a dictionary: every description
// (NxMetaTypeAllSet), the class descriptions, the persistent and the
// non-persistent ones. Each is an extent of the dictionary's database that
// takes part in no lock or watch.
//
// Thread-safety: as any extent (its own critical section).
#ifndef NX_INC_NXMETATYPEALLSET_H_
#define NX_INC_NXMETATYPEALLSET_H_

#include "inc/nxallset.h"
#include "inc/nxexport.h"

class NxMetaClass;
class NxMetaNonPersClass;
class NxMetaPersClass;
class NxMetaType;

class NX_EXPORT NxMetaTypeAllSet : public NxAllSet {
 public:
  // An extent of the dictionary's descriptions, bound to the dictionary's
  // default transaction.
  explicit NxMetaTypeAllSet(NxBase* dict) : NxAllSet(dict, nullptr) {}
  ~NxMetaTypeAllSet() override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  // The description at the position, without lock or watch.
  int Get(NxMetaType*& out, int pos, NxSeekMode mode);
};

class NX_EXPORT NxMetaClassAllSet : public NxMetaTypeAllSet {
 public:
  explicit NxMetaClassAllSet(NxBase* dict) : NxMetaTypeAllSet(dict) {}
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Get(NxMetaClass*& out, int pos, NxSeekMode mode);
};

class NX_EXPORT NxMetaPersClassAllSet : public NxMetaClassAllSet {
 public:
  explicit NxMetaPersClassAllSet(NxBase* dict) : NxMetaClassAllSet(dict) {}
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Get(NxMetaPersClass*& out, int pos, NxSeekMode mode);
};

class NX_EXPORT NxMetaNonPersClassAllSet : public NxMetaClassAllSet {
 public:
  explicit NxMetaNonPersClassAllSet(NxBase* dict) : NxMetaClassAllSet(dict) {}
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Get(NxMetaNonPersClass*& out, int pos, NxSeekMode mode);
};

#endif  // NX_INC_NXMETATYPEALLSET_H_
