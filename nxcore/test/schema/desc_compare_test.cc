// Comparing a stored description with a new one of the same name: the
// verdict (different, new version, stored version serves), the change bits
// of members, base classes, extents and indexes, the update-log entries a
// persistent class writes, and the stored index order the new description
// takes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::LinkDict;

// An update-log entry as the test reads it: kind, class, service, index.
struct Update {
  // In the expected lists below, entries for an extent have an empty index name and the bit 0x8000
  // in attr, while entries for an index carry its name and lack that bit.
  u16 attr;
  u16 classNumber;
  std::string service;
  std::string index;
  bool operator==(const Update& o) const {
    return attr == o.attr && classNumber == o.classNumber && service == o.service &&
           index == o.index;
  }
};

// GoogleTest uses this operator to print entries when a comparison fails. The stream goes back to
// decimal after attr, otherwise the class number would print in hexadecimal too.
std::ostream& operator<<(std::ostream& out, const Update& u) {
  return out << std::hex << "{0x" << u.attr << std::dec << ", " << u.classNumber << ", '"
             << u.service << "', '" << u.index << "'}";
}

// A string without text may return a null pointer, and building a std::string from null is
// undefined, so null is turned into an empty string.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Each test builds a stored class and a new one with the same name, then asks the stored one to
// compare itself with the new one. The helpers are public because table lambdas call them through
// a Compare pointer, which protected access would refuse in the derived test classes.
class Compare : public ::testing::Test {
 public:
  // A persistent class of the dictionary (`stored`) or one that look-ups
  // do not find (a new description).
  NxMetaPersClass* Class(const char* name, u16 number, bool stored) {
    // Both variants start with the same class attributes, so a difference in extent or creation
    // flags appears only where a test sets one.
    auto* cls = new NxMetaPersClass();
    cls->SetClassAttr(NxCREATEABLE);
    return stored ? dict.Add(cls, name, number) : dict.AddHidden(cls, name, number);
  }
  // TPerson with the members age (o_4b) and name, and the index byAge.
  NxMetaPersClass* Person(bool stored) {
    // Member 0, age, is the key of byAge, and member 1, name, is in no index. Tests that want only
    // layout bits therefore change member 1, and tests that want an index rebuilt change member 0.
    NxMetaPersClass* cls = Class("TPerson", 100, stored);
    dict.Basic(cls, "age", 'l');
    dict.Basic(cls, "name", 'S');
    AddIndex(cls, "byAge", "age");
    return cls;
  }
  NxIdxMemberEntry* AddIndex(NxMetaPersClass* cls, const char* index, const char* member,
                             const char* service = "") {
    // The parts are built from the inside out: the entry goes into a definition, and the
    // definition into the wrapper that the class lists. Wrapper and definition both carry the
    // index name, so both must be set alike.
    auto* entry = new NxIdxMemberEntry();
    entry->membername = NxString(member);
    auto* definition = new NxIdxDesc();
    definition->linkname = cls->GetTypeName();
    definition->indexname = NxString(index);
    definition->serviceName = NxString(service);
    definition->AppendIdxEntry(entry);
    auto* wrapper = new NxIndexDesc();
    wrapper->indexname = NxString(index);
    wrapper->desc = definition;
    // All three objects get the dictionary as their base before the wrapper is attached to the
    // class.
    for (NxObject* o : std::initializer_list<NxObject*>{entry, definition, wrapper}) o->SetBase(&dict);
    cls->AppendIdxDesc(wrapper);
    return entry;
  }
  NxMember* MemberAt(NxMetaClass* cls, u32 k) {
    return static_cast<NxMember*>(cls->GetMemberSet().nts_Element(k));
  }
  std::vector<std::string> IndexNames(NxMetaPersClass* cls) {
    std::vector<std::string> names;
    for (u32 k = 0; k < cls->GetNumIdxDescs(); ++k) {
      NxIndexDesc* index = nullptr;
      // A return of 0 means the index was found. One that cannot be fetched is left out of the
      // list, so it would show up as a shorter result rather than as a null access.
      if (cls->GetIdxDesc(index, static_cast<int>(k), NxSTART) == 0) names.push_back(Text(index->indexname));
    }
    return names;
  }
  // The update entries written, in order. Outside a modification's
  // comparison each entry starts a branch of its own.
  std::vector<Update> Updates() {
    // The entries of all branches are joined in branch order into one list. Since nothing is
    // cleared here, a test that compares several pairs must delete the branches between them.
    std::vector<Update> out;
    NxMetaClasses* table = dict.GetApplicationTable();
    for (int b = 0; b < table->GetNumBranches(); ++b) {
      NxUpdateLogs* logs = table->GetUpdateLogs(b, 0);
      // A branch may come without logs, so the null test sits in the loop condition and such a
      // branch adds nothing.
      for (u32 k = 0; logs != nullptr && k < logs->GetNum(); ++k) {
        const NxUpdateLogEntry* e = logs->Element(k);
        // The revisions are checked here because Update does not hold them. EXPECT is needed, as
        // the ASSERT macros work only in functions that return void.
        EXPECT_EQ(e->revision, NxREVLOG_NONE);
        EXPECT_EQ(e->revision_predec, NxREVLOG_NONE);
        out.push_back({e->attr, e->classid, Text(e->svname), Text(e->idxname)});
      }
    }
    return out;
  }

