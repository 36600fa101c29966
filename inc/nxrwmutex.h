// The recursive reader/writer mutex, the lock of a database.
#ifndef NX_INC_NXRWMUTEX_H_
#define NX_INC_NXRWMUTEX_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxTransaction;
class NxTransactionResource;

// Modes of StartRW and EndRW.
#define NxRW_READER 0
#define NxRW_WRITER 1
#define NxRW_UPGRADE 2            // a reader writes for a while; ended by EndRW(2)
#define NxRW_UPGRADE_PERMANENT 3  // gives one reader entry up; ended by EndRW(1)

// The interface: every operation does nothing.
class NX_EXPORT NxRW_Mutex : public NxSynchroObj {
 public:
  NxRW_Mutex();
  ~NxRW_Mutex() override;
  void ForceRelease() override;
  virtual int StartRW(int mode, unsigned short flag, const NxBase* base,
                      const NxTransaction* transaction, NxTransactionResource** resource,
                      unsigned int timeout);
  virtual int EndRW(int mode, unsigned short flag, NxTransactionResource* resource);
  virtual int SetUseWithoutTransaction();
  virtual void GetInfo(char* buffer, int size);
  virtual bool IsWriter() const;
  virtual void SetWriter(unsigned short up);

  // A new NxGenRW_Mutex; *result (when given) gets 0, or -1 when none could
  // be made. The caller owns it.
  static NxRW_Mutex* Make(int* result);

};

#endif  // NX_INC_NXRWMUTEX_H_
