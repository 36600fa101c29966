// Fuzz target: a job header read from arbitrary bytes. The first byte
// picks the protocol version the reading side knows of its partner; the
// rest is the message as the transport delivered it. A refused header
// leaves every field of the job as it was; an accepted one has its body
// inside the delivered bytes and, written again in its own form and read
// back, gives the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clientserver/comm_job.h"
#include "clientserver/communication.h"
#include "clientserver/nixo_com_job.h"
#include "inc/internal/nxfuzz.h"
#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

namespace {

const int kPartners[] = {0, 9, 0x32, 0x604, 0x10FF, 0x1100, 0x1103, 0x2000};

// The fields a header sets, to compare before and after.
struct Fields {
  u32 body;
  u64 object;
  i16 returnCode;
  i16 database;
  u16 kind;
  u16 service;
  u32 transaction;
  u32 checksum;
  u32 stage;

  static Fields Of(const NxCommJob& job) {
    return {job.BodyLength(),  job.RegisteredObjectId(), job.ReturnCode(),
            job.DatabaseId(),  job.ClassRegistrationId(), job.ServiceCode(),
            job.TransactionId(), job.Checksum(),          job.Stage()};
  }
  bool operator==(const Fields&) const = default;
};

// A job holding `size` bytes of `bytes`, read by a partner of `partner`.
struct Received {
  Received(int partner, const uint8_t* bytes, size_t size) : job(new NxCommJob(nullptr, 64u)) {
    comm.SetPartnersProtocol(partner);
    (void)job->Data()->SizeSet(static_cast<int>(size));
    if (size > 0) std::memcpy(job->Data()->GetPtr(0), bytes, size);
    payload = new NxNixoComJob(job, Types(), &comm);
  }
  ~Received() { delete payload; }  // takes its job with it
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;

  static NxTypeMgr* Types() {
    static NxTypeMgr types(NxRECENT_TMGR_VERSION);
    return &types;
  }

  NxCommunication comm;
  NxCommJob* job;
  NxNixoComJob* payload;
};

// The partner version whose form carries `magic`.
int PartnerWriting(u16 magic) {
  if (magic == NxJOB_MAGIC_CAFE) return 9;
  if (magic == NxJOB_MAGIC_EAFC) return NxJOB_PROTOCOL_EAFC;
  return 0x604;
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int partner = kPartners[data[0] % 8];
  Received first(partner, data + 1, size - 1);
  NxCommJob* job = first.job;
  // Values no header of the input sets all at once.
  job->SetBodyLength(0xDEAD);
  job->SetService(0x5A5A, 0x123456789ull, 0x7777);
  job->SetTransactionId(0xFEEDu);
  job->SetChecksum(5);
  const Fields before = Fields::Of(*job);
  NxEventType type = NxEVENT_KIND_2;
  const int rc = job->ReadHeader(type, Received::Types(), NxJOB_HEADER_LENGTH);
  char line[256];
  (void)job->Dump(line);
  if (rc != 0 && rc != ERR_NXC_CHECKSUM) {
    if (!(Fields::Of(*job) == before) || type != NxEVENT_KIND_2) std::abort();
    return 0;
  }
  const u32 delivered = static_cast<u32>(size - 1);
  if (job->BodyLength() > delivered - NxJOB_HEADER_LENGTH) std::abort();
  if (rc != 0) return 0;
  if (type != NxEventTypeOf(job->ClassRegistrationId())) std::abort();

  // The same fields, written in the form the magic names and read again
  // (the 0xCAFE form has no transaction id and 32 bits of object id).
  const u16 magic = static_cast<u16>(data[1] | data[2] << 8);
  const int writer = PartnerWriting(magic);
  const Fields read = Fields::Of(*job);
  std::string body(reinterpret_cast<const char*>(data + 1 + NxJOB_HEADER_LENGTH), read.body);
  auto* again = new NxCommJob(nullptr, 64u);
  NxCommunication comm;
  comm.SetPartnersProtocol(writer);
  NxNixoComJob written(again, Received::Types(), &comm);
  again->SetService(read.kind, read.object, read.service);
  again->SetDatabaseId(read.database);
  again->SetTransactionId(read.transaction);
  again->SetChecksum(read.checksum);
  again->SetPos(NxJOB_HEADER_LENGTH);
  again->SetStage(NxJOB_STAGE_WRITABLE);
  if (!body.empty() && written.PutData(body.data(), static_cast<u32>(body.size())) != 0) std::abort();
  if (again->WriteHeader(Received::Types(), writer, read.returnCode, NxJOB_HEADER_LENGTH) != 0) {
    std::abort();
  }
  Received back(writer, again->Data()->GetPtr(0), static_cast<size_t>(again->Data()->SizeGet()));
  NxEventType typeBack = NxEVENT_KIND_2;
  if (back.job->ReadHeader(typeBack, Received::Types(), NxJOB_HEADER_LENGTH) != 0) std::abort();
  Fields expected = read;
  if (magic == NxJOB_MAGIC_CAFE) {
    expected.object &= 0xFFFFFFFFu;
    expected.transaction = 0;
  }
  Fields got = Fields::Of(*back.job);
  // A checksum is compared, not kept: a sent one reads back as 1.
  if (magic != NxJOB_MAGIC_CAFE) {
    expected.checksum = expected.checksum != 0 ? 1 : 0;
    got.checksum = got.checksum != 0 ? 1 : 0;
  } else {
    expected.checksum = got.checksum;
  }
  if (!(got == expected) || typeBack != type) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }

// Seeds written by the system's own writer: a request in each header
// form, with and without a checksum, with and without a body, and a reply
// with a return code.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  for (int p = 0; p < 8; ++p) {
    for (int variant = 0; variant < 3; ++variant) {
      auto* job = new NxCommJob(nullptr, 64u);
      NxCommunication comm;
      comm.SetPartnersProtocol(kPartners[p]);
      NxNixoComJob payload(job, Received::Types(), &comm);
      job->SetService(variant == 2 ? NxSERVICE_CLIENT_PROCESS : 0xAA30, 0x100000002ull + p, 0x1002);
      job->SetDatabaseId(static_cast<i16>(variant));
      job->SetTransactionId(variant == 0 ? 0 : 0x70000001u);
      job->SetChecksum(variant == 1 ? 1 : 0);
      job->SetPos(NxJOB_HEADER_LENGTH);
      job->SetStage(NxJOB_STAGE_WRITABLE);
      const u32 numbers[2] = {7, 0xFFFFFFFFu};
      if (variant != 0 && payload.PutData(numbers, NxU4B_T, 2) != 0) return -1;
      const int returnCode = variant == 2 ? ERR_NXC_PROTOCOL : 0;
      if (job->WriteHeader(Received::Types(), kPartners[p], returnCode, NxJOB_HEADER_LENGTH) != 0) {
        return -1;
      }
      nx_fuzz::Bytes input = {static_cast<uint8_t>(p)};
      const int n = job->Data()->SizeGet();
      input.insert(input.end(), job->Data()->GetPtr(0), job->Data()->GetPtr(0) + n);
      const std::string path =
          std::string(folder) + "/partner-" + std::to_string(p) + "-" + std::to_string(variant);
      if (!nx_fuzz::WriteFile(path, input.data(), input.size())) return -1;
    }
  }
  return 0;
}