  LinkDict dict;
};

// This is the baseline for the other tests: equal descriptions give the old-version verdict, no
// change bits and no log entries, and the stored class is not marked as modified.
TEST_F(Compare, IdenticalClassesNeedNoVersionAndChangeNothing) {
  NxMetaPersClass* stored = Person(true);
  NxMetaPersClass* added = Person(false);
  u16 flags = 0;
  EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(flags, 0);
  EXPECT_TRUE(Updates().empty());
  EXPECT_EQ(stored->GetAttr() & NxSD_DESC_MODIFIED, 0);
}

TEST_F(Compare, DescriptionsOfAnotherKindOrNameAreDifferent) {
  NxMetaPersClass* stored = Person(true);
  // The embedded class has the same name and number as the stored one and differs in kind, while
  // the next one has the same kind and number and differs in name. Either difference alone is
  // enough for the different verdict.
  auto* embedded = dict.AddHidden(new NxMetaNonPersClass(), "TPerson", 100);
  NxMetaPersClass* renamed = Class("TPeople", 100, false);
  u16 flags = 0;
  EXPECT_EQ(stored->SameDescription(embedded, flags), WRN_NX_DIFFERENT_DESCS);
  EXPECT_EQ(stored->SameDescription(renamed, flags), WRN_NX_DIFFERENT_DESCS);
  EXPECT_EQ(flags, 0);
}

