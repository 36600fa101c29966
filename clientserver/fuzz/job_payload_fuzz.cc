// Fuzz target: a received job read from arbitrary bytes. The first byte
// picks the partner's protocol version, the second the first reader; the
// rest is the message as the transport delivered it. The header is read,
// then the payload readers take turns until one refuses. Every step
// answers a code; none may crash, read past the body or allocate what a
// length word announces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clientserver/comm_job.h"
#include "clientserver/communication.h"
#include "clientserver/nixo_com_job.h"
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

const int kPartners[] = {0, 9, 0x32, 0x35, 0x604, 0x10FF, 0x1100, 0x1103};
constexpr int kReaders = 29;

int ReadOne(NxNixoComJob& job, int which) {
  switch (which) {
    case 0: { u32 v[3]; return job.GetData(v, NxU4B_T, 3); }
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
      NxLockSpec l;
      NxWatchSpec w;
      NxLockSpec* lp = &l;
      NxWatchSpec* wp = &w;
      return job.GetData(lp, wp);
    }
    case 25: { NxFileInfoRootBlock i(3); return job.GetDataFI(&i); }
    case 26: {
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
        NxGenericQuery* query = nullptr;
        const int rc = job.GetDataQry(nullptr, NxClassId(3, 0), query);
        delete query;
        if (rc != 0) return rc == ERR_NX_RANGE ? 0 : rc;
      }
    }
    default: {
      u8 b[5];
      u32 at = 0;
      (void)job.Read(job.GetPos() + 1, at);  // any answer: it must stay in the buffer
      return job.GetData(b, 5);
    }
  }
}

int Run(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static NxTypeMgr typeManager(NxRECENT_TMGR_VERSION);
  NxCommunication comm;
  comm.SetPartnersProtocol(kPartners[data[0] % 8]);
  int which = data[1] % kReaders;
  auto* job = new NxCommJob(nullptr, 64u);
  job->Data()->SizeSet(static_cast<int>(size - 2));
  if (size > 2) std::memcpy(job->Data()->GetPtr(0), data + 2, size - 2);
  NxNixoComJob payload(job, &typeManager, &comm);
  NxEventType type = NxEVENT_ORDINARY;
  if (job->ReadHeader(type, &typeManager, NxJOB_HEADER_LENGTH) != 0) return 0;
  const u32 delivered = static_cast<u32>(job->Data()->SizeGet());
  for (int step = 0; step < 64; ++step) {
    const u32 before = job->BodyLength();
    const int rc = ReadOne(payload, which);
    // The body never grows while it is read, and a refused value takes
    // nothing (a set, a stream or a list keeps the elements read before).
    if (job->BodyLength() > before) std::abort();
    if (rc != 0 && which != 7 && which < 12 && job->BodyLength() != before) std::abort();
    if (job->Data()->SizeGet() > 0 && job->BodyLength() > delivered) std::abort();
    if (rc != 0) break;
    which = (which + 1) % kReaders;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }

// Seeds written by the system's own writer: one message per reader kind.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  NxTypeMgr typeManager(NxRECENT_TMGR_VERSION);
  for (int p = 0; p < 8; ++p) {
    NxCommunication comm;
    comm.SetPartnersProtocol(kPartners[p]);
    auto* job = new NxCommJob(nullptr, 64u);
    NxNixoComJob payload(job, &typeManager, &comm);
    job->SetPos(NxJOB_HEADER_LENGTH);
    job->SetStage(NxJOB_STAGE_WRITABLE);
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
    int rc = payload.PutData(numbers, NxU4B_T, 3);
    if (rc == 0) rc = payload.PutData(texts, NxSTRING_T, 2);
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
    if (rc == 0) rc = payload.PutData(&one, NxU4B_T, 1);
    if (rc == 0) rc = payload.PutData(&code, NxINT_T, 1);
    if (rc == 0) rc = payload.PutData(&originator, NxREF_T, 1);
    if (rc == 0) rc = payload.PutData(texts, NxSTRING_T, 2);
    NxObjStateLockList locks;
    locks.Append(new NxObjStateLockEntry(id, texts[0], 0x10, 1, 2, texts[1], NxDEEP, 3));
    if (rc == 0) rc = payload.PutDataOStat(&locks);
    NxObjStateObjectInfo objectInfo;
    objectInfo.subObjects.Append(new NxRef());
    if (rc == 0 && kPartners[p] >= 0x34) rc = payload.PutDataOStat(&objectInfo);
    NxEncryptionDesc desc(texts[0], texts[1], "key", 3, &params);
    desc.next = new NxEncryptionDesc();
    if (rc == 0) rc = payload.PutEncryptionDesc(&desc);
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
    if (rc == 0) rc = payload.PutDataLList(&processes, NxSTREAM_PROCESS_INFO);
    if (rc == 0) rc = payload.PutDataLList(&processes, NxSTREAM_PROCESS_INFO1);
    if (rc == 0) rc = payload.PutData(&lock, &watch);
    NxFileInfoRootBlock rootBlock(3);
    rootBlock.dictionaryName = texts[0];
    if (rc == 0) rc = payload.PutDataFI(&rootBlock);
    NxBufInfo recordInfo(nullptr, 8, 4, 6);
    recordInfo.SetDataLen(4 + 6);
    NxPersClassBuffer buffer(nullptr, NxFLAT);
    buffer.Adopt(&recordInfo);
    if (rc == 0) rc = payload.PutDataBuf(&buffer);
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
    const u32 end = 0;
    if (rc == 0) rc = payload.PutData(&end, NxU4B_T, 1);
    if (rc == 0) rc = payload.PutData("tail!", 5);
    if (rc == 0) rc = job->WriteHeader(&typeManager, kPartners[p], 0, NxJOB_HEADER_LENGTH);
    if (rc != 0) return -1;
    nx_fuzz::Bytes input = {static_cast<uint8_t>(p), 0};
    const int n = job->Data()->SizeGet();
    input.insert(input.end(), job->Data()->GetPtr(0), job->Data()->GetPtr(0) + n);
    const std::string path = std::string(folder) + "/partner-" + std::to_string(p);
    if (!nx_fuzz::WriteFile(path, input.data(), input.size())) return -1;
  }
  return 0;
}
