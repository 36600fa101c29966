// Fuzz target: a received job read from arbitrary bytes. The first byte
// picks the partner's protocol version; the low four bits of the second
// are a count k of reader bytes that follow, each naming a reader (a
// typed get, a composite kind, or a client-level request or reply); the
// rest is the message as the transport delivered it. The header is read,
// then the named readers take turns, and after them the readers in order
// from the one after the last named, until one refuses. Every step
// answers a code; none may crash, read past the body or allocate what a
// length word announces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/comm_job.h"
#include "clientserver/communication.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/internal/nxfuzz.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxencdesc.h"
#include "inc/nxerrordetails.h"
#include "inc/nxerror.h"
#include "inc/nxgenqry.h"
#include "inc/nxindexstream.h"
#include "inc/nxlock.h"
#include "inc/nxobjstate.h"
#include "inc/nxparamobj.h"
#include "inc/nxparamset.h"
#include "inc/nxprocinfo.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxrawbuffer.h"
#include "inc/tools/nxvarray.h"
#include "nxcore/inc/nxrecordident.h"
#include "nxcore/inc/nxsealverify.h"

namespace {

// Run reduces the first input byte modulo 8 to an index here, and the seed writers put that index
// into their files. Reordering the entries changes what stored inputs mean, and adding one needs
// the literal 8 changed in Run and in NxFuzzWriteSeeds.
const int kPartners[] = {0, 9, 0x32, 0x35, 0x604, 0x10FF, 0x1100, 0x1103};
// Counts the numbers ReadOne serves itself, 0 to 28. Number 11 has no case label there and is
// served by the default branch.
constexpr int kValueReaders = 29;   // typed gets and composite kinds
// Counts the numbers ReadRequest serves: cases 0 to 27, and 28 through its default branch. A new
// payload needs a case, this count raised and a seed under the same number.
constexpr int kRequestReaders = 29;  // client-level requests and replies
// The numbers run from 0 to 57, so one input byte can name each reader. Value readers come first;
// raising their count shifts the request readers and changes which one a stored input names.
constexpr int kReaders = kValueReaders + kRequestReaders;

// Reads into a default-built payload that is dropped on return, so no field carries over from one
// reader to the next. The extra arguments go on to NxGetPayload and must match those the seed was
// written with.
template <class Payload, class... More>
int Request(NxNixoComJob& job, u16 v, More... more) {
  Payload payload;
  return NxGetPayload(&job, payload, v, more...);
}

// The client-level payloads, read at the partner's version.
int ReadRequest(NxNixoComJob& job, int which, u16 v) {
  // The case numbers are shared with WriteRequestSeeds, which writes the seed for each payload
  // under the same number and with the same extra arguments. Renumbering one side alone makes a
  // seed name the wrong reader.
  switch (which) {
    case 0: return Request<NxDatabaseNames>(job, v);
    case 1: return Request<NxDatabaseNames>(job, v, true);
    case 2: return Request<NxBlockPayload>(job, v);
    case 3: return Request<NxNamePayload>(job, v);
    case 4: return Request<NxConnectRequest>(job, v);
    case 5: return Request<NxConnectReply>(job, v);
    case 6: return Request<NxOpenDatabaseRequest>(job, v);
    case 7: return Request<NxOpenDatabaseReply>(job, v);
    case 8: return Request<NxDatabaseIdRequest>(job, v);
    case 9: return Request<NxChangeOpenModeRequest>(job, v);
    case 10: return Request<NxCommitRequest>(job, v);
    case 11: return Request<NxCommitReply>(job, v);
    case 12: return Request<NxRegisterTransactionRequest>(job, v);
    case 13: return Request<NxRegisterTransactionReply>(job, v, 0xFFFFFFFFu);
    case 14: {
      // The layout is the code's: a reorganisation carries the most.
      NxMaintenanceRequest maintenance;
  maintenance.code = NxSC_REORG_DATABASE;
  maintenance.databaseName = NxString("items_db");
  maintenance.hasFlags = true;
  maintenance.flags = 1;
  (void)maintenance.params.Append("name", "value", 1);
      maintenance.code = NxSC_REORG_DATABASE;
      return NxGetPayload(&job, maintenance, v);
    }
    case 15: return Request<NxExternalBackupRequest>(job, v);
    case 16: return Request<NxTwoTexts>(job, v);
    case 17: return Request<NxShortPayload>(job, v);
    case 18: return Request<NxClientNameReply>(job, v);
    case 19: return Request<NxCopyDatabaseRequest>(job, v);
    case 20: return Request<NxLockFileInfoReply>(job, v);
    case 21: return Request<NxAdjustThreadsRequest>(job, v);
    case 22: return Request<NxAuthenticateRequest>(job, v);
    case 23: return Request<NxAuthenticateReply>(job, v);
    case 24: return Request<NxPropertiesHead>(job, v, false);
    case 25: return Request<NxRestoreBackupRequest>(job, v);
    case 26: return Request<NxTransmitChunkRequest>(job, v);
    case 27: return Request<NxSecureChannelPayload>(job, v);
    default: {
      // A Properties request: its head, then as many elements as it says.
      NxPropertiesHead head;
      // Three reads share one code, so the first refusal skips the rest. The element type and
      // count come straight from the message just read, which lets hostile or odd counts reach
      // NxGetPropertyElements.
      int rc = NxGetPayload(&job, head, v);
      NxPropertySet set;
      if (rc == 0) rc = NxGetPropertyElements(&job, head.elementType, head.count, set);
      if (rc == 0) rc = Request<NxSessionInfoRequest>(job, v);
      return rc;
    }
  }
}

// Runs the one reader that `which` names, from 0 to 57, and answers its code. The values read are
// discarded, since Run judges just the code and the body length left behind. For example, 33 is
// past the 29 value readers and becomes request reader 33 - 29 = 4.
int ReadOne(NxNixoComJob& job, int which, u16 v) {
  if (which >= kValueReaders) return ReadRequest(job, which - kValueReaders, v);
  switch (which) {
    // The count passed must equal the array's length, because the reader fills that many elements.
    case 0: { u32 values[3]; return job.GetData(values, NxU4B_T, 3); }
    case 1: { NxString s[2]; return job.GetData(s, NxSTRING_T, 2); }
    case 2: { MemFile f(0, 8); u32 n = 0; return job.GetDataMf(&f, n, 3); }
    case 3: { MemFile f(0, 8); u32 n = 0; return job.StealDataMf(&f, n); }
    case 4: { NxLockSpec l; return job.GetData(&l); }
    case 5: { NxWatchSpec w; return job.GetData(&w); }
    case 6: { NxDepthMode d = NxFLAT; return job.GetData(d); }
    case 7: { NxParameterSet p; return job.GetData(&p); }
    case 8: { NxClientId c; return job.GetDataCID(&c); }
    case 9: { NxDictVersInfo i; return job.GetDataDictVersInfo(&i); }
    case 10: { NxRef r; return job.GetDataOriginId(r); }
    case 12: {
      // The call sets the pointer and the stream is deleted whatever the code was. Starting from
      // null keeps the delete harmless when a refusal left no stream.
      NxIndexDataStream* stream = nullptr;
      const int rc = job.GetDataStream(stream);
      delete stream;
      return rc;
    }
    case 13: { NxLList list(4, 0, nullptr); return job.GetDataLList(&list, NxU4B_T); }
    case 14: return NxReceiveErrorDetails(&job);
    case 15: { NxObjStateLockList l; return job.GetDataOStat(&l); }
    case 16: { NxObjStateObjectInfo i; return job.GetDataOStat(&i); }
    case 17: { NxEncryptionDesc d; return job.GetEncryptionDesc(&d); }
    case 18: { NxFileInfoExtended i(4); return job.GetDataFI(&i); }
    case 19: { NxSealVerifyDataList l; return job.GetDataLList(&l, NxSTREAM_SEAL_VERIFY); }
    case 20: { NxRecordIdentifierList l; return job.GetDataLList(&l, NxSTREAM_RECORD_ID); }
    case 21: { NxDatabaseEventList l; return job.GetDataDBEvent(&l); }
    case 22: { NxProcessInfoList l; return job.GetDataLList(&l, NxSTREAM_PROCESS_INFO); }
    case 23: { NxProcessInfoList l; return job.GetDataLList(&l, NxSTREAM_PROCESS_INFO1); }
    case 24: {
      // Reads the lock and watch pair that the seeds write with a single PutData call, unlike
      // readers 4 and 5, which take one of them each.
      NxLockSpec l;
      NxWatchSpec w;
      NxLockSpec* lp = &l;
      NxWatchSpec* wp = &w;
      return job.GetData(lp, wp);
    }
    case 25: { NxFileInfoRootBlock i(3); return job.GetDataFI(&i); }
    case 26: {
      // The info is declared before the buffer, so it is still alive when the buffer is destroyed.
      // The buffer must also let go of it before that, on success and on refusal alike.
      NxBufInfo info(nullptr, 8, 4, 0);
      NxPersClassBuffer buffer(nullptr, NxFLAT);
      buffer.Adopt(&info);
      const int rc = job.GetDataBuf(&buffer);
      buffer.Adopt(nullptr);  // the record is this frame's, not a resource's
      return rc;
    }
    case 27: { NxRawBuffer raw(nullptr, 0, NxRAW_COPY); return job.GetRawBuffer(&raw); }
    case 28: {
      // A query chain as the server reads one: queries up to the end mark.
      for (;;) {
        // The loop has no count of its own and ends when GetDataQry answers nonzero. ERR_NX_RANGE
        // stands for the end mark and becomes 0, so the next reader gets its turn; another code is
        // passed on as a refusal. Each query is deleted before its code is looked at, so neither
        // exit leaks one.
        NxGenericQuery* query = nullptr;
        const int rc = job.GetDataQry(nullptr, NxClassId(3, 0), query);
        delete query;
        if (rc != 0) return rc == ERR_NX_RANGE ? 0 : rc;
      }
    }
    default: {
      // In this switch only number 11 arrives here. It probes a read one position ahead and
      // ignores the answer, then takes five raw bytes, whose code is the one that counts.
      u8 b[5];
      u32 at = 0;
      (void)job.Read(job.GetPos() + 1, at);  // any answer: it must stay in the buffer
      return job.GetData(b, 5);
    }
  }
}

int Run(const uint8_t* data, size_t size) {
  // Both leading bytes must exist before either is used. Inputs too short for their own layout are
  // dropped with 0 rather than counted as failures.
  if (size < 2) return 0;
  // One type manager serves all inputs of the process, so it is built once and not for each run.
  static NxTypeMgr typeManager(NxRECENT_TMGR_VERSION);
  NxCommunication comm;
  const int partner = kPartners[data[0] % 8];
  comm.SetPartnersProtocol(partner);
  // The low four bits give 0 to 15 reader bytes. With a count of 3, bytes 2 to 4 name readers and
  // the message starts at byte 5.
  const size_t named = data[1] & 0x0F;
  // Without this check the subtraction for `length` would wrap around to a huge size and the
  // reader bytes would be read past the input.
  if (size < 2 + named) return 0;
  const uint8_t* readers = data + 2;
  const uint8_t* message = readers + named;
  const size_t length = size - 2 - named;
  // Without named readers the turn starts at reader 0, which is how the per-partner seeds are laid
  // out to begin.
  int which = named != 0 ? readers[0] % kReaders : 0;
  auto* job = new NxCommJob(nullptr, 64u);
  job->Data()->SizeSet(static_cast<int>(length));
  // An empty message is possible when the input ends with its reader bytes. The copy is skipped
  // then, so no pointer into an empty buffer is asked for.
  if (length > 0) std::memcpy(job->Data()->GetPtr(0), message, length);
  // The payload takes the job with it when it is destroyed, so the job is not deleted here, and
  // the early returns below need no cleanup. The communication is declared earlier and outlives
  // it.
  NxNixoComJob payload(job, &typeManager, &comm);
  NxEventType type = NxEVENT_ORDINARY;
  // A nonzero answer ends the input, a checksum mismatch included, because the readers rely on the
  // body length that an accepted header has set.
  if (job->ReadHeader(type, &typeManager, NxJOB_HEADER_LENGTH) != 0) return 0;
  // Taken once, before a reader can change the buffer. It counts the header bytes too, so it is a
  // loose upper bound for the body length in the checks below.
  const u32 delivered = static_cast<u32>(job->Data()->SizeGet());
  // A reader may succeed without consuming the body, so the number of turns has to be bounded.
  // With no named readers, 64 steps give all 58 a turn and then go round to the first six.
  for (int step = 0; step < 64; ++step) {
    const u32 before = job->BodyLength();
    const int rc = ReadOne(payload, which, static_cast<u16>(partner));
    // The body never grows while it is read, and a refused value takes
    // nothing (a set, a stream or a list keeps the elements read before).
    if (job->BodyLength() > before) std::abort();
    // Holds readers 0 to 6 and 8 to 11 to the rule that a refusal leaves the body length as it
    // was. Number 7, the parameter set, and those from 12 up, request readers included, are
    // exempt. A new reader that may keep part of its value must not be numbered inside the strict
    // range.
    if (rc != 0 && which != 7 && which < 12 && job->BodyLength() != before) std::abort();
    // Compared just while the buffer still holds bytes; the body may never claim more than was
    // delivered.
    if (job->Data()->SizeGet() > 0 && job->BodyLength() > delivered) std::abort();
    if (rc != 0) break;
    // Named readers run out first, then the order continues from the last one and wraps. With the
    // two reader bytes 5 and 57, step 0 runs 5, step 1 runs 57, and step 2 runs (57 + 1) % 58 = 0.
    which = static_cast<size_t>(step + 1) < named ? readers[step + 1] % kReaders : (which + 1) % kReaders;
  }
  return 0;
}

}  // namespace

