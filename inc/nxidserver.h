// The class-id server session of a running schema modification: it hands a
// class dictionary new class ids, revision numbers and the modification
// time. The local session takes them from the dictionary itself; a remote
// session, made by the schema registry's module, from the registry. The
// base's implementation record keeps the session of its dictionary while a
// modification runs and releases it through CallDestructor, inside the
// module that made it.
//
// The registry's module ("Fis") is loaded by module name when a registered
// dictionary or a registry address first needs it; it exports the entries
// "IdServerSessionFactory" and "IdServerAdminFactory".
#ifndef NX_INC_NXIDSERVER_H_
#define NX_INC_NXIDSERVER_H_

#include <string>

#include "inc/nxdatime.h"
#include "inc/nxdllmgr.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxClassDict;
class NxClassId;
class NxParameterSet;
class NxString;

// Operations in slot order.
class NX_EXPORT NxIdServerSessionInterface {
 public:
  virtual ~NxIdServerSessionInterface();
  // With a null place the session deletes itself; otherwise it destroys the
  // session at place without freeing it.
  virtual void CallDestructor(void* place) = 0;
  // 0 for the local session.
  virtual int IsRemoteImpl() const = 0;
  virtual int BeginModify(const NxString& name, unsigned int revision, unsigned int second,
                          unsigned int first) = 0;
  virtual int AddDesc(const NxString& name, NxClassId& id) = 0;
  virtual int ModifyDesc(const NxString& name, const NxClassId& old, NxClassId& id) = 0;
  virtual int GetModificationTime(NxDateTime& time) = 0;
  virtual int GetRevisions(unsigned short changeFlags, unsigned int& revision,
                           unsigned int& second, unsigned int& first) = 0;
  virtual int CreateRevision(unsigned short changeFlags, unsigned int predecessor) = 0;
  virtual int EndModify() = 0;
  virtual int AbortModify() = 0;
};

// The registry's side of registering a dictionary, made by the registry's
// module only. A registration runs RegisterDictionary, RegisterClass for
// every class, RegisterRevision for every revision log entry, then
// EndRegistration, or CancelRegistration on an error. Operations in slot
// order.
class NX_EXPORT NxIdServerAdminInterface {
 public:
  virtual ~NxIdServerAdminInterface();
  // Releases the interface inside its module (called with null).
  virtual void CallDestructor(void* place) = 0;
  // registryId: empty for a new registration, which the registry fills in;
  // a dictionary registered again passes its id.
  virtual int RegisterDictionary(const NxString& logicalName, const NxDateTime& creationTime,
                                 unsigned int revision, unsigned int second, unsigned int first,
                                 NxString& registryId) = 0;
  virtual int RegisterClass(const NxString& typeName, const NxClassId& id) = 0;
  virtual int RegisterRevision(const NxDateTime& time, unsigned int revision, unsigned int second,
                               unsigned int first, unsigned short changeFlags,
                               unsigned int predecessor) = 0;
  virtual int EndRegistration() = 0;
  virtual int CancelRegistration() = 0;
};

// The entries of the registry's module. Each sets rc first and answers
// null with rc negative when it cannot make the object.
using NxIdServerSessionFactoryFunc = NxIdServerSessionInterface* (*)(const NxString& address,
                                                                     const NxParameterSet* params,
                                                                     int& rc);
using NxIdServerAdminFactoryFunc = NxIdServerAdminInterface* (*)(const NxString& address,
                                                                 const NxParameterSet* params,
                                                                 NxString& addressOut, int& rc);

// The local session: numbers from the dictionary's administration and
// class ids from its application table. It reads the three version
// numbers once (unless BeginModify hands them over) and raises the
// revision at most once, stamping the modification time then. The
// dictionary must outlive the session. Not thread-safe: one modification
// uses it.
class NX_EXPORT NxIdServerSessionLocalImpl : public NxIdServerSessionInterface {
 public:
  explicit NxIdServerSessionLocalImpl(NxClassDict* dict);
  ~NxIdServerSessionLocalImpl() override;

  void CallDestructor(void* place) override;
  int IsRemoteImpl() const override;
  int BeginModify(const NxString& name, unsigned int revision, unsigned int second,
                  unsigned int first) override;
  int AddDesc(const NxString& name, NxClassId& id) override;
  int ModifyDesc(const NxString& name, const NxClassId& old, NxClassId& id) override;
  int GetModificationTime(NxDateTime& time) override;
  int GetRevisions(unsigned short changeFlags, unsigned int& revision, unsigned int& second,
                   unsigned int& first) override;
  int CreateRevision(unsigned short changeFlags, unsigned int predecessor) override;
  int EndModify() override;
  int AbortModify() override;

  // Reads the dictionary's three numbers once: the administration's error.
  int SetRevision();
  // SetRevision, then once: the revision + 1 and the modification time now.
  int IncRevision();

 private:
  NxClassDict* dict_;  // borrowed
  u16 versionsRead_ = 0;
  u16 revisionRaised_ = 0;
  u32 revision_ = 0;
  NxDateTime modificationTime_;
  u32 second_ = 0;
  u32 first_ = 0;
};

// The module object registered for the registry's module.
class NX_EXPORT NxIdServerFactoryModule : public NxLoadableModule {
 public:
  explicit NxIdServerFactoryModule(const std::string& name) : NxLoadableModule(name) {}
  ~NxIdServerFactoryModule() override;
};

class NX_EXPORT NxIdServerFactory {
 public:
  NxIdServerFactory() = delete;

  // The session of a modification of dict, or null with rc negative. With
  // forceLocal, or for a dictionary with neither registry id nor address,
  // a local session; with only an id ERR_NXSR_DICT_NO_URL, with only an
  // address ERR_NXSR_DICT_NO_ID; with both, the registry module's session
  // (the loader's code when the module cannot be loaded or lacks its
  // entry). Release the session with CallDestructor(nullptr).
  static NxIdServerSessionInterface* CreateIdServerSession(NxClassDict* dict,
                                                           unsigned short forceLocal,
                                                           const NxParameterSet* params, int& rc);
  // The registry's administration interface for an address "nxsr://host"
  // or "nxsr://host:port" (the scheme may be left out; another scheme is
  // ERR_NX_NOT_IMPL); the module puts the address it uses into addressOut.
  // Null with rc negative on error. Release with CallDestructor(nullptr).
  static NxIdServerAdminInterface* CreateIdServerAdmin(const NxString& address,
                                                       const NxParameterSet* params,
                                                       NxString& addressOut, int& rc);

  // The registry module's name.
  static std::string ModuleName();
};

#endif  // NX_INC_NXIDSERVER_H_
