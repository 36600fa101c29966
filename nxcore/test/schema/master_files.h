// A master dictionary on real files with real sub-dictionaries: the root
// makes every sub-dictionary as a dictionary whose description records
// live in memory, one record store per logical name, so that a
// sub-dictionary reopened by the master finds what was stored in it.
#ifndef NX_NXCORE_TEST_SCHEMA_MASTER_FILES_H_
#define NX_NXCORE_TEST_SCHEMA_MASTER_FILES_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/dict_files.h"

namespace nxtest {

// The description records of every dictionary of a test, by logical name.
class RecordStores {
 public:
  DescRecordStore* Of(const NxString& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return &stores_[name.StrGet() != nullptr ? name.StrGet() : ""];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, DescRecordStore> stores_;
};

inline RecordStores*& CurrentStores() {
  static RecordStores* stores = nullptr;
  return stores;
}

// A dictionary whose records go to the store of its logical name.
class StoredDict : public NxClassDict {
 public:
  ~StoredDict() override {
    if (GetState() == NxOPENED) (void)Close();
  }

 protected:
  NxAdmin* MakeLocalAdmin(u16 count) override {
    return new DescRecordAdmin(this, count, CurrentStores()->Of(GetLogicalName()));
  }
};

inline NxClassDict* MakeStoredDict() { return new StoredDict(); }

// Index version, layout version, revision of a base.
inline std::vector<u16> VersionsOf(NxBase* base) {
  u16 a = 0, b = 0, c = 0;
  EXPECT_EQ(base->GetAdmin()->GetVersions(a, b, c), 0);
  return {a, b, c};
}

// A started kernel with its databases in a temporary directory, the root
// making StoredDicts, and a master dictionary "master" connected to it.
class MasterFilesFixture : public ::testing::Test {
 protected:
  explicit MasterFilesFixture(const std::string& config = "")
      : kernel_(ModuleConfig("databaseDirectory=" + dir_.path() + "\n" + config)) {
    CurrentStores() = &stores_;
    NxBaseMaker maker;
    maker.makeDictionary = &MakeStoredDict;
    previous_ = NxSetBaseMaker(maker);
  }
  ~MasterFilesFixture() override {
    master_.reset();
    (void)NxSetBaseMaker(previous_);
    CurrentStores() = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    master_ = std::make_unique<NxMasterDict>();
    ASSERT_EQ(master_->Connect("LOCAL"), 0);
  }

  // A persistent class with 4-byte members of those names and, when
  // asked, an index on the first one.
  static NxMetaPersClass* Class(const char* name, std::vector<const char*> members = {"a"},
                                const char* index = nullptr) {
    auto* cls = new NxMetaPersClass();
    cls->SetTypeName(NxString(name));
    cls->SetClassAttr(NxCREATEABLE);
    for (const char* m : members) {
      auto* member = new NxTypeMember();
      member->SetMemberName(NxString(m));
      member->SetTypeId(static_cast<u8>(Nx4B_T));
      member->SetStorageClass(NxDEFAULT);
      cls->AppendMember(member);
    }
    if (index != nullptr) AddIndexOn(cls, members.front(), index);
    return cls;
  }

  // Opens the dictionary alone (the master closed meanwhile), runs the
  // change inside one modification and closes it again.
  int ModifySub(const char* name, const std::function<int(NxClassDict&)>& change,
                bool create = false, NxMasterDict* parent = nullptr) {
    StoredDict dict;
    int rc = dict.Connect("LOCAL");
    if (rc >= 0) {
      rc = create ? dict.Create(NxString(name), NxOPEN_EXCLUSIVE, 0, nullptr)
                  : dict.Open(NxString(name), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0);
    }
    if (rc < 0) return rc;
    if (parent != nullptr) dict.SetParentDict(parent);
    rc = dict.BeginModify();
    if (rc >= 0) rc = change(dict);
    if (rc >= 0) {
      rc = dict.EndModify();
    } else {
      (void)dict.AbortModify();  // the change's error is the answer
    }
    dict.SetParentDict(nullptr);
    const int closed = dict.Close();
    return rc < 0 ? rc : closed;
  }
  // Adds a class the dictionary may hold already; a copy that the stored
  // version replaces is the caller's to delete.
  static int ReAdd(NxClassDict& dict, NxMetaPersClass* cls) {
    u16 changes = 0;
    const int rc = dict.AddDesc(cls, changes, 0, nullptr);
    if (rc == WRN_NX_SAME_DESCS_OLD_VERSION) delete cls;
    return rc;
  }
  // Deletes every version of the class, loaded first.
  static int DeleteClass(NxClassDict& dict, const char* name) {
    int rc = 0;
    for (unsigned int i = 0; rc >= 0; ++i) {
      NxMetaTypeHandle* handle = nullptr;
      if (dict.Get(handle, i, 0) != 0) break;
      for (; rc >= 0 && handle != nullptr; handle = handle->GetOlderVersion()) {
        int error = 0;
        if (handle->GetClassPtr(error, 3) == nullptr) rc = error < 0 ? error : ERR_NX_NO_CLASSDESC;
      }
    }
    if (rc < 0) {
      ADD_FAILURE() << "loading " << name << ": " << rc;
      return rc;
    }
    rc = dict.DeleteDesc(NxString(name));
    if (rc < 0) ADD_FAILURE() << "deleting " << name << ": " << rc;
    return rc;
  }
  // A new sub-dictionary holding the classes.
  int MakeSub(const char* name, const std::vector<NxMetaPersClass*>& classes,
              NxMasterDict* parent = nullptr) {
    return ModifySub(
        name,
        [&](NxClassDict& dict) {
          for (NxMetaPersClass* cls : classes) {
            u16 changes = 0;
            const int rc = dict.AddDesc(cls, changes, 0, nullptr);
            if (rc < 0) return rc;
          }
          return 0;
        },
        true, parent);
  }

