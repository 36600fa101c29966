// A database handle whose local administration opens and closes real
// files, with the storage transactions of a database: the fixture of the
// tests of opening, closing, versions and references.
#ifndef NX_NXCORE_TEST_STORAGE_ADMIN_OPEN_FIXTURE_H_
#define NX_NXCORE_TEST_STORAGE_ADMIN_OPEN_FIXTURE_H_

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "inc/internal/nxbks.h"
#include "inc/internal/nxblk.h"
#include "inc/internal/nxziro.h"
#include "inc/nxencdesc.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/storage/listed_dict.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "nxcore/test/storage/test_ciphers.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace nxtest {

// The administration of the tests: a reorganisation's new file goes to a
// directory of the test (when one is given), and making its root block can
// be made to fail.
class OpenAdmin : public NxLocalAdmin {
 public:
  OpenAdmin(NxBase* base, std::string reorgDirectory)
      : NxLocalAdmin(base, NxOPEN_RW), reorgDirectory_(std::move(reorgDirectory)) {}
  using NxLocalAdmin::GetDatabasePath;
  // An empty directory leaves the choice to the administration.
  NxString GetDatabasePath() override {
    return reorgDirectory_.empty() ? NxLocalAdmin::GetDatabasePath()
                                   : NxString(reorgDirectory_.c_str());
  }
  NxRootBlock* MakeReorgRootBlock() override {
    return noReorgRootBlock ? nullptr : NxLocalAdmin::MakeReorgRootBlock();
  }
  NxEncryption* MakeEncryption(const NxEncryptionDesc& description, int& rc) override {
    if (!(description.module == NxString(kKeyedCipherModule))) {
      return NxLocalAdmin::MakeEncryption(description, rc);
    }
    rc = 0;
    return new KeyedCipher();
  }
  bool noReorgRootBlock = false;

 private:
  std::string reorgDirectory_;
};

// Records of the tests in a block file: a marker and a value.
constexpr u32 kRecordMagic = 0x4B565458;

// Writes a marked record of `value` into `file` in the storage transaction
// of `resource`; its id goes to `id`.
inline int NewMarkedRecord(ZIRO* file, NxTransactionResource& resource, u32 value, u32& id) {
  const u32 header = BlkRecHdSize(file->GetHandle());
  MemFile record;
  record.SizeSet(static_cast<int>(header + 8));
  std::memcpy(record.GetPtr(static_cast<int>(header)), &kRecordMagic, 4);
  std::memcpy(record.GetPtr(static_cast<int>(header + 4)), &value, 4);
  file->BeginSync();
  const int rc = file->New(&resource, id, header + 8, &record);
  file->EndSync();
  return rc;
}

// The value of a marked record; 0 when it is not there.
inline u32 MarkedValue(ZIRO* file, u32 id) {
  if (file == nullptr || id == 0) return 0;
  const u32 header = BlkRecHdSize(file->GetHandle());
  MemFile record;
  u32 length = 0;
  file->BeginSync();
  const int rc = file->Read(nullptr, id, length, &record, nullptr);
  file->EndSync();
  if (rc < 0 || length < header + 8) return 0;
  u32 magic = 0, value = 0;
  std::memcpy(&magic, record.GetPtr(static_cast<int>(header)), 4);
  std::memcpy(&value, record.GetPtr(static_cast<int>(header + 4)), 4);
  return magic == kRecordMagic ? value : 0;
}

