// The replication operation queues that the replication-agent module keeps
// for a replica, and the iterator over a queue or a log dump. The kernel
// only hands these objects between modules; their work is the modules'.
#ifndef NX_INC_NXOPQUEUE_H_
#define NX_INC_NXOPQUEUE_H_

#include <string>

#include "inc/nxexport.h"

class NxBase;
class NxEncryption;
class NxOperationQueueIterator;
class NxReplicationBaseOperation;

class NX_EXPORT NxOperationQueue {
 public:
  virtual ~NxOperationQueue() = default;
  virtual int AddOperation(NxReplicationBaseOperation* operation) = 0;
  virtual NxOperationQueueIterator* Iterator(int& error, NxEncryption* encryption) = 0;
  virtual int Clear() = 0;
  virtual int Destroy() = 0;
  virtual int Init(NxBase* base, const std::string& name, int mode) = 0;
  virtual unsigned short IsAvailable(NxBase* base, const std::string& name) const = 0;
  virtual int InitByName(const std::string& base, const std::string& name, int mode) = 0;
  virtual unsigned short IsAvailableByName(const std::string& base,
                                           const std::string& name) const = 0;
  virtual int Clear(NxBase* base, const std::string& name) const = 0;
  virtual int GetSize(unsigned int& size) = 0;
  virtual int SetCommitedIds(unsigned int tid, unsigned int sid) = 0;
  virtual int GetLastTidSid(unsigned int& tid, unsigned int& sid) = 0;
};

class NX_EXPORT NxOperationQueueIterator {
 public:
  virtual NxReplicationBaseOperation* GetNext(unsigned int& tid, unsigned int& sid) = 0;
  virtual int Next() = 0;
  virtual void Release(NxReplicationBaseOperation* operation) const = 0;
  virtual void Destruct() = 0;
  virtual ~NxOperationQueueIterator() = default;
};

#endif  // NX_INC_NXOPQUEUE_H_
