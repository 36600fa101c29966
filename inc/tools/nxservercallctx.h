// The record of one job that the database server hands to its console's
// call hooks (BeginCall, EndCall, CommunicationFailure of NxServCons).
// Belongs to the worker thread that serves the job; the hooks borrow it
// for the call.
#ifndef NX_INC_TOOLS_NXSERVERCALLCTX_H_
#define NX_INC_TOOLS_NXSERVERCALLCTX_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

struct NxServProfileRecord;

class NX_EXPORT NxServerCallCtx {
 public:
  u32 lineNumber = 0;     // process-wide number of the job read
  u32 clientId = 0;       // slot id of the client process
  u32 transactionId = 0;  // the transaction the job names, 0 when none
  int error = 0;          // the error the service dispatch reports
  int result = 0;         // the result of reading or serving the job
  u16 serviceCode = 0;
  i16 databaseId = -1;
  i16 verboseLevel = 0;
  const char* partnerHost = "unknown";  // borrowed from the process
  NxServProfileRecord* profile = nullptr;  // none while profiling is off
  // UTC time the job was read; filled only while the server log carries
  // time stamps.
  bool stamped = false;
  u16 year = 0;
  u8 month = 0, day = 0, hour = 0, minute = 0, second = 0;
  u16 millisecond = 0;
};

#endif  // NX_INC_TOOLS_NXSERVERCALLCTX_H_
