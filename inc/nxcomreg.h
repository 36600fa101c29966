// The registration base of objects that a remote client addresses: an
// object of a database handle, registered under a service kind and a
// numeric registration id so that a client on another machine can name the
// matching server-side object in its requests.
//
// The ids are given by the base's registration manager (present on a
// database server); elsewhere objects stay unregistered (id 0). Not
// thread-safe: the registration manager guards its objects.
#ifndef NX_INC_NXCOMREG_H_
#define NX_INC_NXCOMREG_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxNixoComJob;
class NxString;
class NxTransaction;

// Service kinds; sent to peers: changing them breaks every client.
constexpr u16 NxSERVICE_REGISTRATION = 0xAA20;
constexpr u16 NxSERVICE_ADMIN = 0xAA30;
constexpr u16 NxSERVICE_BUCKET = 0xAA40;
constexpr u16 NxSERVICE_BUCKET_CURSOR = 0xAA50;
constexpr u16 NxSERVICE_EVENT_RECEIVER = 0xAA60;

class NX_EXPORT NxComReg {
 public:
  // An unregistered object of the base (borrowed) of the given kind.
  NxComReg(NxBase* base, u16 serviceKind) : database_(base), serviceKind_(serviceKind) {}
  NxComReg(const NxComReg&) = delete;
  NxComReg& operator=(const NxComReg&) = delete;

  // The object's registration name.
  virtual int GetName1(NxString& name) = 0;
  // Null: destroys and frees this object. Otherwise runs the destructor of
  // the object at `object` in place and leaves its memory to the caller.
  virtual void CallDestructor(void* object);
  // Leaves the database null, the kind 0xFFFF and the id all ones.
  virtual ~NxComReg();
  // Back to unregistered (id 0).
  virtual void ReSetClRegId();
  // Server-side handlers override it: ERR_NX_ILLEGAL_USE here (also in
  // error).
  virtual int Serve(NxTransaction* transaction, NxNixoComJob*& job, int& error);

  // Registers the object with the base's registration manager; 0 without
  // a base or a manager. Success leaves a nonzero id.
  int Register(NxTransaction* transaction);
  // 0 unless the object is registered and the base has a manager.
  int UnRegister();
  // The id of the server object of this name and kind, asked of the
  // base's connection: ERR_NXC_DISCONNECT without one.
  int GetRegistration(u64& id);

  NxBase* GetDatabase() const { return database_; }
  u16 GetServiceKind() const { return serviceKind_; }
  u64 GetClRegId() const { return registrationId_; }
  void SetClRegId(u64 id) { registrationId_ = id; }

 protected:
  NxBase* database_;
  u16 serviceKind_;
  u64 registrationId_ = 0;
};

#endif  // NX_INC_NXCOMREG_H_
