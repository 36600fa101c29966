// Importing the descriptions of another branch of one schema on real
// dictionary files: the branch is a copy of the dictionary's files made
// after a common revision and changed on its own; the import brings its
// new classes and versions, with their base classes and logs, records a
// revision, and a later modification consolidates the branches. Refusals
// and failures at any write leave the importing dictionary as it was, and
// the other dictionary is only read.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxosfiles.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxlinkerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxodcons.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/dict_import.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/dict_files.h"
#include "storage/test/fault_file_table.h"

namespace {

using nxtest::DescRecordStore;
using nxtest::FilesDict;

// Holds two open dictionaries over one temporary directory: dict_ from the base fixture imports,
// other_ is the branch it imports from. Each has its own in-memory record store, so a change to
// one shows in the other only through an import.
class DictImportTest : public nxtest::DictFilesFixture {
 protected:
  // Runs while the kernel and both record stores still exist, since destroying an open FilesDict
  // closes it and that still goes through its administration.
  void TearDown() override {
    other_.reset();
    DictFilesFixture::TearDown();
  }

  static void AddBasic(NxMetaClass* cls, const char* name, char type) {
    auto* m = new NxTypeMember();
    m->SetMemberName(NxString(name));
    m->SetStorageClass(NxDEFAULT);
    m->SetTypeId(static_cast<u8>(type));
    ASSERT_EQ(cls->AppendMember(m), 0);
  }
  // TPerson with the members named (each an int).
  static NxMetaPersClass* Person(std::vector<const char*> members) {
    NxMetaPersClass* person = NewClass("TPerson");
    for (const char* m : members) AddBasic(person, m, Nx4B_T);
    return person;
  }
  // Names its base by string alone, so the base must be found by name when the description is
  // added. The tests therefore put TPerson before TEmployee in the same modification.
  static NxMetaPersClass* Derived(const char* name, const char* base) {
    NxMetaPersClass* cls = NewClass(name);
    AddBasic(cls, "salary", NxDOUBLE_T);
    auto* inherit = new NxInherit();
    inherit->SetClassName(NxString(base));
    EXPECT_EQ(cls->AppendInherit(inherit), 0);
    return cls;
  }
  // One modification adding the descriptions. Those the dictionary does
  // not take (a stored version serves, or the modification failed first)
  // are deleted here.
  static int Modify(NxClassDict* dict, std::vector<NxMetaType*> descs) {
    // Collects what stays the caller's. If the second of three descriptions is refused, the second
    // and third land here, while the first already belongs to the dictionary and is left to
    // AbortModify.
    std::vector<NxMetaType*> untaken;
    int rc = dict->BeginModify();
    for (NxMetaType* d : descs) {
      if (rc < 0) {
        untaken.push_back(d);
        continue;
      }
      u16 changes = 0;
      const int added = dict->AddDesc(d, changes, 0, nullptr);
      if (added < 0) rc = added;
      // The warning does not touch rc, so the modification goes on and can still end well, but the
      // description object was not taken over and would leak if it were not noted here.
      if (added < 0 || added == WRN_NX_SAME_DESCS_OLD_VERSION) untaken.push_back(d);
    }
    if (rc >= 0) {
      rc = dict->EndModify();
    } else {
      (void)dict->AbortModify();
    }
    // Deletion waits until the modification has ended or been aborted, so no description is freed
    // while the modification is still running.
    for (NxMetaType* d : untaken) delete d;
    return rc;
  }