// Each row makes one change to the new class, and the flags are compared exactly. Renaming the
// second member, for example, must give the disk-layout bit and nothing else, in particular no
// index bit.
TEST_F(Compare, MemberChangesGiveTheirBits) {
  struct Case {
    const char* what;
    std::function<void(NxMetaPersClass*)> change;
    u16 flags;
  } cases[] = {
      {"renamed member", [](NxMetaPersClass* c) {
         static_cast<NxMember*>(c->GetMemberSet().nts_Element(1))->SetMemberName("fullName");
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"another access method", [](NxMetaPersClass* c) {
         static_cast<NxMember*>(c->GetMemberSet().nts_Element(1))->SetAccMeth(NxINDIRECT);
       }, SAME_DESCS_MEM_LAYOUT_CHANGED},
      {"made static", [](NxMetaPersClass* c) {
         static_cast<NxMember*>(c->GetMemberSet().nts_Element(1))->SetStorageClass(NxSTATIC);
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"made transient", [](NxMetaPersClass* c) {
         static_cast<NxMember*>(c->GetMemberSet().nts_Element(1))->SetModifier(NxTRANSIENTQUALIFIER);
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"made virtual", [](NxMetaPersClass* c) {
         static_cast<NxMember*>(c->GetMemberSet().nts_Element(1))->SetModifier(NxVIRTUALQUALIFIER);
       }, SAME_DESCS_MEM_LAYOUT_CHANGED},
      {"an array of another size", [](NxMetaPersClass* c) {
         static_cast<NxMember*>(c->GetMemberSet().nts_Element(1))->SetNumArrItems(4);
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"another basic type", [](NxMetaPersClass* c) {
         static_cast<NxTypeMember*>(c->GetMemberSet().nts_Element(1))->SetTypeId('l');
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"one member more", [this](NxMetaPersClass* c) { dict.Basic(c, "email", 'S'); },
       SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"one member less", [](NxMetaPersClass* c) {
         NxMember* m = static_cast<NxMember*>(c->GetMemberSet().nts_Element(1));
         // RemoveMember only detaches the member. The test then owns it and deletes it here,
         // whereas the swap case below appends the detached object again.
         c->RemoveMember(m);
         delete m;
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"two members swapped", [](NxMetaPersClass* c) {
         NxMember* m = static_cast<NxMember*>(c->GetMemberSet().nts_Element(0));
         // Taking out member 0 and appending it turns age, name into name, age. The set of members
         // stays the same, so the disk-layout bit comes from the order alone.
         c->RemoveMember(m);
         c->AppendMember(m);
       }, SAME_DESCS_DISK_LAYOUT_CHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxMetaPersClass* stored = Person(true);
    NxMetaPersClass* added = Person(false);
    c.change(added);
    u16 flags = 0;
    EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_NEW_VERSION);
    EXPECT_EQ(flags, c.flags);
    // The next round adds another stored class under the same name and number. Hiding this one
    // keeps look-ups by name from finding the old round's class.
    dict.Hide(stored);
  }
}

// The rows combine a modifier on each side with the type of the new member. Changing an increment
// member from 'l' to 'S' gives the disk and behaviour bits, while adding the UTC modifier without
// a time stamp gives 0.
TEST_F(Compare, AutoValueMembersReportABehaviourChange) {
  struct Case {
    const char* what;
    u32 storedModifier;
    u32 addedModifier;
    char addedType;
    u16 flags;
  } cases[] = {
      {"an increment member of another type", NxINCREMENTONCREATE, NxINCREMENTONCREATE, 'S',
       SAME_DESCS_DISK_LAYOUT_CHANGED | SAME_DESCS_BEHAVIOR_CHANGED},
      {"an increment added", 0, NxINCREMENTONCREATE, 'l',
       SAME_DESCS_BEHAVIOR_CHANGED | SAME_DESCS_MEM_LAYOUT_CHANGED},
      {"a time stamp turned to UTC", NxTIMESTAMPONCREATE, NxTIMESTAMPONCREATE | NxTIMESTAMPISUTC,
       'l', SAME_DESCS_DISK_LAYOUT_CHANGED},
      {"UTC without a time stamp", 0, NxTIMESTAMPISUTC, 'l', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxMetaPersClass* stored = Class("TCounter", 101, true);
    dict.Basic(stored, "n", 'l', c.storedModifier);
    NxMetaPersClass* added = Class("TCounter", 101, false);
    dict.Basic(added, "n", c.addedType, c.addedModifier);
    u16 flags = 0;
    // The verdict follows from the bits: a row that expects any flag expects a new version, and
    // the row with 0 expects the stored version to serve.
    EXPECT_EQ(stored->SameDescription(added, flags),
              c.flags != 0 ? WRN_NX_SAME_DESCS_NEW_VERSION : WRN_NX_SAME_DESCS_OLD_VERSION);
    EXPECT_EQ(flags, c.flags);
    dict.Hide(stored);
  }
}

// Each row changes one thing about the indexes and lists the log entries in the order they must be
// written. The vectors are compared whole, so a missing, extra or misplaced entry fails.
TEST_F(Compare, IndexChangesWriteTheirUpdateEntries) {
  struct Case {
    const char* what;
    std::function<void(Compare*, NxMetaPersClass*)> change;
    std::vector<Update> updates;
  } cases[] = {
      {"a new index", [](Compare* t, NxMetaPersClass* c) { t->AddIndex(c, "byName", "name"); },
       {{0x0001, 100, "", "byName"}}},
      {"an index dropped", [](Compare*, NxMetaPersClass* c) {
         // The pointer has to be fetched before the removal, because the removal call hands
         // nothing back and the test must still delete the detached index.
         NxIndexDesc* index = nullptr;
         c->GetIdxDesc(index, 0, NxSTART);
         c->RemoveIdxDesc();
         delete index;
       }, {{0x4004, 100, "", "byAge"}}},
      {"another service: dropped there first", [](Compare*, NxMetaPersClass* c) {
         NxIndexDesc* index = nullptr;
         c->GetIdxDesc(index, 0, NxSTART);
         // The stored index has an empty service name. The expected entries therefore first drop
         // byAge under the empty name and then name it again under the new service.
         index->desc->serviceName = NxString("fulltext");
       }, {{0x4004, 100, "", "byAge"}, {0x0002, 100, "fulltext", "byAge"}}},
      {"descending now", [](Compare*, NxMetaPersClass* c) {
         NxIndexDesc* index = nullptr;
         c->GetIdxDesc(index, 0, NxSTART);
         NxIdxEntry* entry = nullptr;
         index->desc->GetIdxEntry(entry);
         entry->SetDescending();
       }, {{0x0002, 100, "", "byAge"}}},
      {"the key member of another type", [](Compare*, NxMetaPersClass* c) {
         // The index definition is left alone here and only its key member changes from 'l' to
         // 'S'. The entry for byAge must still be written, since the index depends on the type of
         // its key.
         static_cast<NxTypeMember*>(c->GetMemberSet().nts_Element(0))->SetTypeId('S');
       }, {{0x0002, 100, "", "byAge"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Updates reads all branches, so entries left from the previous row would appear in this row's
    // list.
    dict.GetApplicationTable()->DeleteBranches();
    NxMetaPersClass* stored = Person(true);
    NxMetaPersClass* added = Person(false);
    c.change(this, added);
    u16 flags = 0;
    EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_NEW_VERSION);
    // Only the index bit is tested, because a row may set others as well: a member of another
    // basic type also changes the disk layout.
    EXPECT_NE(flags & SAME_DESCS_INDEX_CHANGED, 0);
    EXPECT_EQ(Updates(), c.updates);
    dict.Hide(stored);
  }
}

TEST_F(Compare, TheDefaultServiceByNameIsTheDefaultService) {
  NxMetaPersClass* stored = Class("TItem", 101, true);
  dict.Basic(stored, "code", 'l');
  // The stored index names its service and the new one leaves the name empty. A plain comparison
  // of the two strings would report a change, so the comparison must treat them as equal.
  AddIndex(stored, "byCode", "code", "DOZ-Index-Service");
  NxMetaPersClass* added = Class("TItem", 101, false);
  dict.Basic(added, "code", 'l');
  AddIndex(added, "byCode", "code");
  u16 flags = 0;
  EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(flags, 0);
  EXPECT_TRUE(Updates().empty());
}

TEST_F(Compare, IndexesInAnotherOrderTakeTheStoredOrder) {
  NxMetaPersClass* stored = Person(true);
  AddIndex(stored, "byName", "name");
  AddIndex(stored, "byBoth", "age");
  // The class is built by hand because Person would put byAge first, and this test needs byBoth at
  // the front.
  NxMetaPersClass* added = Class("TPerson", 100, false);
  dict.Basic(added, "age", 'l');
  dict.Basic(added, "name", 'S');
  AddIndex(added, "byBoth", "age");
  AddIndex(added, "byAge", "age");
  AddIndex(added, "byName", "name");
  u16 flags = 0;
  EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(flags, 0);
  EXPECT_TRUE(Updates().empty());
  // The comparison also changes its argument. The new class listed byBoth, byAge, byName and now
  // has the stored order, although the verdict and the flags report no change.
  EXPECT_EQ(IndexNames(added), (std::vector<std::string>{"byAge", "byName", "byBoth"}));
}

TEST_F(Compare, AnExtentMadeOrDroppedIsAnIndexChange) {
  // When dropped, the new class gets NxNOALLSET and the stored one keeps its extent; when made, it
  // is the other way round. The assignment order matters, as the stored side is where the
  // comparison starts.
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "made");
    dict.GetApplicationTable()->DeleteBranches();
    NxMetaPersClass* stored = Person(true);
    NxMetaPersClass* added = Person(false);
    (drop ? added : stored)->SetClassAttr(NxCREATEABLE | NxNOALLSET);
    u16 flags = 0;
    EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_NEW_VERSION);
    EXPECT_EQ(flags, SAME_DESCS_INDEX_CHANGED);
    // The empty index name marks an entry for the extent itself. The indexes of the class are
    // equal on both sides and must not add entries of their own.
    EXPECT_EQ(Updates(), (std::vector<Update>{{drop ? u16{0xC004} : u16{0x8001}, 100, "", ""}}));
    dict.Hide(stored);
  }
}

TEST_F(Compare, BaseClassChanges) {
  // TBase (with an extent and the index byId) and TOther (with an extent)
  // are bases.
  NxMetaPersClass* base = Class("TBase", 101, true);
  dict.Basic(base, "id", 'l');
  // TBase gets an index and TOther does not, so a change that involves TBase gives two entries and
  // one that involves TOther gives one.
  AddIndex(base, "byId", "id");
  Class("TOther", 102, true);
  constexpr u16 kBasesChanged =
      SAME_DESCS_MIN_STRUCT_CHANGED | SAME_DESCS_DISK_LAYOUT_CHANGED | SAME_DESCS_INDEX_CHANGED;
  // The entries carry 101, the number of the base, and not 100, the number of the class being
  // compared. Inserting and removing the base expect the same list.
  const std::vector<Update> baseUpdates = {{0x8002, 101, "", ""}, {0x0002, 101, "", "byId"}};

  struct Case {
    const char* what;
    const char* storedBase;  // null: none
    const char* addedBase;
    u16 flags;
    std::vector<Update> updates;
  } cases[] = {
      {"the same base", "TBase", "TBase", 0, {}},
      {"a base inserted", nullptr, "TBase", kBasesChanged, baseUpdates},
      {"a base removed", "TBase", nullptr, kBasesChanged, baseUpdates},
      {"a base replaced by another", "TBase", "TOther", kBasesChanged,
       {{0x8002, 101, "", ""}, {0x0002, 101, "", "byId"}, {0x8002, 102, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dict.GetApplicationTable()->DeleteBranches();
    NxMetaPersClass* stored = Person(true);
    // A null name means that this side has no base. The base has to be in the dictionary already,
    // since it is attached by its name.
    if (c.storedBase != nullptr) dict.Base(stored, c.storedBase);
    NxMetaPersClass* added = Person(false);
    if (c.addedBase != nullptr) dict.Base(added, c.addedBase);
    u16 flags = 0;
    EXPECT_EQ(stored->SameDescription(added, flags),
              c.flags != 0 ? WRN_NX_SAME_DESCS_NEW_VERSION : WRN_NX_SAME_DESCS_OLD_VERSION);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(Updates(), c.updates);
    // A changed list of bases marks the stored class.
    EXPECT_EQ((stored->GetClassAttr() & NxOLD_INHERITANCE) != 0, c.flags != 0);
    dict.Hide(stored);
  }
}

TEST_F(Compare, ABaseWhoseStructureChangedIsALayoutChangeOfTheDerivedClass) {
  // The base was re-added in this modification with a structure change.
  NxMetaPersClass* base = Class("TBase", 101, true);
  // The change bits of a description sit in its attribute word, shifted up by NxSD_TMP_SW beside
  // the modified flag. The shift works on int, so the result is cast back to u16.
  base->SetAttr(static_cast<u16>(NxSD_DESC_MODIFIED |
                                 ((SAME_DESCS_STRUCTURE_CHANGED | SAME_DESCS_MIN_STRUCT_CHANGED)
                                  << NxSD_TMP_SW)));
  NxMetaPersClass* stored = Person(true);
  dict.Base(stored, "TBase");
  NxMetaPersClass* added = Person(false);
  dict.Base(added, "TBase");
  u16 flags = 0;
  EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_NEW_VERSION);
  // Both sides name the same base, yet the derived class needs a new version because the base's
  // part of its layout changed. Only the disk bit is reported, without the base's own structure
  // bits.
  EXPECT_EQ(flags, SAME_DESCS_DISK_LAYOUT_CHANGED);
  // Not a structure change of the derived class itself.
  EXPECT_EQ(stored->GetClassAttr() & NxOLD_INHERITANCE, 0);
  EXPECT_EQ(stored->GetAttr() & NxSD_DESC_MODIFIED, 0);
}

TEST_F(Compare, ABaseOfTheSameNameButAnotherNumberIsAStructureChange) {
  // The stored class's base was class 101; the name now belongs to 105.
  NxMetaPersClass* old = Class("TBase", 101, false);
  Class("TBase", 105, true);
  NxMetaPersClass* stored = Person(true);
  // The base is first attached by name, which finds class 105, and then its handle is replaced by
  // that of the hidden class 101. The new class keeps 105, so the names agree and the numbers
  // differ.
  dict.Base(stored, "TBase")->SetHandle(old->GetHandle());
  NxMetaPersClass* added = Person(false);
  dict.Base(added, "TBase");
  u16 flags = 0;
  EXPECT_EQ(stored->SameDescription(added, flags), WRN_NX_SAME_DESCS_NEW_VERSION);
  EXPECT_EQ(flags, SAME_DESCS_STRUCTURE_CHANGED | SAME_DESCS_DISK_LAYOUT_CHANGED);
  EXPECT_NE(stored->GetClassAttr() & NxOLD_INHERITANCE, 0);
  // This differs from the previous test, where the base kept its number: here the stored class is
  // marked both for its old inheritance and as modified.
  EXPECT_NE(stored->GetAttr() & NxSD_DESC_MODIFIED, 0);
}

TEST_F(Compare, IndexEntries) {
  // One word holds the significance together with flags such as NxIDX_UNIQUE, which is why the
  // rows pass either a small number or a flag constant.
  auto member = [](const char* name, u16 word) {
    auto* e = new NxIdxMemberEntry();
    e->membername = NxString(name);
    e->SetFlagWord(word);
    return e;
  };
  auto compound = [](std::vector<NxIdxEntry*> parts) {
    auto* e = new NxIdxCompoundEntry();
    for (NxIdxEntry* p : parts) e->Append(p);
    return e;
  };
  auto fulltext = [](const char* text, std::vector<std::pair<std::string, std::string>> params) {
    auto* e = new NxIdxFulltextEntry();
    e->membername = NxString(text);
    for (const auto& [name, value] : params) e->parameters.Append(name, value, 1);
    return e;
  };
  struct Case {
    const char* what;
    // The entries are created when the table is built and deleted in the loop, so each row needs
    // objects of its own. Sharing one between two rows would delete it twice.
    NxIdxEntry* stored;
    NxIdxEntry* added;
    // A significance of 0 counts as unset and fits any stored one in these rows: 3 against 0 keeps
    // the old version, while 3 against 4 needs a new one.
    int verdict;
  } cases[] = {
      {"same member", member("a", 3), member("a", 3), WRN_NX_SAME_DESCS_OLD_VERSION},
      {"one significance unset", member("a", 3), member("a", 0), WRN_NX_SAME_DESCS_OLD_VERSION},
      {"other significance", member("a", 3), member("a", 4), WRN_NX_SAME_DESCS_NEW_VERSION},
      {"unique now", member("a", 0), member("a", NxIDX_UNIQUE), WRN_NX_SAME_DESCS_NEW_VERSION},
      {"code-set order now", member("a", 0), member("a", NxIDX_CODESET),
       WRN_NX_SAME_DESCS_NEW_VERSION},
      {"other member", member("a", 0), member("b", 0), WRN_NX_SAME_DESCS_NEW_VERSION},
      {"another kind", member("a", 0), compound({member("a", 0)}), WRN_NX_SAME_DESCS_NEW_VERSION},
      {"same components", compound({member("a", 0), member("b", 0)}),
       compound({member("a", 0), member("b", 0)}), WRN_NX_SAME_DESCS_OLD_VERSION},
      {"one component more", compound({member("a", 0)}), compound({member("a", 0), member("b", 0)}),
       WRN_NX_SAME_DESCS_NEW_VERSION},
      {"a component descending", compound({member("a", 0), member("b", 0)}),
       compound({member("a", 0), member("b", NxIDX_DESCENDING)}), WRN_NX_SAME_DESCS_NEW_VERSION},
      {"same full-text parameters", fulltext("t", {{"lang", "de"}}), fulltext("t", {{"lang", "de"}}),
       WRN_NX_SAME_DESCS_OLD_VERSION},
      {"another parameter value", fulltext("t", {{"lang", "de"}}), fulltext("t", {{"lang", "en"}}),
       WRN_NX_SAME_DESCS_NEW_VERSION},
      {"a parameter more", fulltext("t", {{"lang", "de"}}),
       fulltext("t", {{"lang", "de"}, {"stem", "1"}}), WRN_NX_SAME_DESCS_NEW_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entries have no flags argument, so the verdict is all they report. Even another member or
    // another kind of entry gives a new version here, not the different verdict.
    EXPECT_EQ(c.stored->SameDescription(c.added), c.verdict);
    delete c.stored;
    delete c.added;
  }
}

TEST_F(Compare, IndexDefinitions) {
  auto definition = [](const char* cls, const char* index, bool withEntry) {
    auto* d = new NxIdxDesc();
    d->linkname = NxString(cls);
    d->indexname = NxString(index);
    // Without an entry the definition has only its names, which lets a row compare a complete
    // definition with an empty one.
    if (withEntry) {
      auto* e = new NxIdxMemberEntry();
      e->membername = NxString("a");
      d->AppendIdxEntry(e);
    }
    return d;
  };
  struct Case {
    const char* what;
    NxIdxDesc* stored;
    NxIdxDesc* added;
    // The index name decides whether two definitions belong together, so ix against iy is
    // different. A change of the declaring class or a missing entry still leaves the same index in
    // a new version.
    int verdict;
  } cases[] = {
      {"same", definition("C", "ix", true), definition("C", "ix", true),
       WRN_NX_SAME_DESCS_OLD_VERSION},
      {"declared by another class", definition("C", "ix", true), definition("D", "ix", true),
       WRN_NX_SAME_DESCS_NEW_VERSION},
      {"another index", definition("C", "ix", true), definition("C", "iy", true),
       WRN_NX_DIFFERENT_DESCS},
      {"no entry", definition("C", "ix", true), definition("C", "ix", false),
       WRN_NX_SAME_DESCS_NEW_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.stored->SameDescription(c.added), c.verdict);
    // The wrappers are given names and no definitions. Names that differ, such as ix and other,
    // must settle the verdict by themselves.
    NxIndexDesc was, now;
    was.indexname = c.stored->indexname;
    now.indexname = NxString("other");
    EXPECT_EQ(was.SameDescription(&now), WRN_NX_DIFFERENT_DESCS);
    delete c.stored;
    delete c.added;
  }
}

TEST_F(Compare, SetsAndReferences) {
  NxMetaPersClass* target = Class("TAddress", 101, true);
  (void)target;
  Class("TPlace", 102, true);
  // The flag chooses whether the reference type can be found by look-ups, as with the classes of
  // the fixture, so one lambda builds both sides of a comparison.
  auto onDemand = [this](const char* link, bool stored) {
    auto* d = new NxMetaOnDemand();
    NxString name(link);
    d->SetLinkName(name);
    return stored ? dict.Add(d, "TRef", 103) : dict.AddHidden(d, "TRef", 103);
  };
  u16 flags = 0;
  EXPECT_EQ(onDemand("TAddress", true)->SameDescription(onDemand("TAddress", false), flags),
            WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(flags, 0);
  // flags needs no reset before this call, because the line above has just shown that it is 0.
  EXPECT_EQ(onDemand("TAddress", true)->SameDescription(onDemand("TPlace", false), flags),
            WRN_NX_SAME_DESCS_NEW_VERSION);
  EXPECT_EQ(flags, SAME_DESCS_DISK_LAYOUT_CHANGED);

  auto classSet = [this](const char* link, NxAccessMethod access, NxSetType type, bool stored) {
    auto* s = new NxMetaPersClassSet();
    NxString name(link);
    s->SetLinkName(name);
    s->SetItemAccMeth(access);
    s->SetSetType(type);
    return stored ? dict.Add(s, "TSet", 104) : dict.AddHidden(s, "TSet", 104);
  };
  struct Case {
    const char* what;
    const char* link;
    NxAccessMethod access;
    NxSetType type;
    u16 flags;
  } cases[] = {
      {"same", "TAddress", NxINDIRECT, NxCSET, 0},
      {"other set type", "TAddress", NxINDIRECT, NxLSET, SAME_DESCS_MEM_LAYOUT_CHANGED},
      {"other element access", "TAddress", NxDIRECT, NxCSET, SAME_DESCS_MEM_LAYOUT_CHANGED},
      {"other element class held by reference", "TPlace", NxINDIRECT, NxCSET,
       SAME_DESCS_MEM_LAYOUT_CHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // flags is declared outside the loop and shared with the checks before and after it, so each
    // row must start from 0.
    flags = 0;
    EXPECT_EQ(classSet("TAddress", NxINDIRECT, NxCSET, true)
                  ->SameDescription(classSet(c.link, c.access, c.type, false), flags),
              c.flags != 0 ? WRN_NX_SAME_DESCS_NEW_VERSION : WRN_NX_SAME_DESCS_OLD_VERSION);
    EXPECT_EQ(flags, c.flags);
  }
  // Embedded elements of another class change the record.
  flags = 0;
  // With direct access on both sides, going from TAddress to TPlace gives the disk bit. The same
  // change with indirect access, in the last row above, gives only the memory bit.
  EXPECT_EQ(classSet("TAddress", NxDIRECT, NxCSET, true)
                ->SameDescription(classSet("TPlace", NxDIRECT, NxCSET, false), flags),
            WRN_NX_SAME_DESCS_NEW_VERSION);
  EXPECT_EQ(flags, SAME_DESCS_DISK_LAYOUT_CHANGED);
}

TEST_F(Compare, TheBaseStructureComparison) {
  Class("TBase", 101, true);
  Class("TOther", 102, true);
  NxMetaPersClass* a = Class("TA", 103, true);
  dict.Base(a, "TBase");
  NxMetaPersClass* same = Class("TA", 103, false);
  dict.Base(same, "TBase");
  NxMetaPersClass* replaced = Class("TA", 103, false);
  dict.Base(replaced, "TOther");
  NxMetaPersClass* none = Class("TA", 103, false);
  // SameInheritance looks at the bases alone and takes no flags. A replaced base and a missing
  // base both give a new version, and only the equal list keeps the old one.
  EXPECT_EQ(a->SameInheritance(same), WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(a->SameInheritance(replaced), WRN_NX_SAME_DESCS_NEW_VERSION);
  EXPECT_EQ(a->SameInheritance(none), WRN_NX_SAME_DESCS_NEW_VERSION);
}

TEST_F(Compare, ReferenceMembersCompareWhatTheyReferTo) {
  Class("TAddress", 101, true);
  Class("TPlace", 102, true);
  // Each reference type is stored under its own name and number and links to a class by name. The
  // members below name the reference type, so the class is reached in two steps.
  auto onDemand = [this](const char* name, const char* target, u16 number) {
    auto* d = new NxMetaOnDemand();
    NxString link(target);
    d->SetLinkName(link);
    return dict.Add(d, name, number);
  };
  onDemand("TAddressRef", "TAddress", 103);
  onDemand("TPlaceRef", "TPlace", 104);
  struct Case {
    const char* what;
    const char* link;
    int verdict;
  } cases[] = {
      {"the same reference", "TAddressRef", WRN_NX_SAME_DESCS_OLD_VERSION},
      // Another reference type is another member.
      {"a reference of another type", "TPlaceRef", WRN_NX_DIFFERENT_DESCS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxMetaPersClass* stored = Class("TPerson", 100, true);
    dict.Member<NxOnDemandMember>(stored, "home", "TAddressRef");
    NxMetaPersClass* added = Class("TPerson", 100, false);
    dict.Member<NxOnDemandMember>(added, "home", c.link);
    u16 flags = 0;
    // The members are compared directly, not through their classes. At this level another
    // reference type gives the different verdict, although the member is called home on both
    // sides.
    EXPECT_EQ(MemberAt(stored, 0)->SameDescription(MemberAt(added, 0), flags), c.verdict);
    // The bit is reported together with the different verdict, so a caller can still learn from
    // flags what kind of change it was.
    EXPECT_EQ(flags, c.verdict == WRN_NX_SAME_DESCS_OLD_VERSION ? 0 : SAME_DESCS_MEM_LAYOUT_CHANGED);
    dict.Hide(stored);
  }
}

TEST_F(Compare, PersistentContainersCompareTheirElements) {
  Class("TAddress", 101, true);
  Class("TPlace", 102, true);
  auto container = [this](const char* element, bool stored) {
    auto* c = new NxMetaPersContainer();
    NxString link(element);
    c->SetLinkName(link);
    c->SetClassAttr(NxCREATEABLE);
    return stored ? dict.Add(c, "TAddresses", 103) : dict.AddHidden(c, "TAddresses", 103);
  };
  u16 flags = 0;
  EXPECT_EQ(container("TAddress", true)->SameDescription(container("TAddress", false), flags),
            WRN_NX_SAME_DESCS_OLD_VERSION);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(container("TAddress", true)->SameDescription(container("TPlace", false), flags),
            WRN_NX_SAME_DESCS_NEW_VERSION);
  EXPECT_EQ(flags, SAME_DESCS_DISK_LAYOUT_CHANGED);
  // A stored container whose element cannot be had.
  flags = 0;
  // TNowhere is not in the dictionary. Both sides carry the same link name, yet the result is an
  // error instead of the old-version verdict, so equal names do not spare the look-up of the
  // element.
  EXPECT_EQ(container("TNowhere", true)->SameDescription(container("TNowhere", false), flags),
            ERR_NX_NO_CLASSDESC);
}

}  // namespace
