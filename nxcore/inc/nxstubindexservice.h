// The built-in stub index service: it serves every index request of a
// faked index-service module at once, without storing anything. In stub
// mode (the service name "stub") sessions open, indexes open and are
// created, key changes succeed and searches find nothing; in fake mode
// (any other faked service) the session and key operations answer
// ERR_NX_INDEX_SERVICE_INVALID while OpenIndex still hands out a spec.
//
// With the debug mask bit NxDEBUG_INDEX_STUB set, each operation sends one
// debug line through the process-wide event dispatcher.
//
// Not thread-safe beyond what its callers guarantee: it keeps no state but
// its mode and the session's open purpose.
#ifndef NX_NXCORE_INC_NXSTUBINDEXSERVICE_H_
#define NX_NXCORE_INC_NXSTUBINDEXSERVICE_H_

#include "inc/internal/nxindexservice.h"
#include "inc/nxevent.h"
#include "inc/nxexport.h"

class NxLList;

// The debug mask bit of the stub's traces.
inline constexpr u32 NxDEBUG_INDEX_STUB = 0x8000000u;

// The stub's cost estimate: the float whose bits are 0x3F7FF972.
NX_EXPORT float NxStubIndexCost();

// Appends the string's text, mapped to the console code set when its own
// code set (none meaning the native one) differs.
NX_EXPORT NxSimpleEvent& operator<<(NxSimpleEvent& event, const NxString& text);

class NX_EXPORT NxStubIndexService : public NxIndexService {
 public:
  // stub non-zero: stub mode; 0: fake mode.
  explicit NxStubIndexService(int stub);
  ~NxStubIndexService() override;

  NX_INDEX_SERVICE_OPERATIONS
  NxPositionalIndexService* cast2NxPositionalIndexService() const override;
  void* cast2NxStreamIndexService() const override;
  // The references of a key into a list: ERR_NX_NOT_IMPL.
  virtual int SearchKey(const NxIndexSpec* spec, const NxIndexDataStream* key, NxLList& refs);

  // Null spec ERR_NX_INDEX_SPEC_INVALID, then ERR_NX_INDEX_SESSION_CLOSED
  // without a session, then ERR_NX_INDEX_NOT_OPEN unless the index is open.
  int CheckIndexSpec(const NxIndexSpec* spec) const;
  // List forms: ERR_NX_NOT_IMPL.
  int InsertData(NxIndexSpec* spec, const NxLList& list);
  int DeleteData(NxIndexSpec* spec, const NxLList& list);
  int CreateQueryString(const NxIndexDataStream* stream, NxString& query) const;

  int IsStub() const { return stub_; }

 private:
  // 0 in stub mode, ERR_NX_INDEX_SERVICE_INVALID in fake mode.
  int ModeResult() const;

  int stub_;
  u16 sessionForCreation_ = 0;
};

// The spec the stub hands out; never valid.
class NX_EXPORT NxStubIndexSpec : public NxIndexSpec {
 public:
  explicit NxStubIndexSpec(NxStubIndexService* service);
  ~NxStubIndexSpec() override;
  int IsValid() const override;
};

#endif  // NX_NXCORE_INC_NXSTUBINDEXSERVICE_H_
