// Messaging over one pipe to a client or a server. This declares as much
// of it as the job layer asks of it: the partner's protocol version, which
// selects header forms and every version-gated payload field, and the
// database handle the jobs of this communication concern.
//
// Not thread-safe for writes: the version is set once the partner is known.
#ifndef NX_CLIENTSERVER_COMMUNICATION_H_
#define NX_CLIENTSERVER_COMMUNICATION_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;

// The job protocol this side speaks, and its type.
constexpr int NxJOB_PROTOCOL_VERSION = 0x1103;
constexpr int NxJOB_PROTOCOL_TYPE = 1;

class NX_EXPORT NxCommunication {
 public:
  NxCommunication() = default;
  virtual ~NxCommunication();
  NxCommunication(const NxCommunication&) = delete;
  NxCommunication& operator=(const NxCommunication&) = delete;

  // 0 while the partner's version is not known yet.
  int GetPartnersProtocol() const { return partnersProtocol_; }
  void SetPartnersProtocol(int version) { partnersProtocol_ = version; }
  // Borrowed; null when the jobs concern no database.
  NxBase* GetBase() const { return base_; }
  void SetBase(NxBase* base) { base_ = base; }

 private:
  int partnersProtocol_ = 0;
  NxBase* base_ = nullptr;
};

#endif  // NX_CLIENTSERVER_COMMUNICATION_H_
