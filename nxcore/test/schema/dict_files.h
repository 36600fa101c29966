// A class dictionary on real files whose administration keeps object
// records in memory and serves its indexes from the stub index service:
// the files, the root block, the internal records (the stub, versions and
// logs) and the storage transactions are real.
#ifndef NX_NXCORE_TEST_SCHEMA_DICT_FILES_H_
#define NX_NXCORE_TEST_SCHEMA_DICT_FILES_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxrecordheader.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/test/objlayout/fake_buffers.h"

namespace nxtest {

// Object records by object id, shared by every open of one test.
struct DescRecordStore {
  std::map<u32, std::vector<u8>> records;
  u32 nextLocation = 1000;
  int stores = 0;
  int reads = 0;
  // A store fails from this count on (0: never).
  int failAtStore = 0;
  int failResult = ERR_NX_DISK_FULL;
};

class DescRecordAdmin : public NxLocalAdmin {
 public:
  DescRecordAdmin(NxBase* base, u16 count, DescRecordStore* store)
      : NxLocalAdmin(base, count), store_(store) {}
  int GetIndexService(const NxString&, NxIndexService*& service) override {
    service = &Stub();
    return 0;
  }
  int OpenIndexSession(const NxString&, NxIndexService*& service, u16) override {
    service = &Stub();
    return 0;
  }
  int CloseIndexSession(const NxString&) override { return 0; }
  int IsIndexSessionOpen(const NxString&) override { return 1; }
  int Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec*, const NxWatchSpec*,
            NxBucket*) override {
    ++store_->stores;
    if (store_->failAtStore != 0 && store_->stores >= store_->failAtStore) {
      return store_->failResult;
    }
    MemFile* data = buffer->GetBIData();
    if (data == nullptr) return ERR_NX_INTERNAL_ERROR;
    // The record starts after the buffer's prefix, as the data file keeps
    // it; the reader puts it back there.
    NxBufInfo* info = buffer->GetBufInfo();
    const u8* at = static_cast<const u8*>(data->GetPtr(info->GetPrefixSize()));
    store_->records[ref.oid.L].assign(at, at + info->GetDataLen());
    if (ref.oid.B == 0) ref.oid.B = ++store_->nextLocation;
    return 0;
  }
  int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec*, const NxWatchSpec*,
          unsigned short, unsigned short, NxPCBufCollection*, short, NxRef*, int*,
          const NxLockSpec*, const NxWatchSpec*, unsigned, NxBucket*) override {
    ++store_->reads;
    auto found = store_->records.find(ref.oid.L);
    if (found == store_->records.end()) return ERR_NX_ALREADY_DELETED;
    FillRecordBuffer(buffer, ref.oid, found->second);
    // The record's length counts the buffer's prefix.
    buffer->SetDataLen(static_cast<unsigned>(found->second.size()) +
                       buffer->GetBufInfo()->GetPrefixSize());
    return 0;
  }
  int Delete(NxRef& ref, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, unsigned short,
             NxBucket*) override {
    store_->records.erase(ref.oid.L);
    return 0;
  }

 private:
  // Transaction resources may keep the service past the administration.
  static NxStubIndexService& Stub() {
    static NxStubIndexService stub(1);
    return stub;
  }
  DescRecordStore* store_;
};

// A dictionary whose administration is a DescRecordAdmin.
class FilesDict : public NxClassDict {
 public:
  explicit FilesDict(DescRecordStore* store) : store_(store) {}
  ~FilesDict() override {
    if (GetState() == NxOPENED) (void)Close();
  }

 protected:
  NxAdmin* MakeLocalAdmin(u16 count) override { return new DescRecordAdmin(this, count, store_); }

 private:
  DescRecordStore* store_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_DICT_FILES_H_