// One database handle with its storage transactions and administration.
struct Handle {
  Handle(const std::string& physical, const std::string& dataFile, const std::string& directory,
         u16 dictionary, const std::string& indexFile = "")
      : db(physical, "opendb"), resource(&db) {
    manager.RecoveryFileNameEx(dataFile.c_str(), 1, 1,
                               indexFile.empty() ? nullptr : indexFile.c_str());
    db.manager = &manager;
    db.resource = &resource;
    db.dictionary = dictionary;
    admin = std::make_unique<OpenAdmin>(&db, directory);
    db.SetAdmin(admin.get());
  }
  ~Handle() {
    admin.reset();
    db.SetAdmin(nullptr);
    db.resource = nullptr;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  NxBaseLocation Location() {
    NxBaseLocation location(&db);
    if (oneFile) location.ExpBaseIsAFile();
    return location;
  }
  int Open(ListedDict* dict, u16 create) { return admin->Open(dict, create, Location()); }
  // Creates the database and starts its recovery file, as database
  // creation does.
  int Create(ListedDict* dict) {
    int rc = Open(dict, 1);
    if (rc < 0) return rc;
    if (!db.IsDictionary()) {
      NxReplicatorSwitch* sw = admin->GetReplicatorSwitch();
      rc = sw->nrp_SetDBDictionary(NxString("dict"), NxString("dict"), *sw->GetCreationTime());
      if (rc >= 0) rc = sw->nrp_FlushRootBlock();
      if (rc < 0) return rc;
    }
    rc = manager.EnableRecovery(64, 0, "", 0, 0, 0, admin->GetRootBlock()->version);
    return rc < 0 ? rc : manager.ConsistencyPoint(1);
  }
  // An internal record stored through the switch in one committed
  // storage transaction.
  int StoreRecord(u16 kind, const std::string& bytes) {
    return StoreRecord(kind, reinterpret_cast<const u8*>(bytes.data()), bytes.size());
  }
  int StoreRecord(u16 kind, const u8* bytes, size_t length) {
    const u32 header = admin->GetInternalRecordPayloadOffset();
    MemFile record(0, 256);
    record.SizeSet(static_cast<int>(header + length));
    if (length > 0) std::memcpy(record.GetPtr(static_cast<int>(header)), bytes, length);
    int rc = manager.Begin(&resource, 0, 1);
    if (rc < 0) return rc;
    rc = admin->GetReplicatorSwitch()->nrp_StoreInternalRecord(
        &record, static_cast<u32>(header + length), kind);
    if (rc < 0) {
      (void)manager.Abort(&resource, 1, 1);  // the store's error is the answer
      return rc;
    }
    return manager.Commit(&resource, 0, 1);
  }
  std::string Record(u16 kind) {
    MemFile record(0, 256);
    if (admin->LoadInternalRecord(&record, kind) < 0) return "<error>";
    const u32 header = admin->GetInternalRecordPayloadOffset();
    if (static_cast<u32>(record.SizeGet()) <= header) return "";
    const char* at = reinterpret_cast<const char*>(record.GetPtr(static_cast<int>(header)));
    return std::string(at, static_cast<size_t>(record.SizeGet()) - header);
  }

  bool oneFile = false;
  FakeDb db;
  nxtest::FakeResource resource;
  FileTransactionManager manager;
  std::unique_ptr<OpenAdmin> admin;
};

// Real files under the fault-injecting file table, installed for the
// test; a dictionary of two classes, one with an index.
class OpenDbTest : public ::testing::Test {
 protected:
  OpenDbTest() : physical_(dir_.File("db")) {
    bksSetFileTable(&fault_);
    config_.Set("", "checkIndexServicesAvailability", "0");
    dict_.Add(120, "Plain");
    NxMetaPersClass* person = dict_.Add(130, "Person");
    ListedDict::Index(person, "byName", "DOZ-Index-Service", true);
  }
  ~OpenDbTest() override { bksSetFileTable(nullptr); }

  std::unique_ptr<Handle> NewHandle(u16 dictionary = 0) {
    const std::string dataFile =
        oneFile_ ? physical_ : physical_ + (dictionary != 0 ? "/_objects.dat" : "/objects.dat");
    auto handle = std::make_unique<Handle>(physical_, dataFile, dir_.File("reorg"), dictionary);
    handle->oneFile = oneFile_;
    return handle;
  }
  // A database made and closed again.
  void MakeDatabase() {
    std::unique_ptr<Handle> h = NewHandle();
    ASSERT_EQ(h->Create(&dict_), 0);
    ASSERT_EQ(h->admin->Close(), 0);
  }

  NxTempDir dir_;
  ConfigScope config_;
  NxFaultFileTable fault_;
  std::string physical_;
  ListedDict dict_;
  bool oneFile_ = false;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_ADMIN_OPEN_FIXTURE_H_