  // "dict" with TPerson (age), registered at the test schema registry;
  // closed. Its files and records are copied to "branch", which is opened
  // as other_, and "dict" is opened again.
  void SetUpBranches() {
    ASSERT_EQ(Create(), 0);
    ASSERT_EQ(Modify(dict_.get(), {Person({"age"})}), 0);
    // Registration comes before the copy so that both sets of files carry the same registry id and
    // address. Without a shared identity ImportSchema refuses the pair.
    ASSERT_EQ(dict_->RegisterToSchemaRegistry(NxString("nxsr://registry")), 0);
    ASSERT_EQ(dict_->GetDictId(registryId_, registryAddress_), 0);
    // The dictionary is closed before its files are copied, so the copy starts from a finished
    // state and not from one that an open dictionary is still changing.
    ASSERT_EQ(dict_->Close(), 0);
    namespace fs = std::filesystem;
    for (const auto& file : fs::directory_iterator(dir_.path())) {
      const std::string name = file.path().filename().string();
      // The filter also keeps the loop from copying its own output: the copies land in the
      // directory being walked, but their names start with "branch" and are skipped if the
      // iterator reports them.
      if (name.rfind("dict", 0) != 0) continue;
      // Replaces the four letters of "dict" and keeps the rest, so a file "dict.x" becomes
      // "branch.x". The recursive option covers an entry that is itself a directory.
      fs::copy(file.path(), fs::path(dir_.path()) / ("branch" + name.substr(4)),
               fs::copy_options::recursive);
    }
    // A copy by value: the branch starts with the common object records and the same location
    // counter, and from here on the two stores drift apart. It must happen before other_ opens,
    // because other_ reads its descriptions from otherStore_.
    otherStore_ = store_;
    other_ = std::make_unique<FilesDict>(&otherStore_);
    ASSERT_EQ(other_->Connect("LOCAL"), 0);
    ASSERT_EQ(other_->Open(NxString("branch"), NxOPEN_RW, static_cast<NxMasterDict*>(nullptr), 0),
              0);
    ASSERT_EQ(Reopen(), 0);
  }
  // Gives the dictionary the registry identity of the branches, or none.
  int Identify(NxClassDict* dict, bool registered) {
    return registered ? dict->SetDictId(registryId_, registryAddress_)
                      : dict->SetDictId(NxString(""), NxString(""));
  }

  // The classes of a table with their versions: "name:v,v".
  static std::vector<std::string> UserClasses(NxClassDict* dict) {
    // Walks the table by position until Get fails or yields no entry. Versions are listed from the
    // newest handle to the oldest, so a class with versions 0 to 2 reads "TPerson:2,1,0", and
    // comparing two lists also compares the order of the classes.
    std::vector<std::string> out;
    NxMetaClasses* table = dict->GetApplicationTable();
    for (u32 i = 0;; ++i) {
      NxMetaClEntry* e = nullptr;
      if (table->Get(e, i, nullptr) != 0 || e == nullptr) break;
      // System classes are passed over and not taken as the end, since user classes may follow
      // them in the table.
      if (e->classNumber < NxMINUSERCLASSID) continue;
      std::string line = e->typeName.StrGet() != nullptr ? e->typeName.StrGet() : "?";
      const char* sep = ":";
      for (NxMetaTypeHandle* h = e->newest; h != nullptr; h = h->GetOlderVersion()) {
        line += sep + std::to_string(h->GetDescId().version);
        sep = ",";
      }
      out.push_back(line);
    }
    return out;
  }
  // A snapshot to compare before and after a step. Revisions are compared entry by entry, but of
  // the update logs only the count is kept, so a changed update log of equal number would not show
  // here.
  struct Logs {
    std::vector<std::string> revisions;  // "revision/changes/predecessor"
    size_t updates = 0;
    std::vector<u16> versions;
    bool operator==(const Logs& o) const {
      return revisions == o.revisions && updates == o.updates && versions == o.versions;
    }
  };
  // Reads through the administration, so the result is what the database records and not what the
  // open dictionary holds in memory. A failing read marks the test as failed but still returns the
  // partial snapshot.
  static Logs StoredLogs(NxClassDict* dict) {
    Logs out;
    NxRevisionLogs revisions;
    NxUpdateLogs updates;
    EXPECT_EQ(dict->GetAdmin()->GetRevision(0, revisions, updates), 0);
    for (u32 i = 0; i < revisions.GetNum(); ++i) {
      const NxRevisionLog* r = revisions.Element(i);
      out.revisions.push_back(std::to_string(r->revision) + "/" + std::to_string(r->changes) +
                              "/" + std::to_string(r->revision_predec));
    }
    out.updates = updates.GetNum();
    u16 a = 0, b = 0, c = 0;
    EXPECT_EQ(dict->GetAdmin()->GetVersions(a, b, c), 0);
    out.versions = {a, b, c};
    return out;
  }
  // The names of the members of the class's newest version, loaded.
  static std::vector<std::string> Members(NxClassDict* dict, const char* name) {
    // Problems come back as text in the list, "missing" or "unloadable" with the error number, so
    // a failed comparison prints the cause in place of an empty list.
    std::vector<std::string> names;
    NxMetaTypeHandle* handle = nullptr;
    if (dict->GetApplicationTable()->GetClassDesc(handle, NxString(name)) != 0 ||
        handle == nullptr) {
      return {"missing"};
    }
    int error = 0;
    // Finding the handle is not enough: the description itself is loaded here, so a version whose
    // record did not come over with an import is noticed.
    NxMetaType* desc = handle->GetClassPtr(error, 2);
    NxMetaClass* cls = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (cls == nullptr) return {"unloadable " + std::to_string(error)};
    for (u32 i = 0; i < cls->GetNumMember(); ++i) {
      NxMember* m = nullptr;
      if (cls->GetMember(m, static_cast<int>(i), NxSTART) != 0 || m == nullptr) continue;
      names.push_back(m->GetMemberName().StrGet() != nullptr ? m->GetMemberName().StrGet() : "?");
    }
    return names;
  }
  // Returns whatever the manager holds at the moment, so a test clears the manager before the step
  // whose errors it wants to see.
  std::vector<std::string> LinkErrors() {
    std::vector<std::string> texts;
    NxLinkErrorMgr* errors = dict_->GetLinkErrorMgr();
    for (int i = 0; i < errors->GetNumErrors(); ++i) {
      NxLinkError* e = nullptr;
      if (errors->Get(e, i) == 0) texts.push_back(e->GetErrorString().StrGet());
    }
    return texts;
  }

