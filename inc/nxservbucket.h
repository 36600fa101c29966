// The server-side front of one class's bucket in a database the server
// opened: it serves the bucket requests a client's process routes to the
// bucket (cursors, searches, index entries, single objects, class locks
// and watches, footprints and check-out), each in the job's client
// transaction, and reads the elements of the collection stores.
//
// Made by the server's connection factory for a registered local bucket,
// which owns it and destroys it through CallDestructor(nullptr); the
// bucket holds it as a server object (it is never registered itself). It keeps
// no state per client: cursors are registered objects of the database's
// registry, reached only from the transaction that made them.
//
// Thread-safety: many worker threads may serve requests of one bucket at
// once; the handlers hold the database handle's guards, and the per-thread
// reference arrays are thread-local.
#ifndef NX_INC_NXSERVBUCKET_H_
#define NX_INC_NXSERVBUCKET_H_

#include "inc/nxcomreg.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxLocalBucket;
class NxNixoComJob;
class NxProcess;
class NxRef;
class NxTransaction;
class NxTransactionResource;

class NX_EXPORT NxServBucket : public NxComReg {
 public:
  // The front of bucket (borrowed: the bucket owns this object).
  explicit NxServBucket(NxLocalBucket* bucket);
  NxServBucket(const NxServBucket&) = delete;
  NxServBucket& operator=(const NxServBucket&) = delete;

  // The bucket's registration name.
  int GetName1(NxString& name) override;
  // The calling thread's current process.
  virtual NxProcess* GetCurrentProcess();
  // Replaces the thread's current process and returns the one before; the
  // all-ones pointer value only reads.
  virtual NxProcess* SetCurrentProcess(NxProcess* process);
  // Non-null: runs the destructor of the object there without freeing it;
  // null: destroys and frees this object.
  void CallDestructor(void* object) override;
  // Frees the calling thread's reference array.
  ~NxServBucket() override;
  // Serves the request of the job's service code. The return value is the
  // communication's: 0 once the request was answered, else the failure of
  // answering it. result is the answer's code. An unknown code is answered
  // ERR_NXC_NO_SERVICE.
  int Serve(NxTransaction* transaction, NxNixoComJob*& job, int& result) override;
  // One store element of a collection store: reads the reference and the
  // record and stores it in resource; result is the store's answer. The
  // first read failure, else 0. No reply, no guard.
  virtual int CStore(NxTransactionResource* resource, NxNixoComJob*& job, NxRef& ref,
                     int& result);
  // One delete element: reads the reference and the depth and deletes.
  virtual int CDelete(NxTransactionResource* resource, NxNixoComJob*& job, int& result);

  NxLocalBucket* Bucket() const { return bucket_; }

 private:
  NxLocalBucket* bucket_;  // not owned
};

#endif  // NX_INC_NXSERVBUCKET_H_
