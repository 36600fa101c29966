// The registry of the server objects of one database handle: every object
// a client addresses by id (the administration object, buckets, bucket
// cursors, the registration service) is entered here, found by id or by
// name, and removed with the transaction it was registered in.
//
// Ids are counted (2, 3, ...; 1 is the registration service's), fit 32
// bits and name no address; after the counter wraps, ids still held are
// skipped. A bucket cursor is found only by a look-up that names the
// transaction it was registered in, so no client reaches another's.
//
// Thread-safe: every operation on the maps holds the section
// "NxComRegMgr". Opening a bucket on demand runs outside it. Services
// stay owned by their callers; Clean destroys what it removes.
#ifndef NX_CLIENTSERVER_COM_REG_MGR_H_
#define NX_CLIENTSERVER_COM_REG_MGR_H_

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "inc/nxcomreg.h"
#include "inc/nxcrmgr.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxCritSect;
class NxTransaction;
class NxTransactionResource;

// The fixed id of the registration service; sent to peers.
constexpr u64 NxREGISTRATION_SERVICE_ID = 1;

// Answers "Registering": the id of a named server object.
class NX_EXPORT NxRegistrationService : public NxComReg {
 public:
  explicit NxRegistrationService(NxBase* base) : NxComReg(base, NxSERVICE_REGISTRATION) {}
  // The empty name.
  int GetName1(NxString& name) override;
  // Reads the request, ends reading and replies with the id; the look-up's
  // answer travels only as the reply's return code. ERR_NXC_NO_SERVICE,
  // unanswered, for another service code.
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, int& error) override;
};

class NX_EXPORT NxComRegMgr : public NxCRMgr {
 public:
  explicit NxComRegMgr(NxBase* handle);
  // Services still entered are not destroyed.
  ~NxComRegMgr() override;

  int RegisterService(NxComReg* service, NxTransaction* transaction) override;
  // ERR_NXC_NO_SERVICE, nothing changed, when the service is not entered
  // or (with a transaction) belongs to another transaction.
  int UnRegisterService(NxComReg* service, NxTransaction* transaction) override;

  // Id 0 and unknown ids: ERR_NXC_NO_SERVICE; id 1: the registration
  // service. A cursor of another transaction is not found. With take the
  // service leaves the registry (refused for another transaction).
  int GetService(u64 id, NxComReg*& service, u16 lookUp, u16 take, NxTransaction* transaction);
  // The id of the named object of the class; a bucket's is the one of the
  // bucket the database's manager holds for the class (opened if not yet
  // open), and its index service is registered. Cursors have no names.
  // Not found: id 0, ERR_NXC_NO_SERVICE.
  int GetServiceId(u16 classRegistrationId, const NxString& name, u64& id);
  // Removes and destroys the services of the resource's transaction, all
  // of them for class 0, else those of the class; filter cursors first,
  // each handed to its bucket. The number that left the registry.
  int Clean(u16 classRegistrationId, NxTransactionResource* resource);

  NxRegistrationService* GetRegistrationService() const { return registration_.get(); }
  // Where the next counted id starts: the counter is incremented before
  // use. For tests of the wrap.
  void SetIdCounter(u32 value);
  // The configured "useGeneratedServiceId": whether the server admits
  // clients older than 0x1100 (ids are counted whatever its value).
  u16 UseGeneratedServiceId() const { return useGeneratedServiceId_; }

 private:
  struct Entry {
    NxComReg* service = nullptr;
    NxTransaction* transaction = nullptr;
    Entry* previous = nullptr;  // in the transaction's ring
    Entry* next = nullptr;
  };
  // A service taken out of the registry while the section is held, with
  // the bucket to hand it to (null: it is only destroyed).
  struct Removed {
    NxComReg* service;
    bool isCursor;
  };

  // REQUIRES: the section is held.
  int RegisterLocked(NxComReg* service, NxTransaction* transaction);
  void RemoveLocked(u64 id, Entry* entry);
  Entry* NewEntry();
  void FreeEntry(Entry* entry);
  static bool IsCursor(const NxComReg* service);
  // Hands a removed cursor to its bucket, destroys what is left.
  static void Dispose(const Removed& removed);

  NxBase* handle_;
  NxCritSect* section_;  // owned
  std::unordered_map<u64, Entry*> ids_;
  std::unordered_map<NxTransaction*, Entry*> transactions_;  // ring heads
  std::unordered_map<std::string, u64> names_;
  std::vector<Entry*> freeEntries_;  // at most 64
  u32 counter_ = 0;
  u64 adminId_ = 0;
  u64 registrationId_ = 0;
  u16 useGeneratedServiceId_ = 0;
  std::unique_ptr<NxRegistrationService> registration_;
};

#endif  // NX_CLIENTSERVER_COM_REG_MGR_H_