  // Declared before other_ and so destroyed after it, because other_ keeps a plain pointer to this
  // store.
  DescRecordStore otherStore_;
  std::unique_ptr<FilesDict> other_;
  // Filled by SetUpBranches from the registered dictionary; Identify and the refusal cases put
  // these values back later.
  NxString registryId_;
  NxString registryAddress_;
};

TEST_F(DictImportTest, TheOtherBranchsNewClassesAndVersionsComeOverWithTheirLogs) {
  SetUpBranches();
  // All three descriptions go into one modification, so the branch gains a single revision. The
  // new member list gives TPerson version 1 beside the common version 0.
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height"}), NewClass("TCity"),
                                  Derived("TEmployee", "TPerson")}),
            0);
  const Logs otherBefore = StoredLogs(other_.get());
  const std::vector<std::string> otherClasses = UserClasses(other_.get());
  NxTransaction* otherTransaction = other_->CurrentTransaction();

  ASSERT_EQ(dict_->ImportSchema(other_.get()), 0);

  EXPECT_EQ(UserClasses(dict_.get()), otherClasses);
  EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age", "height"}));
  EXPECT_EQ(Members(dict_.get(), "TEmployee"), (std::vector<std::string>{"salary"}));
  // The base class knows its imported subclass.
  NxMetaTypeHandle* person = nullptr;
  ASSERT_EQ(dict_->GetApplicationTable()->GetClassDesc(person, NxString("TPerson")), 0);
  int error = 0;
  NxMetaClass* personClass = person->GetClassPtr(error, 2)->cast2NxMetaClass();
  ASSERT_NE(personClass, nullptr);
  // TEmployee was made against the branch's TPerson, so the importing side has to link the
  // subclass to its own loaded copy of the base.
  EXPECT_EQ(personClass->GetNumDerived(), 1u);
  // The branch's own revision, then the import's, based on it.
  const Logs after = StoredLogs(dict_.get());
  // If the common state has n revisions, the branch has n+1 after its one modification, and the
  // importer ends with n+2: the branch's revision and the import's own.
  ASSERT_EQ(after.revisions.size(), otherBefore.revisions.size() + 1);
  // Cuts off the import's own revision number and compares the rest. If the branch's last entry
  // were "5/1/4", the import's entry would have to end in the imported flag and then 5. The flag
  // is compared as the whole value, so no other change bit may be set with it.
  EXPECT_EQ(after.revisions.back().substr(after.revisions.back().find('/')),
            "/" + std::to_string(NxREVLOG_BRANCH_IMPORTED) + "/" +
                otherBefore.revisions.back().substr(0, otherBefore.revisions.back().find('/')));
  // A lower bound, as the import must bring the branch's update logs but may add entries of its
  // own.
  EXPECT_GE(after.updates, otherBefore.updates);
  // The other dictionary is as it was, with its own transaction.
  EXPECT_EQ(StoredLogs(other_.get()), otherBefore);
  EXPECT_EQ(UserClasses(other_.get()), otherClasses);
  EXPECT_EQ(other_->CurrentTransaction(), otherTransaction);

  // The import stays after a reopen.
  ASSERT_EQ(dict_->Close(), 0);
  // The object records stay in store_ across the reopen, while the class table and logs are read
  // again from the files. The checks below thus show that the import reached the files.
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(UserClasses(dict_.get()), otherClasses);
  EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age", "height"}));
  EXPECT_EQ(StoredLogs(dict_.get()), after);
}