// The answer is 0 for every input that comes back; a broken rule ends the process through abort,
// which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }

namespace {

// A message of the client-level payload `payload` (and what `more`
// writes after it) written for a partner of 0x1103, the reader that reads
// it named: a seed.
template <class Payload, class... More>
bool WriteRequestSeed(const char* folder, NxTypeMgr* types, int reader, Payload& payload,
                      More... more) {
  // The body is written first, starting behind the space kept for the header, and the header last,
  // when the body's length is known. The writer owns the job, so each early return releases it.
  NxCommunication comm;
  comm.SetPartnersProtocol(0x1103);
  auto* job = new NxCommJob(nullptr, 64u);
  NxNixoComJob writer(job, types, &comm);
  job->SetPos(NxJOB_HEADER_LENGTH);
  job->SetStage(NxJOB_STAGE_WRITABLE);
  // The service code just tells the seeds apart, for example 0x100E for reader 14. Run takes its
  // reader from the input byte and does not look at this code.
  job->SetService(NxSERVICE_CLIENT_PROCESS, 1, static_cast<u16>(0x1000 + reader));
  if (NxPutPayload(&writer, payload, 0x1103, more...) != 0) return false;
  if (job->WriteHeader(types, 0x1103, 0, NxJOB_HEADER_LENGTH) != 0) return false;
  // These are the leading bytes Run expects: partner index 7, which is 0x1103 in kPartners, a
  // count of one reader byte, and that reader's number. Request reader 4 is written as 29 + 4 =
  // 33.
  nx_fuzz::Bytes input = {7, 1, static_cast<uint8_t>(kValueReaders + reader)};
  const int n = job->Data()->SizeGet();
  input.insert(input.end(), job->Data()->GetPtr(0), job->Data()->GetPtr(0) + n);
  const std::string path = std::string(folder) + "/request-" + std::to_string(reader);
  return nx_fuzz::WriteFile(path, input.data(), input.size());
}

// The last request reader's message, written as one payload: a
// Properties head, its elements and a session announcement.
struct PropertiesSeed {
  // Holds the code that writes the parts, so that several payloads and raw elements can pass
  // through WriteRequestSeed as if they were one.
  std::function<int(NxNixoComJob*)> write;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    // Works for writing alone: it hands the underlying job to the callback and ignores the
    // version, since the callback names 0x1103 itself.
    return write(io.Job());
  }
};