  int CreateMaster(const char* imported = nullptr) {
    NxParameterSet params;
    if (imported != nullptr) (void)params.Append("Import", imported, 1);  // never refused
    return master_->Create(NxString("master"), NxOPEN_EXCLUSIVE, 0, &params);
  }
  int OpenMaster(u16 mode = NxOPEN_RW) {
    return master_->Open(NxString("master"), mode, static_cast<NxClassDict*>(nullptr), 0);
  }
  int ReopenMaster(u16 mode = NxOPEN_RW) {
    if (master_->GetState() == NxOPENED) {
      EXPECT_EQ(master_->Close(), 0);
    }
    return OpenMaster(mode);
  }

  // One mapping entry, as plain values.
  struct Mapped {
    short dictId;
    u16 local;
    u16 unique;
    std::string name;
    bool operator==(const Mapped& o) const {
      return dictId == o.dictId && local == o.local && unique == o.unique && name == o.name;
    }
  };
  std::vector<Mapped> Mapping() {
    std::vector<Mapped> out;
    NxClassMappingEntry* e = nullptr;
    for (unsigned int i = 0; master_->GetClassMapping()->GetEntryByOffset(i, e) == 0; ++i) {
      out.push_back({e->dictId, e->schemaClassId.classNumber, e->uniqueClassId.classNumber,
                     e->typeName.StrGet() != nullptr ? e->typeName.StrGet() : ""});
    }
    return out;
  }
  // The mapping entry of a user class by name; dictId -1 when absent.
  Mapped UserEntry(const char* name) {
    for (const Mapped& m : Mapping()) {
      if (m.name == name && NxClassDict::IsUserClassId(m.local) != 0) return m;
    }
    return {-1, 0, 0, name};
  }
  short DirectoryId(const char* name) {
    short id = -1;
    (void)master_->GetBaseDirectory()->Search(NxString(), NxString(name), id);  // -1: absent
    return id;
  }
  // The master's stored revisions: (revision, changes), and the number
  // of update-log entries.
  struct Logs {
    std::vector<std::pair<u16, u16>> revisions;
    std::vector<std::pair<u16, u16>> updates;  // (revision, class number)
    bool operator==(const Logs& o) const {
      return revisions == o.revisions && updates == o.updates;
    }
  };
  Logs LogsOf(NxBase* base) {
    NxRevisionLogs revisions;
    NxUpdateLogs updates;
    EXPECT_EQ(base->GetAdmin()->GetRevision(0, revisions, updates), 0);
    Logs logs;
    for (u32 i = 0; i < revisions.GetNum(); ++i) {
      logs.revisions.emplace_back(revisions.Element(i)->revision, revisions.Element(i)->changes);
    }
    for (u32 i = 0; i < updates.GetNum(); ++i) {
      logs.updates.emplace_back(updates.Element(i)->revision, updates.Element(i)->classid);
    }
    return logs;
  }
  NxClassDict* Sub(const char* name) {
    NxClassDict* sub = nullptr;
    EXPECT_EQ(master_->GetDictionaryByName(NxString(name), sub), 0);
    return sub;
  }

  TempDir dir_;
  StartedKernel kernel_;
  RecordStores stores_;
  NxBaseMaker previous_;
  std::unique_ptr<NxMasterDict> master_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_MASTER_FILES_H_