TEST_F(DictImportTest, ImportingTwiceOrFromABranchWithNothingNewRecordsNoRevision) {
  SetUpBranches();
  const Logs unchanged = StoredLogs(dict_.get());
  EXPECT_EQ(dict_->ImportSchema(other_.get()), 0);
  EXPECT_EQ(StoredLogs(dict_.get()), unchanged);
  // An import that finds nothing to bring must also leave no modification open, or the next one
  // could not start from a clean state.
  EXPECT_EQ(dict_->GetDictFlags() & NxClassDict::kModifying, 0u);

  ASSERT_EQ(Modify(other_.get(), {NewClass("TCity")}), 0);
  ASSERT_EQ(dict_->ImportSchema(other_.get()), 0);
  const Logs once = StoredLogs(dict_.get());
  const std::vector<std::string> classes = UserClasses(dict_.get());
  // Counting the records catches a second import that stores descriptions again under new object
  // ids, which neither the class list nor the logs would have to show.
  const size_t records = store_.records.size();
  EXPECT_EQ(dict_->ImportSchema(other_.get()), 0);
  EXPECT_EQ(StoredLogs(dict_.get()), once);
  EXPECT_EQ(UserClasses(dict_.get()), classes);
  EXPECT_EQ(store_.records.size(), records);
}

TEST_F(DictImportTest, OnlyTheVersionsThisDictionaryLacksAreCopied) {
  SetUpBranches();
  // The branch makes versions 1 and 2 of TPerson, which the first import
  // brings; then it makes version 3, which alone comes with the second.
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height"})}), 0);
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height", "weight"})}), 0);
  ASSERT_EQ(dict_->ImportSchema(other_.get()), 0);
  EXPECT_EQ(UserClasses(dict_.get()), (std::vector<std::string>{"TPerson:2,1,0"}));
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height", "weight", "shoe"})}), 0);
  const size_t records = store_.records.size();
  ASSERT_EQ(dict_->ImportSchema(other_.get()), 0);
  EXPECT_EQ(UserClasses(dict_.get()), (std::vector<std::string>{"TPerson:3,2,1,0"}));
  // One description with its four members, and the stub and logs.
  EXPECT_GT(store_.records.size(), records);
  // The upper bound is what proves the point: copying version 1 or 2 again as new objects would
  // add their descriptions and members on top of the five records of version 3.
  EXPECT_LE(store_.records.size(), records + 5);
  EXPECT_EQ(Members(dict_.get(), "TPerson"),
            (std::vector<std::string>{"age", "height", "weight", "shoe"}));
}

