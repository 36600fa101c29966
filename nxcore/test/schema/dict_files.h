// A class dictionary on real files whose administration keeps object
// records in memory and serves its indexes from the stub index service:
// the files, the root block, the internal records (the stub, versions and
// logs) and the storage transactions are real.
#ifndef NX_NXCORE_TEST_SCHEMA_DICT_FILES_H_
#define NX_NXCORE_TEST_SCHEMA_DICT_FILES_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/test/kernel/kernel_test_util.h"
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
  // The stub keeps no extents: the records are what the database holds.
  int IsStored(NxTransactionResource*, const NxRef& ref) override {
    return store_->records.count(ref.oid.L) != 0 ? 1 : 0;
  }
  int CloseIndexSession(const NxString&) override { return 0; }
  int IsIndexSessionOpen(const NxString&) override { return 1; }
  using NxLocalAdmin::Store;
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

// A dictionary whose administration is `Admin`: a DescRecordAdmin, or a
// test's own kind of one.
template <class Admin>
class AdminFilesDict : public NxClassDict {
 public:
  explicit AdminFilesDict(DescRecordStore* store) : store_(store) {}
  ~AdminFilesDict() override {
    if (GetState() == NxOPENED) (void)Close();
  }

 protected:
  NxAdmin* MakeLocalAdmin(u16 count) override { return new Admin(this, count, store_); }

 private:
  DescRecordStore* store_;
};
using FilesDict = AdminFilesDict<DescRecordAdmin>;

// A started kernel whose databases go to a temporary directory, and a
// FilesDict named "dict" connected to it; `config` adds configuration
// lines.
class DictFilesFixture : public ::testing::Test {
 protected:
  explicit DictFilesFixture(const std::string& config = "")
      : kernel_(ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + config)) {}
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    dict_ = std::make_unique<FilesDict>(&store_);
    ASSERT_EQ(dict_->Connect("LOCAL"), 0);
  }
  void TearDown() override { dict_.reset(); }

  int Reopen() {
    return dict_->Open(NxString("dict"), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0);
  }
  int Create() { return dict_->Create(NxString("dict"), NxOPEN_EXCLUSIVE, 0, nullptr); }
  // A new class description of that name, not yet in any dictionary.
  static NxMetaPersClass* NewClass(const char* name) {
    auto* cls = new NxMetaPersClass();
    cls->SetTypeName(NxString(name));
    cls->SetClassAttr(NxCREATEABLE);
    return cls;
  }

  TempDir dir_;
  StartedKernel kernel_;
  DescRecordStore store_;
  std::unique_ptr<FilesDict> dict_;
};

// Gives a new class description the index `index` on its member `member`.
inline void AddIndexOn(NxMetaPersClass* cls, const char* member, const char* index) {
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString(member);
  auto* definition = new NxIdxDesc();
  definition->linkname = cls->GetTypeName();
  definition->indexname = NxString(index);
  definition->AppendIdxEntry(entry);
  auto* desc = new NxIndexDesc();
  desc->indexname = NxString(index);
  desc->desc = definition;
  cls->AppendIdxDesc(desc);
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_DICT_FILES_H_
