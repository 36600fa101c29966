// A handle on a class description: it names the description by object id
// and class id, and loads, links and prepares it on first use (levels 0
// nothing, 1 load, 2 load and link, 3 load and prepare).
//
// Thread-safe for GetClassPtr: loading, linking and preparing run under the
// dictionary's reader/writer lock and its sections 11 and 1; the loaded
// description is published with release and read with acquire, and so is a
// description's state, so a prepared description is handed out without a
// lock. Everything else is changed under the dictionary's locks.
#ifndef NX_INC_NXMETATYPEHANDLE_H_
#define NX_INC_NXMETATYPEHANDLE_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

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
  // A copy names the same description; it works out its effective id anew.
  NxMetaTypeHandle(const NxMetaTypeHandle& other) { *this = other; }
  NxMetaTypeHandle& operator=(const NxMetaTypeHandle& other);

  // The effective description id: the id the master dictionary knows the
  // class by when the handle's dictionary has one, else the handle's own
  // class id. Worked out once; inline once it is.
  const NxClassId& GetDescId() const {
    const NxClassId* effective = effectiveId_.load(std::memory_order_acquire);
    if (effective == &descId_ || effective == &uniqueId_) return *effective;
    return WorkOutDescId();
  }
  // The class id in the handle's own dictionary, whatever its master
  // calls it.
  const NxClassId& GetLocalDescId() const { return descId_; }
  const NxObjId& GetObjId() const { return oid_; }
  void SetObjId(const NxObjId& oid) { oid_ = oid; }

  // Invalid: no object id and the invalid class id. Never loaded: no
  // object id but a class id.
  bool IsInvalid() const;
  void SetInvalid();
  bool WasNeverLoaded() const;

  // The description at the level asked for; null when `error` is negative
  // (ERR_NX_NO_DICTIONARY without dictionary, or the error of loading,
  // linking or preparing).
  NxMetaType* GetClassPtr(int& error, unsigned short level = 3);
  NxMetaType* GetClassPtr() {
    int error = 0;
    return GetClassPtr(error, 3);
  }
  // The prepared description (loaded and prepared when needed).
  NxMetaType* GetClassDesc();
  // The loaded description, or null; never loads.
  NxMetaType* GetLoaded() const { return desc_.load(std::memory_order_acquire); }
  void SetClassDesc(NxMetaType* desc) { desc_.store(desc, std::memory_order_release); }
  NxClassDict* GetDictionary() const { return dict_; }
  void SetDictionary(NxClassDict* dict) { dict_ = dict; }
  NxMetaTypeHandle* GetNewerVersion() const { return newer_; }
  NxMetaTypeHandle* GetOlderVersion() const { return older_; }
  void SetNewerVersion(NxMetaTypeHandle* h) { newer_ = h; }
  void SetOlderVersion(NxMetaTypeHandle* h) { older_ = h; }

  // Reads the description from the dictionary and binds it to the
  // application's compiled code. REQUIRES: the dictionary's locks.
  NxMetaType* LoadClassDesc(int& error);
  int LoadClassDescViaClassId(NxMetaType*& out, const NxClassId& id);
  // Deletes the loaded description; NxDEEP first unloads the loaded
  // descriptions of every derived class. Always 0.
  int UnloadClassDesc(NxDepthMode depth);

  NxMetaClass* cast2NxMetaClass();
  NxMetaPersClass* cast2NxMetaPersClass();
  NxMetaNonPersClass* cast2NxMetaNonPersClass();

 private:
  // GetDescId before the id is remembered (or while another thread
  // remembers it).
  const NxClassId& WorkOutDescId() const;

  NxObjId oid_;
  // Null: not worked out; else descId_ or uniqueId_ (the master's answer).
  mutable std::atomic<const NxClassId*> effectiveId_{nullptr};
  mutable NxClassId uniqueId_;
  NxClassId descId_;
  std::atomic<NxMetaType*> desc_{nullptr};
  NxClassDict* dict_ = nullptr;
  NxMetaTypeHandle* older_ = nullptr;
  NxMetaTypeHandle* newer_ = nullptr;
};

// The level of the load trace ("loadClass" in the section "debug"): -1
// until first needed, then read once. Setting it (tools, tests) replaces
// the level read; -1 reads the configuration again at the next use.
NX_EXPORT i16 NxGetLoadTraceLevel();
NX_EXPORT void NxSetLoadTraceLevel(i16 level);

// Where descriptions are read from: by class id (the dictionary's extent
// of descriptions ordered by description id) and by object id (the
// dictionary's object manager). Until the object manager installs its
// readers they answer ERR_NX_NOT_IMPL; tests install doubles. Null
// entries restore the defaults; answers the readers installed before.
struct NxDescriptionReaders {
  int (*byClassId)(NxClassDict* dict, const NxClassId& id, NxMetaType*& out) = nullptr;
  int (*byObjId)(NxClassDict* dict, const NxObjId& id, NxMetaType*& out) = nullptr;
};
NX_EXPORT NxDescriptionReaders NxSetDescriptionReaders(const NxDescriptionReaders& readers);

#endif  // NX_INC_NXMETATYPEHANDLE_H_