// One seed per client-level payload, its fields set where a default
// would leave a part of it unwritten.
bool WriteRequestSeeds(const char* folder, NxTypeMgr* types) {
  NxDatabaseNames names;
  names.physicalName = NxString("/data/items_db");
  names.dictionaryName = NxString("example_dict");
  NxBlockPayload block;
  block.data = {1, 2, 3};
  NxNamePayload name;
  name.name = NxString("client");
  NxConnectRequest connect;
  connect.version = 0x1103;
  connect.clientName = NxString("seed");
  NxConnectReply connected;
  NxOpenDatabaseRequest open;
  open.databaseName = NxString("items_db");
  open.openMode = 2;
  NxOpenDatabaseReply opened;
  NxDatabaseIdRequest id;
  NxChangeOpenModeRequest mode;
  NxCommitRequest commit;
  NxCommitReply committed;
  NxRegisterTransactionRequest registration;
  NxRegisterTransactionReply registered;
  NxMaintenanceRequest maintenance;
  // Must be the code that reader 14 presets, because the code decides the layout and the reader
  // has to know it before it reads.
  maintenance.code = NxSC_REORG_DATABASE;
  maintenance.databaseName = NxString("items_db");
  maintenance.hasFlags = true;
  maintenance.flags = 1;
  (void)maintenance.params.Append("name", "value", 1);
  NxExternalBackupRequest backup;
  NxTwoTexts texts;
  texts.first = NxString("a");
  texts.second = NxString("b");
  NxShortPayload shortPayload;
  NxClientNameReply clientName;
  NxCopyDatabaseRequest copy;
  NxLockFileInfoReply lockFile;
  NxAdjustThreadsRequest threads;
  NxAuthenticateRequest authenticate;
  authenticate.token = NxBlob("token");
  NxAuthenticateReply authenticated;
  NxPropertiesHead head;
  // Count and type describe the `elements` array below. Reader 28 reads exactly as many elements
  // of that type as the head announces, so the three must be changed together.
  head.count = 2;
  head.elementType = NxU4B_T;
  NxRestoreBackupRequest restore;
  restore.databaseName = NxString("items_db");
  NxTransmitChunkRequest chunk;
  chunk.data = {9, 8};
  NxSecureChannelPayload channel;
  const u32 elements[2] = {5, 6};
  // Writes in the order in which reader 28 reads: head, elements, session. The captures are
  // references to locals, which is sound because the callback runs before this function returns.
  PropertiesSeed whole{[&](NxNixoComJob* job) {
    int rc = NxPutPayload(job, head, 0x1103);
    if (rc == 0) rc = job->PutData(elements, NxU4B_T, 2);
    NxSessionInfoRequest session;
    if (rc == 0) rc = NxPutPayload(job, session, 0x1103);
    return rc;
  }};
  // The chain stops at the first seed that fails. The numbers and extra arguments mirror
  // ReadRequest: `true` for 1, 0xFFFFFFFF for 13 and `false` for 24. The same names object serves
  // 0 and 1, whose forms differ by that argument.
  return WriteRequestSeed(folder, types, 0, names) && WriteRequestSeed(folder, types, 1, names, true) &&
         WriteRequestSeed(folder, types, 2, block) && WriteRequestSeed(folder, types, 3, name) &&
         WriteRequestSeed(folder, types, 4, connect) && WriteRequestSeed(folder, types, 5, connected) &&
         WriteRequestSeed(folder, types, 6, open) && WriteRequestSeed(folder, types, 7, opened) &&
         WriteRequestSeed(folder, types, 8, id) && WriteRequestSeed(folder, types, 9, mode) &&
         WriteRequestSeed(folder, types, 10, commit) && WriteRequestSeed(folder, types, 11, committed) &&
         WriteRequestSeed(folder, types, 12, registration) &&
         WriteRequestSeed(folder, types, 13, registered, 0xFFFFFFFFu) &&
         WriteRequestSeed(folder, types, 14, maintenance) && WriteRequestSeed(folder, types, 15, backup) &&
         WriteRequestSeed(folder, types, 16, texts) && WriteRequestSeed(folder, types, 17, shortPayload) &&
         WriteRequestSeed(folder, types, 18, clientName) && WriteRequestSeed(folder, types, 19, copy) &&
         WriteRequestSeed(folder, types, 20, lockFile) && WriteRequestSeed(folder, types, 21, threads) &&
         WriteRequestSeed(folder, types, 22, authenticate) &&
         WriteRequestSeed(folder, types, 23, authenticated) &&
         WriteRequestSeed(folder, types, 24, head, false) && WriteRequestSeed(folder, types, 25, restore) &&
         WriteRequestSeed(folder, types, 26, chunk) && WriteRequestSeed(folder, types, 27, channel) &&
         WriteRequestSeed(folder, types, 28, whole);
}

}  // namespace