TEST_F(DictImportTest, TheImportedBranchIsConsolidatedByTakingUpItsChanges) {
  SetUpBranches();
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height"}), NewClass("TCity")}), 0);
  ASSERT_EQ(dict_->ImportSchema(other_.get()), 0);
  const Logs imported = StoredLogs(dict_.get());

  // A modification that leaves the branch's changes alone is refused and
  // names them.
  dict_->GetLinkErrorMgr()->Clear();
  // The empty list begins and ends a modification without adding a description, so the refusal
  // comes from the open state of the branches and not from a description.
  EXPECT_EQ(Modify(dict_.get(), {}), ERR_NX_DESC_NOT_CONSOLIDATED);
  EXPECT_EQ(LinkErrors(), (std::vector<std::string>{"unconsolidated class: `TPerson'",
                                                    "unconsolidated class: `TCity'"}));
  // The refused modification records no revision, so the imported branch is still waiting to be
  // taken up in the next step.
  EXPECT_EQ(StoredLogs(dict_.get()), imported);

  // Taking them up consolidates: one revision flagged so.
  dict_->GetLinkErrorMgr()->Clear();
  // The descriptions equal the imported ones, so they confirm the branch's versions and do not
  // make new ones: TPerson stays at 1,0 and TCity at 0.
  ASSERT_EQ(Modify(dict_.get(), {Person({"age", "height"}), NewClass("TCity")}), 0);
  const Logs consolidated = StoredLogs(dict_.get());
  ASSERT_GT(consolidated.revisions.size(), imported.revisions.size());
  const std::string& last = consolidated.revisions.back();
  // Reads the middle number: in "9/6/8" the conversion starts after the first slash and stops at
  // the second, giving 6. The flag is then tested as a bit, since the same revision may carry
  // other changes.
  const int changes = std::stoi(last.substr(last.find('/') + 1));
  EXPECT_NE(changes & NxREVLOG_BRANCHES_CONSOLIDATED, 0) << last;
  EXPECT_EQ(UserClasses(dict_.get()), (std::vector<std::string>{"TPerson:1,0", "TCity:0"}));

  // After the consolidation a plain modification has one branch again.
  EXPECT_EQ(Modify(dict_.get(), {NewClass("TTown")}), 0);
}

