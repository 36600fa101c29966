// The class-id server session of a running schema modification: it hands a
// class dictionary new class ids, revision numbers and the modification
// time. The local session takes them from the dictionary itself; a remote
// session, made by the schema registry's module, from the registry. The
// base's implementation record keeps the session of its dictionary while a
// modification runs and releases it through CallDestructor, inside the
// module that made it.
#ifndef NX_INC_NXIDSERVER_H_
#define NX_INC_NXIDSERVER_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxClassId;
class NxDateTime;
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

#endif  // NX_INC_NXIDSERVER_H_