// Seeds written by the system's own writer: one message per partner with
// every value and composite kind in reader order, and one message per
// client-level payload.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  NxTypeMgr typeManager(NxRECENT_TMGR_VERSION);
  // A failure here ends the work at once with -1; files written before it stay in the folder.
  if (!WriteRequestSeeds(folder, &typeManager)) return -1;
  for (int p = 0; p < 8; ++p) {
    NxCommunication comm;
    comm.SetPartnersProtocol(kPartners[p]);
    auto* job = new NxCommJob(nullptr, 64u);
    NxNixoComJob payload(job, &typeManager, &comm);
    job->SetPos(NxJOB_HEADER_LENGTH);
    job->SetStage(NxJOB_STAGE_WRITABLE);
    // Partners at odd indexes get a checksum and those at even ones do not, so the seeds cover
    // both header variants.
    job->SetChecksum(p % 2);
    const u32 numbers[3] = {1, 2, 3};
    const NxString texts[2] = {NxString("ab"), NxString("")};
    MemFile block(0, 8);
    block.Put(reinterpret_cast<const u8*>("block"), 0, 5);
    const NxLockSpec lock(0x10, NxDEEP, NxLK_PERS);
    const NxWatchSpec watch(0x5, NxSHALLOW);
    NxParameterSet params;
    params.Append("name", "value", 1);
    const NxClientId id(7, 0x100000002ull);
    const NxDictVersInfo info;
    // From here each write runs only while the code is still 0, so the first error is kept and
    // decides the result at the end of the pass.
    int rc = payload.PutData(numbers, NxU4B_T, 3);
    if (rc == 0) rc = payload.PutData(texts, NxSTRING_T, 2);
    // Two blocks are written because two readers take one each: number 2 through GetDataMf and
    // number 3 through StealDataMf.
    if (rc == 0) rc = payload.PutDataMf(&block, 5, 0);
    if (rc == 0) rc = payload.PutDataMf(&block, 3, 1);
    if (rc == 0) rc = payload.PutData(&lock);
    if (rc == 0) rc = payload.PutData(&watch);
    if (rc == 0) rc = payload.PutData(NxDEEP);
    if (rc == 0) rc = payload.PutData(&params);
    if (rc == 0) rc = payload.PutDataCID(&id);
    if (rc == 0) rc = payload.PutDataDictVersInfo(&info);
    if (rc == 0) rc = payload.PutDataOriginId(watch.originid);
    NxMultipleIndexDataStream stream(1);
    stream.Append("key", 3);
    stream.Append("second", 6);
    if (rc == 0) rc = payload.PutDataStream(&stream);
    NxLList list(4, 0, nullptr);
    list.Insert(0, &numbers[0]);
    list.Insert(1, &numbers[1]);
    if (rc == 0) rc = payload.PutDataLList(&list, NxU4B_T);
    // One error detail: code, originator, two texts.
    const u32 one = 1;
    const i32 code = -2503;
    const NxRef originator;
    // The detail is put field by field, with the number of details in front, to give
    // NxReceiveErrorDetails the form it reads.
    if (rc == 0) rc = payload.PutData(&one, NxU4B_T, 1);
    if (rc == 0) rc = payload.PutData(&code, NxINT_T, 1);
    if (rc == 0) rc = payload.PutData(&originator, NxREF_T, 1);
    if (rc == 0) rc = payload.PutData(texts, NxSTRING_T, 2);
    NxObjStateLockList locks;
    locks.Append(new NxObjStateLockEntry(id, texts[0], 0x10, 1, 2, texts[1], NxDEEP, 3));
    if (rc == 0) rc = payload.PutDataOStat(&locks);
    NxObjStateObjectInfo objectInfo;
    objectInfo.subObjects.Append(new NxRef());
    // The object info is written for partners from 0x34 up. In kPartners that leaves out 0, 9 and
    // 0x32, and the first to get it is 0x35.
    if (rc == 0 && kPartners[p] >= 0x34) rc = payload.PutDataOStat(&objectInfo);
    NxEncryptionDesc desc(texts[0], texts[1], "key", 3, &params);
    // Linking a second, default-built descriptor makes the seed carry a chain and not just a
    // single element.
    desc.next = new NxEncryptionDesc();
    if (rc == 0) rc = payload.PutEncryptionDesc(&desc);
    // The constructor argument is the one that reader 18 uses, as the 3 of the root block below is
    // that of reader 25. Keep both sides equal.
    NxFileInfoExtended fileInfo(4);
    fileInfo.records = 5;
    if (rc == 0) rc = payload.PutDataFI(&fileInfo);
    NxSealVerifyDataList seals;
    NxSealVerifyData seal;
    seal.flags = 3;
    seals.Insert(0, &seal);
    if (rc == 0) rc = payload.PutDataLList(&seals, NxSTREAM_SEAL_VERIFY);
    NxRecordIdentifierList records;
    NxRecordIdentifier record;
    record.block = 9;
    records.Insert(0, &record);
    if (rc == 0) rc = payload.PutDataLList(&records, NxSTREAM_RECORD_ID);
    const NxDatabaseEvent event(1, 2, -3, texts[0], NxDateTime(2026, 1, 2, 3, 4, 5));
    if (rc == 0) rc = payload.PutDataDBEvent(&event);
    NxProcessInfoList processes;
    auto* process = new NxProcessInfoItem();
    process->pid = 77;
    process->hostName = texts[0];
    processes.Append(process);
    // The same list goes out twice, once in each stream form, for readers 22 and 23.
    if (rc == 0) rc = payload.PutDataLList(&processes, NxSTREAM_PROCESS_INFO);
    if (rc == 0) rc = payload.PutDataLList(&processes, NxSTREAM_PROCESS_INFO1);
    if (rc == 0) rc = payload.PutData(&lock, &watch);
    NxFileInfoRootBlock rootBlock(3);
    rootBlock.dictionaryName = texts[0];
    if (rc == 0) rc = payload.PutDataFI(&rootBlock);
    NxBufInfo recordInfo(nullptr, 8, 4, 6);
    // The length is the sum of the last two constructor arguments, 4 + 6 = 10, and has to follow
    // them if they change.
    recordInfo.SetDataLen(4 + 6);
    NxPersClassBuffer buffer(nullptr, NxFLAT);
    buffer.Adopt(&recordInfo);
    if (rc == 0) rc = payload.PutDataBuf(&buffer);
    // Runs even when a write failed, because the buffer must not keep the address of a record info
    // that lives in this frame.
    buffer.Adopt(nullptr);
    char rawBytes[] = {'r', 'a', 'w'};
    const NxRawBuffer raw(rawBytes, 3, NxRAW_COPY);
    if (rc == 0) rc = payload.PutRawBuffer(&raw);
    NxQuery query(NxINFIX, 31);
    NxQuery chained(NxPREFIX, 32);
    if (rc == 0) rc = query.SetConstant(1);
    if (rc == 0) rc = chained.SetConstant(0);
    if (rc == 0) rc = payload.PutDataQry(&query);
    if (rc == 0) rc = payload.PutDataQry(&chained);
    // A zero where the next query would begin is the end mark that lets the query loop of reader
    // 28 stop.
    const u32 end = 0;
    if (rc == 0) rc = payload.PutData(&end, NxU4B_T, 1);
    if (rc == 0) rc = payload.PutData("tail!", 5);
    // Written after the whole body, as in WriteRequestSeed, and skipped when a part failed, so no
    // seed file is made from a partial message.
    if (rc == 0) rc = job->WriteHeader(&typeManager, kPartners[p], 0, NxJOB_HEADER_LENGTH);
    if (rc != 0) return -1;
    // The second byte is 0, so no reader is named and Run starts at reader 0 and goes up in order.
    nx_fuzz::Bytes input = {static_cast<uint8_t>(p), 0};
    const int n = job->Data()->SizeGet();
    input.insert(input.end(), job->Data()->GetPtr(0), job->Data()->GetPtr(0) + n);
    const std::string path = std::string(folder) + "/partner-" + std::to_string(p);
    if (!nx_fuzz::WriteFile(path, input.data(), input.size())) return -1;
  }
  return 0;
}