TEST_F(DictImportTest, RefusalsLeaveTheDictionaryAsItWas) {
  SetUpBranches();
  ASSERT_EQ(Modify(other_.get(), {NewClass("TCity")}), 0);
  const Logs before = StoredLogs(dict_.get());
  struct Case {
    const char* what;
    const char* otherId;  // null: the branches' identity
    const char* otherAddress;
    bool ownRegistered;
    int result;
  } cases[] = {
      {"another registry id", "reg-99", nullptr, true, ERR_NXSR_DICT_ID_MISMATCH},
      {"another registry address", nullptr, "nxsr://elsewhere", true, ERR_NXSR_DICT_ID_MISMATCH},
      {"the other not registered", "", "", true, ERR_NXSR_DICT_NOT_REGISTERED},
      {"this one not registered", nullptr, nullptr, false, ERR_NXSR_DICT_NOT_REGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both identities are set anew in each round, so a case does not depend on what the one before
    // it left behind.
    ASSERT_EQ(other_->SetDictId(c.otherId != nullptr ? NxString(c.otherId) : registryId_,
                                c.otherAddress != nullptr ? NxString(c.otherAddress)
                                                          : registryAddress_),
              0);
    ASSERT_EQ(Identify(dict_.get(), c.ownRegistered), 0);
    EXPECT_EQ(dict_->ImportSchema(other_.get()), c.result);
    EXPECT_EQ(UserClasses(dict_.get()), (std::vector<std::string>{"TPerson:0"}));
    // The snapshot was taken before the identities were changed, so this also requires that
    // setting an identity leaves the revisions, update logs and version numbers alone.
    EXPECT_EQ(StoredLogs(dict_.get()), before);
    EXPECT_EQ(dict_->GetDictFlags() & NxClassDict::kModifying, 0u);
  }
}

TEST_F(DictImportTest, AClassNumberTakenByAnotherClassOnEachBranchIsAConflict) {
  SetUpBranches();
  // Each line numbers its new class by itself.
  ASSERT_EQ(Identify(dict_.get(), false), 0);
  // With no registry identity on either side, both lines continue from the same common state and
  // give their next new class the same number, here TCity and TTown.
  ASSERT_EQ(Identify(other_.get(), false), 0);
  ASSERT_EQ(Modify(dict_.get(), {NewClass("TCity")}), 0);
  ASSERT_EQ(Modify(other_.get(), {NewClass("TTown"), Person({"age", "height"})}), 0);
  // The identities come back before the import. Otherwise it would be refused as not registered
  // and would not reach the comparison of class numbers.
  ASSERT_EQ(Identify(dict_.get(), true), 0);
  ASSERT_EQ(Identify(other_.get(), true), 0);
  const Logs before = StoredLogs(dict_.get());
  const std::vector<std::string> classes = UserClasses(dict_.get());
  EXPECT_EQ(dict_->ImportSchema(other_.get()), ERR_NXSR_DICTIONARY_MISMATCH);
  EXPECT_EQ(UserClasses(dict_.get()), classes);
  EXPECT_EQ(StoredLogs(dict_.get()), before);
  // The branch's second version of TPerson conflicts with nothing, yet it must not arrive either:
  // the import takes the whole branch or none of it.
  EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age"}));
}

TEST_F(DictImportTest, AFailedWriteAnywhereInTheImportLeavesTheDictionaryAsItWas) {
  SetUpBranches();
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height"}), NewClass("TCity"),
                                  Derived("TEmployee", "TPerson")}),
            0);
  const Logs before = StoredLogs(dict_.get());
  const std::vector<std::string> classes = UserClasses(dict_.get());
  int result = -1;
  int failAt = 1;
  // Each round lets one more store through: with failAt 3 the first two succeed and the third and
  // later ones fail. The first round that returns 0 made fewer stores than failAt. The dictionary
  // is not reopened between rounds, so a failed import must leave the open one fit for another
  // try.
  for (; result != 0 && failAt < 200; ++failAt) {
    SCOPED_TRACE("store " + std::to_string(failAt));
    // The store counts over its whole life, so the count restarts here; otherwise the stores of
    // the setup and of earlier rounds would trip the fault at once.
    store_.stores = 0;
    store_.failAtStore = failAt;
    result = dict_->ImportSchema(other_.get());
    // Disarmed before the checks, so that nothing after the import meets the injected failure.
    store_.failAtStore = 0;
    if (result == 0) break;
    EXPECT_EQ(result, ERR_NX_DISK_FULL);
    EXPECT_EQ(UserClasses(dict_.get()), classes);
    EXPECT_EQ(StoredLogs(dict_.get()), before);
    EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age"}));
  }
  ASSERT_EQ(result, 0) << "the import never got through";
  // The break skips the increment, so failAt is the number of the round that got through. A value
  // of 4 means that failures at stores 1, 2 and 3 were each tried.
  EXPECT_GT(failAt, 3);
  EXPECT_EQ(UserClasses(dict_.get()), UserClasses(other_.get()));
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(Members(dict_.get(), "TEmployee"), (std::vector<std::string>{"salary"}));
}

TEST_F(DictImportTest, TheObjectManagersCopyRefusesWhatItCannotCopy) {
  SetUpBranches();
  NxMgr* manager = dict_->GetNxMgr();
  ASSERT_NE(manager, nullptr);
  NxFootPrintList footprints;
  // Never stored: nothing to copy, whatever the flags ask.
  std::unique_ptr<NxMetaPersClass> transient(NewClass("TLoose"));
  // The same refusal is expected for each value, so it must be decided by the object having no
  // stored identity and not by a flag.
  for (u16 flags : {0x048, 0x001, 0x010, 0x020, 0x100}) {
    EXPECT_EQ(manager->Copy(transient.get(), NxNO_ONDEMAND, footprints, flags, nullptr, nullptr),
              ERR_NX_ALREADY_DELETED)
        << flags;
  }
  // An object of the manager's own base stays as it is.
  NxMetaTypeHandle* handle = nullptr;
  ASSERT_EQ(dict_->GetApplicationTable()->GetClassDesc(handle, NxString("TPerson")), 0);
  int error = 0;
  NxMetaType* own = handle->GetClassPtr(error, 2);
  ASSERT_NE(own, nullptr);
  const NxObjId id = own->GetObjId();
  EXPECT_EQ(manager->Copy(own, NxNO_ONDEMAND, footprints, 0x048, nullptr, nullptr), 0);
  EXPECT_EQ(own->GetObjId(), id);
  // The list is shared by all the calls above, so this covers the refused copies as well: neither
  // they nor the copy within the own base leave a footprint.
  EXPECT_EQ(footprints.GetCount(), 0u);
}

