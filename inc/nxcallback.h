// What can be called back: the base of persistent objects, references,
// sets, the exception manager and the application's callback classes, with
// a callback id and a registration mark; a bound reference to a method of
// such an object; and the application classes with default behaviour that
// the exception manager calls.
//
// Thread-safety: callback ids are drawn under section 23 of the root's
// thread manager; registration marks are changed only under section 2 (the
// watch registry's). Method references are plain values.
#ifndef NX_INC_NXCALLBACK_H_
#define NX_INC_NXCALLBACK_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxInformation;
class NxObjectNote;
class NxTransactionResource;
class NxVersionInfo;

class NX_EXPORT NxCallbackBase {
 public:
  virtual ~NxCallbackBase();
  virtual int GetID(NxRef& id) const = 0;
  // 0: classes that want notifications override it.
  virtual int Notify(NxObjectNote* note);
  virtual int _Notify(NxObjectNote* note);
  virtual unsigned short IsRegistered() const = 0;
  virtual void SetRegistered() = 0;
  virtual void UnsetRegistered() = 0;

  // Removes the object's registrations when it is marked registered: 0.
  int ForgetCallback(const NxTransactionResource* resource);
  // Marks the object registered, so that the next ForgetCallback removes
  // whatever registrations are left.
  void ForceForgetCallback();
};

using NxFunc = int (NxCallbackBase::*)();
using NxFuncCallback = int (NxCallbackBase::*)(NxObjectNote*);
using NxFuncInt = int (NxCallbackBase::*)(int);

class NX_EXPORT NxCallback : public NxCallbackBase {
 public:
  NxCallback() = default;
  // A copy draws its own id.
  NxCallback(const NxCallback&) : NxCallbackBase() {}
  NxCallback& operator=(const NxCallback&) { return *this; }
  // Forgets the registrations left.
  ~NxCallback() override;

  // The callback id (drawn on first use): B 0, L the id, H 0, database
  // part 0xFFFF, no class.
  int GetID(NxRef& id) const override;
  unsigned short IsRegistered() const override;
  void SetRegistered() override;
  void UnsetRegistered() override;

 private:
  mutable u32 id_ = 0;
  u16 registered_ = 0;
};

// A callback object with up to three member-function targets. Not owned.
class NX_EXPORT NxMethodRef {
 public:
  NxMethodRef() = default;
  explicit NxMethodRef(NxCallbackBase* object) : pCallback(object) {}
  NxMethodRef(NxCallbackBase* object, NxFunc method) : pCallback(object), Method(method) {}
  NxMethodRef(NxCallbackBase* object, NxFuncCallback method)
      : pCallback(object), MethodCallback(method) {}
  NxMethodRef(NxCallbackBase* object, NxFuncInt method) : pCallback(object), MethodInt(method) {}

  // The object alone; every member pointer emptied.
  void Set(NxCallbackBase* object);
  // The object and one member pointer; the other two are kept.
  void Set(NxCallbackBase* object, NxFunc method);
  void Set(NxCallbackBase* object, NxFuncCallback method);
  void Set(NxCallbackBase* object, NxFuncInt method);

  // 0 without object or Method; else Method's answer.
  int Call() const;
  // 0 without object; MethodCallback's answer, else the object's Notify.
  int Call(NxObjectNote* note) const;
  // 0 without object; MethodInt's answer, else as Call().
  int Call(int value) const;

  bool IsSet() const { return pCallback != nullptr; }

  NxCallbackBase* pCallback = nullptr;
  NxFunc Method = nullptr;
  NxFuncCallback MethodCallback = nullptr;
  NxFuncInt MethodInt = nullptr;
};

class NX_EXPORT NxExceptionCallback : public NxCallback {
 public:
  virtual int Error(int code);
  virtual int Information(NxInformation& info);
  // With both class descriptions known: 6 for a stored version newer than
  // the current one when the conversion kind is 2, else 0. With one
  // missing the note's handler is cleared and the answer is 0.
  virtual int DetermineObjectConversion(NxVersionInfo& info);
  virtual int HandleObjectConversion(NxVersionInfo& info);
};

class NX_EXPORT NxActionCallback : public NxCallback {
 public:
  virtual int ActionStarting();
  virtual int ActionTerminated();
  virtual int ActionPending(int value);
};

// The id the next callback draws is counted on from `last` (tests).
NX_EXPORT void NxSetLastCallbackId(u32 last);

#endif  // NX_INC_NXCALLBACK_H_
