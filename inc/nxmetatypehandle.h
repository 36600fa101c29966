// A handle on a class description: it names the description by object id
// and class id, and holds the loaded description. Loading, linking and
// preparing on first use come with the handle's loader; until then a
// handle answers only what it holds.
//
// Not thread-safe: handles are changed under the dictionary's locks.
#ifndef NX_INC_NXMETATYPEHANDLE_H_
#define NX_INC_NXMETATYPEHANDLE_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"

class NxClassDict;
class NxMetaClass;
class NxMetaNonPersClass;
class NxMetaPersClass;
class NxMetaType;

class NX_EXPORT NxMetaTypeHandle {
 public:
  NxMetaTypeHandle() = default;
  NxMetaTypeHandle(const NxObjId& oid, const NxClassId& descId) : oid_(oid), descId_(descId) {}
  // A handle of a description: its object id, the description, its
  // database as dictionary and its description id.
  explicit NxMetaTypeHandle(NxMetaType* desc);

  // The description's id: its class number and its class version.
  const NxClassId& GetDescId() const { return descId_; }
  const NxObjId& GetObjId() const { return oid_; }

  // The description: level 0 answers what is loaded; loading (levels 1 to
  // 3) comes with the loader, ERR_NX_NOT_IMPL in `error` until then when
  // nothing is loaded.
  NxMetaType* GetClassPtr(int& error, unsigned short level = 3);
  NxMetaType* GetClassPtr() {
    int error = 0;
    return GetClassPtr(error, 3);
  }
  NxMetaType* GetClassDesc() { return GetClassPtr(); }
  // The loaded description, or null; never loads.
  NxMetaType* GetLoaded() const { return desc_; }
  void SetClassDesc(NxMetaType* desc) { desc_ = desc; }
  NxClassDict* GetDictionary() const { return dict_; }
  void SetDictionary(NxClassDict* dict) { dict_ = dict; }
  NxMetaTypeHandle* GetNewerVersion() const { return newer_; }
  NxMetaTypeHandle* GetOlderVersion() const { return older_; }
  void SetNewerVersion(NxMetaTypeHandle* h) { newer_ = h; }
  void SetOlderVersion(NxMetaTypeHandle* h) { older_ = h; }

  NxMetaClass* cast2NxMetaClass();
  NxMetaPersClass* cast2NxMetaPersClass();
  NxMetaNonPersClass* cast2NxMetaNonPersClass();

 private:
  NxObjId oid_;
  NxClassId descId_;
  NxMetaType* desc_ = nullptr;
  NxClassDict* dict_ = nullptr;
  NxMetaTypeHandle* older_ = nullptr;
  NxMetaTypeHandle* newer_ = nullptr;
};

#endif  // NX_INC_NXMETATYPEHANDLE_H_
