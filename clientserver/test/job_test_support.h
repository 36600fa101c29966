// Helpers of the job layer's tests: jobs written and read through the
// real header code, and byte vectors to compare with hand-made ones.
#ifndef NX_CLIENTSERVER_TEST_JOB_TEST_SUPPORT_H_
#define NX_CLIENTSERVER_TEST_JOB_TEST_SUPPORT_H_

#include <cstring>
#include <memory>
#include <vector>

#include "clientserver/comm_job.h"
#include "clientserver/communication.h"
#include "clientserver/nixo_com_job.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

using Bytes = std::vector<u8>;

inline Bytes FileBytes(const MemFile* f) {
  MemFile* m = const_cast<MemFile*>(f);
  const int n = m->SizeGet();
  return n > 0 ? Bytes(m->GetPtr(0), m->GetPtr(0) + n) : Bytes();
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A job of a given message, as the transport delivers it: the buffer holds
// exactly the bytes received.
inline NxCommJob* ReceivedJob(const Bytes& message) {
  auto* job = new NxCommJob(nullptr, 64u);
  job->Data()->SizeSet(static_cast<int>(message.size()));
  if (!message.empty()) std::memcpy(job->Data()->GetPtr(0), message.data(), message.size());
  return job;
}

// A writer and a reader side that speak to a partner of version P.
class JobPair {
 public:
  explicit JobPair(int partner) : typeManager_(NxRECENT_TMGR_VERSION) {
    comm_.SetPartnersProtocol(partner);
    auto* job = new NxCommJob(nullptr, 64u);
    writer_ = std::make_unique<NxNixoComJob>(job, &typeManager_, &comm_);
    job->SetPos(NxJOB_HEADER_LENGTH);
    job->SetStage(NxJOB_STAGE_WRITABLE);
  }
  NxNixoComJob& W() { return *writer_; }
  NxCommJob& WJob() { return *writer_->Job(); }
  // The body bytes written so far.
  Bytes Body() {
    const Bytes all = FileBytes(WJob().Data());
    return Bytes(all.begin() + NxJOB_HEADER_LENGTH,
                 all.begin() + NxJOB_HEADER_LENGTH + WJob().BodyLength());
  }
  // A reader of the written message (header written and read by the job).
  NxNixoComJob& R() {
    if (reader_ == nullptr) {
      EXPECT_EQ(0, WJob().WriteHeader(&typeManager_, comm_.GetPartnersProtocol(), 0,
                                      NxJOB_HEADER_LENGTH));
      reader_ = MakeReader(FileBytes(WJob().Data()));
    }
    return *reader_;
  }
  // A reader of a body given by hand.
  NxNixoComJob& ReaderOf(const Bytes& body) {
    Bytes message(NxJOB_HEADER_LENGTH, 0);
    message.insert(message.end(), body.begin(), body.end());
    const u32 total = static_cast<u32>(message.size());
    message[0] = 0xFC;
    message[1] = 0xEA;
    std::memcpy(&message[4], &total, 4);
    reader_ = MakeReader(message);
    return *reader_;
  }
  NxCommJob& RJob() { return *reader_->Job(); }
  NxTypeMgr& TypeManager() { return typeManager_; }
  NxCommunication& Comm() { return comm_; }

 private:
  std::unique_ptr<NxNixoComJob> MakeReader(const Bytes& message) {
    auto reader = std::make_unique<NxNixoComJob>(ReceivedJob(message), &typeManager_, &comm_);
    NxEventType type = NxEVENT_ORDINARY;
    EXPECT_EQ(0, reader->Job()->ReadHeader(type, &typeManager_, NxJOB_HEADER_LENGTH));
    return reader;
  }

  NxTypeMgr typeManager_;
  NxCommunication comm_;
  std::unique_ptr<NxNixoComJob> writer_;
  std::unique_ptr<NxNixoComJob> reader_;
};

#endif  // NX_CLIENTSERVER_TEST_JOB_TEST_SUPPORT_H_