// Every file write of the import fails once in turn: the failed import
// leaves the dictionary, reopened from its files, as it was.
class DictImportFaultTest : public DictImportTest {
 protected:
  // The constructor runs before SetUp, so the dictionaries open their files with the fault table
  // already in place. The destructor takes it out before fault_ is destroyed, and after TearDown
  // has released both dictionaries.
  DictImportFaultTest() { bksSetFileTable(&fault_); }
  ~DictImportFaultTest() override { bksSetFileTable(nullptr); }
  NxFaultFileTable fault_;
};

TEST_F(DictImportFaultTest, AFailedFileWriteLeavesTheReopenedDictionaryAsItWas) {
  SetUpBranches();
  ASSERT_EQ(Modify(other_.get(), {Person({"age", "height"}), NewClass("TCity")}), 0);
  const Logs before = StoredLogs(dict_.get());
  const std::vector<std::string> classes = UserClasses(dict_.get());
  int result = -1;
  int failAt = 1;
  for (; failAt < 400; ++failAt) {
    SCOPED_TRACE("write " + std::to_string(failAt));
    // Fails a file write, where the test above fails an object store. Object records stay in
    // memory here, so what breaks is the stub, the logs or the commit that writes them.
    fault_.FailNthWrite(failAt, EIO);
    result = dict_->ImportSchema(other_.get());
    // Disarmed at once, because the close and the recovery during the reopen may write too and
    // must not meet the fault.
    fault_.FailNthWrite(0, 0);
    if (result == 0) break;
    // The exact code is left open, since it can depend on which step the failed write belongs to.
    EXPECT_LT(result, 0);
    (void)dict_->Close();  // a failed storage transaction is recovered by the open
    ASSERT_GE(Reopen(), 0);
    // A commit whose log was written is replayed whole; else nothing of
    // it is there.
    if (UserClasses(dict_.get()) == classes) {
      EXPECT_EQ(StoredLogs(dict_.get()), before);
      EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age"}));
    } else {
      EXPECT_EQ(UserClasses(dict_.get()), UserClasses(other_.get()));
      // Two revisions more than before: the branch's own and the import's. A replayed commit may
      // not bring one without the other. The next round then finds nothing new to import and
      // returns 0, which ends the loop.
      EXPECT_EQ(StoredLogs(dict_.get()).revisions.size(), before.revisions.size() + 2);
      EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age", "height"}));
    }
  }
  ASSERT_EQ(result, 0) << "the import never got through";
  EXPECT_GT(failAt, 1);
  ASSERT_EQ(dict_->Close(), 0);
  ASSERT_GE(Reopen(), 0);
  EXPECT_EQ(UserClasses(dict_.get()), UserClasses(other_.get()));
  EXPECT_EQ(Members(dict_.get(), "TPerson"), (std::vector<std::string>{"age", "height"}));
}

TEST_F(DictImportTest, ImportingOutsideAModificationIsRefused) {
  SetUpBranches();
  // An empty list is enough, because the refusal depends on whether a modification is running and
  // not on what is to be imported.
  NxMetaTypeRefList none;
  EXPECT_EQ(dict_->ImportDescs(other_.get(), none), ERR_NX_NO_TRANSACTION_RUNNING);
}

// The versions that the other table holds and this one lacks, from bare
// handles: the walk compares class numbers and versions only.
class AdditionalDescsTest : public ::testing::Test {
 protected:
  struct Class {
    const char* name;
    u16 number;
    std::vector<u16> versions;
  };
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }
  // Registers a stored handle per version; object ids count from 1.
  void Hold(NxClassDict& dict, const std::vector<Class>& classes) {
    for (const Class& c : classes) {
      for (u16 v : c.versions) {
        NxObjId oid;
        // The counter belongs to the fixture, so ids are distinct across both tables of a case and
        // start at 1. The later check that a reference is not null relies on this.
        oid.L = ++nextOid_;
        oid.B = oid.L;
        auto* handle = new NxMetaTypeHandle(oid, NxClassId(c.number, v));
        handle->SetDictionary(&dict);
        NxString* name = nullptr;
        // The table takes the handle and hands back the place of the class's name, which the
        // caller fills in. SynchronizeNames follows because the name is written there directly,
        // behind the table's back.
        ASSERT_EQ(dict.GetApplicationTable()->RegisterHandle(handle, name), 0);
        ASSERT_NE(name, nullptr);
        *name = NxString(c.name);
        dict.GetApplicationTable()->SynchronizeNames();
      }
    }
  }
  // "name:number.version" of each reference found.
  static std::vector<std::string> Texts(const NxMetaTypeRefList& refs) {
    // Keeps the order of the references, so the expectations also fix the order in which the
    // missing versions are reported.
    std::vector<std::string> out;
    for (u32 i = 0; i < refs.GetNum(); ++i) {
      NxMetaTypeRef* r = nullptr;
      if (refs.Get(i, r) != 0) break;
      out.push_back(std::string(r->typeName.StrGet()) + ":" +
                    std::to_string(r->classId.classNumber) + "." +
                    std::to_string(r->classId.version));
    }
    return out;
  }

  nxtest::StartedKernel kernel_;
  u32 nextOid_ = 0;
};

// Within a class the missing versions come newest first, and classes follow the other table's
// order. For T, own {0} against {0,1} gives only "T:102.1", while Z, absent here, comes whole.
// Classes or versions that only the own table has add nothing.
TEST_F(AdditionalDescsTest, TheOtherTablesVersionsThatThisOneLacks) {
  struct Case {
    const char* what;
    std::vector<Class> own;
    std::vector<Class> other;
    std::vector<std::string> missing;
  } cases[] = {
      {"a version between two held ones",
       {{"P", 100, {1, 3}}},
       {{"P", 100, {1, 2, 3}}},
       {"P:100.2"}},
      {"everything, in table order",
       {},
       {{"P", 100, {0, 1}}, {"C", 101, {0}}},
       {"P:100.1", "P:100.0", "C:101.0"}},
      {"nothing when this table is ahead", {{"P", 100, {0, 1}}}, {{"P", 100, {0}}}, {}},
      {"a class between held ones",
       {{"P", 100, {0}}, {"T", 102, {0}}},
       {{"P", 100, {0}}, {"C", 101, {0}}, {"T", 102, {0, 1}}, {"Z", 105, {0}}},
       {"C:101.0", "T:102.1", "Z:105.0"}},
      {"a class this table has alone", {{"C", 101, {0}}}, {{"P", 100, {0}}}, {"P:100.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxClassDict own;
    NxClassDict other;
    Hold(own, c.own);
    Hold(other, c.other);
    NxMetaTypeRefList out;
    ASSERT_EQ(own.GetAdditionalDescs(&other, out), 0);
    EXPECT_EQ(Texts(out), c.missing);
    // Each reference names a stored description object.
    for (u32 i = 0; i < out.GetNum(); ++i) {
      NxMetaTypeRef* r = nullptr;
      ASSERT_EQ(out.Get(i, r), 0);
      EXPECT_FALSE(r->reference.oid.IsNull());
      // The reference carries the class number of the description type itself, not that of the
      // described class: the number 100 of P stands in classId, while this one says what kind of
      // object the oid leads to.
      EXPECT_EQ(r->reference.clid.classNumber,
                NxMetaType::ClassIdentifier.GetLocalClassId().classNumber);
    }
  }
}

// Version 0 exists on both sides, so by number and version alone just 101.1 would be missing. The
// differing names turn this into a refusal, as importing would put a version of TTown under TCity.
TEST_F(AdditionalDescsTest, OneClassNumberNamingTwoClassesIsAMismatch) {
  NxClassDict own;
  NxClassDict other;
  Hold(own, {{"TCity", 101, {0}}});
  Hold(other, {{"TTown", 101, {0, 1}}});
  NxMetaTypeRefList out;
  EXPECT_EQ(own.GetAdditionalDescs(&other, out), ERR_NXSR_DICTIONARY_MISMATCH);
}

}  // namespace
