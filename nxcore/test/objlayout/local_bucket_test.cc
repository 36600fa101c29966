// The local bucket over the in-memory index service: the registration
// base and the bucket interface, names, the extent and its errors, the
// index entries and their set-up, index names the index file cannot tell
// apart, and opening from two threads.
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inc/internal/nxindexservice.h"
#include "inc/nxadmprops.h"
#include "inc/nxcrmgr.h"
#include "inc/nxerrordetails.h"
#include "inc/nxevalindex.h"
#include "inc/nxfilterdata.h"
#include "inc/nxidxbounds.h"
#include "inc/nxmodetexts.h"
#include "inc/nxposition.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxqrules.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/console_capture.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/rule_switches.h"
#include "storage/test/log_capture.h"

namespace nxtest {
namespace {

// A string without text may give a null pointer, from which a std::string must not be built. Such
// a string compares equal to an empty one in these tests.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// ---- Registration base and bucket interface ------------------------------------

// Gives every object the next id.
class CountingRegistry : public NxCRMgr {
 public:
  // Counts up before it assigns, so the first object gets 1 and 0 stays free to mean not
  // registered.
  int RegisterService(NxComReg* object, NxTransaction*) override {
    object->SetClRegId(++next);
    return 0;
  }
  // Puts the id back to 0 and counts the call, which lets a test see how many of the destroyed
  // objects had been registered.
  int UnRegisterService(NxComReg* object, NxTransaction*) override {
    ++unregistered;
    object->SetClRegId(0);
    return 0;
  }
  u64 next = 0;
  int unregistered = 0;
};

// A bucket without a handler keeps registration id 0. Serve refuses the job without writing to
// error, which therefore still holds the 0 set here, and UnRegister succeeds although there is
// nothing to take back.
TEST_F(LocalBucketTest, ALocalBucketStaysUnregisteredWithoutAServerHandler) {
  NxLocalBucket* bucket = Bucket(Class("Person", 123));
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(bucket->GetClRegId(), 0u);
  EXPECT_EQ(bucket->GetServiceKind(), NxSERVICE_BUCKET);
  EXPECT_EQ(bucket->GetServerHandler(), nullptr);
  NxNixoComJob* job = nullptr;
  int error = 0;
  EXPECT_EQ(bucket->Serve(nullptr, job, error), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(error, 0) << "no handler leaves the caller's error alone";
  EXPECT_EQ(bucket->UnRegister(), 0);
}

TEST_F(LocalBucketTest, ACursorIsRegisteredFromConstructionToDestruction) {
  CountingRegistry registry;
  // The registry must be in place before the cursor is built, since the constructor registers. The
  // inner block destroys both cursors while the registry is still installed, and it is taken out
  // again before it goes out of scope.
  base_.SetNxCRMgr(&registry);
  {
    NxLocalBucketCru cursor(&base_, &base_.resource_);
    EXPECT_EQ(cursor.GetClRegId(), 1u);
    EXPECT_EQ(cursor.GetServiceKind(), NxSERVICE_BUCKET_CURSOR);
    // -2 is the logical id of the extent, so a new cursor starts on the extent and not on a member
    // index.
    EXPECT_EQ(cursor.logicalIndexId, -2);
    EXPECT_EQ(cursor.IsFilter(), 0);
    NxLocalBucketCru copy(cursor);
    EXPECT_EQ(copy.GetClRegId(), 0u) << "a copy is not registered";
    EXPECT_EQ(copy.cast2NxLocalBucketCru(), &copy);
    // The filter belongs to the cursor from here on and is freed with it. Setting it on the copy
    // alone turns IsFilter from 0 to 1.
    copy.filter = new NxFilterData();
    EXPECT_EQ(copy.IsFilter(), 1);
  }
  // Two cursors were destroyed but one was registered: the copy with id 0 must not reach the
  // registry.
  EXPECT_EQ(registry.unregistered, 1);
  base_.SetNxCRMgr(nullptr);
}

TEST_F(LocalBucketTest, CallDestructorRunsInPlaceOrFrees) {
  // In place: the memory stays the caller's, the object is marked gone.
  alignas(NxLocalBucketCru) unsigned char room[sizeof(NxLocalBucketCru)];
  auto* placed = new (room) NxLocalBucketCru(&base_, nullptr);
  placed->filter = new NxFilterData();  // freed by the destructor, or the sanitizer tells
  // The argument is the object's own address, so the destructor runs and the memory is left alone.
  // Freeing it would be wrong here, as room lies on the stack.
  placed->CallDestructor(placed);
  // Null: the object frees itself (the sanitizer sees a leak otherwise).
  auto* heap = new NxLocalBucketCru(&base_, nullptr);
  heap->CallDestructor(nullptr);
}

// The number is checked first: 124 is refused without a look into the dictionary. For the bucket's
// own number the version counts if the flag is 1, so version 4 gives the dictionary's class with
// flag 1 and the bucket's own class with flag 0.
TEST_F(LocalBucketTest, GetClassDescAnswersByNumberAndVersion) {
  NxMetaPersClass* own = Class("Person", 123);
  NxMetaPersClass* other = dict_.Add(new NxMetaPersClass(), "Person", 123, 4);
  auto bucket = std::make_unique<NxLocalBucket>(&base_, own);
  struct Case {
    const char* name;
    NxClassId id;
    u16 withVersion;
    int rc;
    NxMetaPersClass* out;
    bool asksDictionary;
  };
  const Case cases[] = {
      {"own number and version, flag 1", NxClassId(123, 0), 1, 0, own, false},
      {"own number and version, flag 0", NxClassId(123, 0), 0, 0, own, false},
      {"another version, flag 1: the dictionary's", NxClassId(123, 4), 1, 0, other, true},
      {"another version, flag 0: the bucket's", NxClassId(123, 4), 0, 0, own, false},
      {"another number", NxClassId(124, 0), 1, ERR_NX_BUCKET_NO_CLASSDESC, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NxMetaPersClass* out = nullptr;
    // The dictionary's counter runs on over the rows and the set-up, so each row compares it with
    // its value just before the call.
    const int before = dict_.lookups;
    EXPECT_EQ(bucket->GetClassDesc(c.id, out, c.withVersion), c.rc);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(dict_.lookups != before, c.asksDictionary);
  }
  // A bucket without a class refuses even the number 123, which the dictionary knows.
  NxLocalBucket handleless(&base_, nullptr);
  NxMetaPersClass* out = nullptr;
  EXPECT_EQ(handleless.GetClassDesc(NxClassId(123, 0), out, 0), ERR_NX_BUCKET_NO_CLASSDESC);
}

TEST(ModeTexts, LockDepthAndWatchModesPrintAsTracesShowThem) {
  struct Watch {
    u16 bits;
    const char* text;
  };
  const Watch watches[] = {
      {0x3F, "UPDATE|DELETE|INSERT|LOCK|UNLOCK"},
      {0x3D, "STORE|DELETE|INSERT|LOCK|UNLOCK"},
      {0x2, ""},
      {0x1, "STORE"},
      {0x0, ""},
  };
  for (const Watch& w : watches) {
    // The text already in the string must survive: the function appends its words and returns the
    // whole, so 0x1 gives "was:STORE".
    NxString out("was:");
    EXPECT_EQ(std::string(GetWatchModeString(w.bits, out)), std::string("was:") + w.text)
        << std::hex << w.bits;
  }
  // A number that is no known mode gives question marks and not a null pointer, so a trace can
  // print the result unchecked.
  EXPECT_STREQ(GetLockModeString(0), "???");
  EXPECT_STREQ(GetLockModeString(1015), "NONE");
  EXPECT_STREQ(GetLockModeString(4124), "TRANSACT_WRITE");
  EXPECT_STREQ(GetLockModeString(32768), "EXCLUSIVE");
  EXPECT_STREQ(GetDepthModeString(NxNO_ONDEMAND), "NO_ONDEMAND");
  EXPECT_STREQ(GetDepthModeString(static_cast<NxDepthMode>(NxDepthModeDummy)), "DUMMY");
  EXPECT_STREQ(GetDepthModeString(static_cast<NxDepthMode>(7)), "???");
}

// ---- Names and the extent ---------------------------------------------------------

TEST_F(LocalBucketTest, NamesOfTheIndexFileTheExtentAndAMemberIndex) {
  NxMetaPersClass* person = Class("Person", 123);
  Path(person, 1, "byName");
  NxLocalBucket* bucket = Bucket(person);
  NxString name;
  ASSERT_EQ(bucket->GetName1(name), 0);
  // The class number is padded to five digits, so 123 becomes 00123.
  EXPECT_EQ(Text(name), "00123.idx");
  NxRef ref = Ref(person, 7);
  // The first store opens the extent by itself. Inside the class's own index file it is called
  // NxObjId, and the name is recorded twice because the open finds nothing and a create follows.
  ASSERT_EQ(bucket->StoreObjRef(nullptr, ref, 0), 0);
  EXPECT_EQ(base_.admin.service.names, (std::vector<std::string>{"NxObjId", "NxObjId"}))
      << "opened, then created";

  // A database that keeps one index file names the extent by the class.
  LinkDict dict;
  BucketBase merged(&dict);
  // The property is set before the bucket exists and opens. In a shared file NxObjId would be the
  // same for each class, so the extent's name carries the class number and name instead.
  merged.admin.SetProperties(NxADM_DBPROPS_MERGE_IXFILES);
  NxMetaPersClass* cls = dict.Add(new NxMetaPersClass(), "Person", 123);
  NxLocalBucket own(&merged, cls);
  ASSERT_EQ(own.OpenNew(), 0);
  EXPECT_EQ(merged.admin.service.names, (std::vector<std::string>{"_00123_Person"}));

  // The bucket of a dictionary's class.
  BucketAdmin admin(&dict_, &dict_);
  // The dictionary borrows this administration for the last part. It lives on the stack and dict_
  // outlives it, so the pointer is cleared before the test ends.
  dict_.SetAdmin(&admin);
  NxLocalBucket ofDictionary(&dict_, person);
  ASSERT_EQ(ofDictionary.GetName1(name), 0);
  EXPECT_EQ(Text(name), "_00123.idx");
  dict_.SetAdmin(nullptr);
}

// Follows one id through store, look-up and delete. found starts with the object id alone, so its
// class id can come from nowhere but the extent.
TEST_F(LocalBucketTest, TheExtentKeepsObjectIdsWithTheirClass) {
  NxMetaPersClass* person = Class("Person", 123);
  NxLocalBucket* bucket = Bucket(person);
  NxRef stored = Ref(person, 42);
  ASSERT_EQ(bucket->StoreObjRef(nullptr, stored, 0), 0);
  NxRef found;
  found.oid = stored.oid;
  ASSERT_EQ(bucket->RefreshObjRef(nullptr, found), 0);
  EXPECT_EQ((found.clid != person->GetDescId()), 0) << "the class id comes from the extent";
  // Starts at 1 so that the 0 checked below proves that GetNum writes the error on success too.
  int error = 1;
  EXPECT_EQ(bucket->GetNum(nullptr, &error, -2), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bucket->GetNum(nullptr, &error, 0), 1) << "0 and -2 both name the extent";

  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  details->Clear();
  NxRef unknown = Ref(person, 43);
  EXPECT_EQ(bucket->RefreshObjRef(nullptr, unknown), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(details->GetCount(), 0u) << "a missing object is no failure of the extent";

  ASSERT_EQ(bucket->DeleteObjRef(nullptr, stored), 0);
  EXPECT_EQ(bucket->GetNum(nullptr, &error, -2), 0);
  // found still carries the class id from the earlier look-up, and the call fails all the same:
  // the extent is asked again.
  EXPECT_EQ(bucket->RefreshObjRef(nullptr, found), ERR_NX_ALREADY_DELETED);
}

TEST_F(LocalBucketTest, ADuplicateIdFailsWithADetailExceptDuringAReorganisation) {
  NxMetaPersClass* person = Class("Person", 123);
  NxLocalBucket* bucket = Bucket(person);
  NxRef ref = Ref(person, 9);
  ASSERT_EQ(bucket->StoreObjRef(nullptr, ref, 0), 0);
  NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 1);
  // The details belong to the thread, which runs the other tests as well. What they left would
  // spoil the count of one below.
  details->Clear();
  // The caller gets the mapped code, while the detail keeps the plain ERR_NX_DUPLICATE_KEY, so the
  // two checks below compare with different values.
  const int mapped = base_.MapOperationalErrorCodes(ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(bucket->StoreObjRef(nullptr, ref, 0), mapped);
  ASSERT_EQ(details->GetCount(), 1u);
  NxErrorDetail* detail = details->GetFirst();
  EXPECT_EQ(detail->_errorcode, ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(detail->_originator, ref);
  EXPECT_EQ(Text(detail->_specific), "Person::AllSet");
  EXPECT_EQ(Text(detail->_detail), "StoreObjRef");
  details->Clear();

  // The switch is static and holds for the whole process, so it must be turned off again before
  // the test ends. The store in between is checked with EXPECT, which goes on after a failure, so
  // the line that resets it is reached.
  NxLocalAdmin::SetReorganisationRunning(true);
  EXPECT_EQ(bucket->StoreObjRef(nullptr, ref, 0), 0);
  NxLocalAdmin::SetReorganisationRunning(false);
  EXPECT_EQ(details->GetCount(), 0u);
  int error = 0;
  // The tolerated duplicate added nothing: the id is still counted once.
  EXPECT_EQ(bucket->GetNum(nullptr, &error, -2), 1);
}

TEST_F(LocalBucketTest, AClassWithoutExtentOpensButStoresNoId) {
  NxMetaPersClass* cls = Class("Abstract", 130, NxCREATEABLE | NxNOALLSET);
  NxLocalBucket* bucket = Bucket(cls);
  ASSERT_NE(bucket, nullptr);
  // With no extent to open, OpenNew has nothing to do and succeeds. The lack shows when an id is
  // to be stored, and the index service is asked in neither case.
  EXPECT_EQ(bucket->OpenNew(), 0);
  EXPECT_EQ(bucket->IsExtentOpen(), 0);
  NxRef ref = Ref(cls, 1);
  EXPECT_EQ(bucket->StoreObjRef(nullptr, ref, 0), ERR_NX_NO_INDEX);
  EXPECT_EQ(base_.admin.service.creates + base_.admin.service.opens, 0);
}

// ---- Index entries ---------------------------------------------------------------

TEST_F(LocalBucketTest, AClassTheListLacksGetsNewDescriptorsThatASecondBucketFinds) {
  UseList();
  NxMetaPersClass* person =
      Class("Person", 123, NxCREATEABLE, {{"byName", ""}, {"byAge", "DOZ-Index-Service"}});
  NxLocalBucket first(&base_, person);
  ASSERT_EQ(first.GetInitResult(), 0);
  ASSERT_EQ(list_->GetCount(), 3u);
  EXPECT_EQ(Text(list_->Element(0)->indexName), "") << "the extent sorts first";
  EXPECT_EQ(list_->Element(0)->kind, NxDBIDXDESC_KIND_UNIQUE);
  EXPECT_EQ(Text(list_->Element(1)->indexName), "byAge");
  EXPECT_EQ(Text(list_->Element(1)->serviceName), "") << "the default service is left empty";
  EXPECT_EQ(Text(list_->Element(2)->indexName), "byName");
  ASSERT_EQ(first.GetIndexEntryCount(), 3u);
  EXPECT_EQ(first.GetIndexEntry(0)->descriptor, list_->Element(0));
  // A descriptor alone gives no entry a logical id. The look-up by -2 finds nothing until the
  // extent is opened, though entry 0 already points to its descriptor.
  EXPECT_EQ(first.GetBkIdxSpec(-2), nullptr) << "found by id once opened";

  NxLocalBucket second(&base_, person);
  EXPECT_EQ(list_->GetCount(), 3u) << "no second set of descriptors";
  ASSERT_EQ(second.GetIndexEntryCount(), 3u);
  // Both buckets point to the same descriptors in the list, so a change of state there reaches
  // both.
  EXPECT_EQ(second.GetIndexEntry(2)->descriptor, list_->Element(2));
}

// Classes 129 and 131 stand right before and after the two entries of 130, so a search that ran
// one too far on either side would give three. The count of the list stays at four: no descriptor
// is added for an extent the class doesn't have.
TEST_F(LocalBucketTest, AClassWithoutExtentTakesExactlyItsListedIndexes) {
  UseList();
  Listed(129, "other");
  Listed(130, "byA");
  Listed(130, "byB");
  Listed(131, "");
  NxMetaPersClass* cls = Class("Abstract", 130, NxCREATEABLE | NxNOALLSET);
  NxLocalBucket bucket(&base_, cls);
  EXPECT_EQ(bucket.GetInitResult(), 0);
  EXPECT_EQ(bucket.GetIndexEntryCount(), 2u);
  EXPECT_EQ(list_->GetCount(), 4u);
}

TEST_F(LocalBucketTest, ADisabledIndexHasNoSpecAndOpensNothing) {
  UseList();
  Listed(123, "");
  Listed(123, "byName", NxDBIDXDESC_STATE_DISABLED);
  NxMetaPersClass* person = Class("Person", 123);
  Path(person, 1, "byName");
  NxLocalBucket* bucket = Bucket(person);
  const NxBkIdxSpecEntry* entry = nullptr;
  // The last argument asks to open the index if needed, and the disabled state wins over it. The
  // entry is still handed out, so a caller can tell a disabled index from an unknown one.
  EXPECT_EQ(bucket->GetIndexSpec(1, entry, 1), nullptr);
  EXPECT_NE(entry, nullptr);
  EXPECT_EQ(base_.admin.service.creates + base_.admin.service.opens, 0);
  EXPECT_EQ(bucket->IsIndexOpened(1), 0);
}

// Entries are sorted by name at first, so a stands at 1 and b at 2, while their paths carry the
// ids 2 and 1. Opening a with id 2 swaps the two, after which the position of an entry equals its
// logical id.
TEST_F(LocalBucketTest, AnOpenedMemberIndexMovesToThePositionOfItsId) {
  UseList();
  Listed(123, "");
  Listed(123, "a");
  Listed(123, "b");
  NxMetaPersClass* person = Class("Person", 123);
  NxIndexMP* a = Path(person, 2, "a");
  Path(person, 1, "b");
  NxLocalBucket* bucket = Bucket(person);
  ASSERT_EQ(Text(bucket->GetIndexEntry(1)->descriptor->indexName), "a");
  // The id is passed by reference, so it needs a variable of its own.
  short id = 2;
  ASSERT_EQ(bucket->OpenIndexTree("a", "", a, id, 1), 0);
  EXPECT_EQ(base_.admin.service.names.back(), "00123_a");
  const NxBkIdxSpecEntry* entry = nullptr;
  ASSERT_NE(bucket->GetIndexSpec(2, entry, 0), nullptr);
  EXPECT_EQ(Text(entry->descriptor->indexName), "a");
  EXPECT_EQ(entry->logicalIndexId, 2);
  EXPECT_EQ(Text(bucket->GetIndexEntry(2)->descriptor->indexName), "a");
  EXPECT_EQ(Text(bucket->GetIndexEntry(1)->descriptor->indexName), "b");
}

TEST_F(LocalBucketTest, AnIncompleteIndexThatCannotBeCreatedSaysSo) {
  UseList();
  Listed(123, "");
  NxDBIdxDescEntry* byName = Listed(123, "byName", NxDBIDXDESC_STATE_CONSTRUCTING);
  NxMetaPersClass* person = Class("Person", 123);
  NxIndexMP* path = Path(person, 1, "byName");
  NxLocalBucket* bucket = Bucket(person);
  struct Case {
    int created;
    u32 state;
    int rc;
  };
  // The error of the create alone doesn't decide. While the descriptor is CONSTRUCTING or
  // DEFERRED, the caller learns that the index is incomplete; once it is ACTIVE, the create's own
  // error comes back through MapInitialErrorCodes.
  const Case cases[] = {
      {ERR_NX_NO_INDEX, NxDBIDXDESC_STATE_CONSTRUCTING, ERR_NX_INDEX_INCOMPLETE},
      {ERR_NX_NO_ACCESS, NxDBIDXDESC_STATE_DEFERRED, ERR_NX_INDEX_INCOMPLETE},
      {ERR_NX_NO_INDEX, NxDBIDXDESC_STATE_ACTIVE, base_.MapInitialErrorCodes(ERR_NX_NO_INDEX)},
  };
  for (const Case& c : cases) {
    // The state is changed after the bucket was made. The bucket sees it because its entry points
    // to this descriptor in the list.
    byName->state = c.state;
    base_.admin.service.createResult = c.created;
    short id = 1;
    EXPECT_EQ(bucket->OpenIndexTree("byName", "", path, id, 1), c.rc) << c.state;
  }
}

TEST_F(LocalBucketTest, LogicalIdsComeFromSpecNamesOfTheClassesOwnPaths) {
  NxMetaPersClass* person = Class("Person", 123);
  Path(person, 3, "byName", "DOZ-Index-Service");
  // Another class has an index of the same name with id 4. The expected 3 shows that the class
  // number in the spec name counts as well.
  Path(dict_.Add(new NxMetaPersClass(), "Other", 124), 4, "byName", "DOZ-Index-Service");
  NxLocalBucket* bucket = Bucket(person);
  struct Case {
    const char* spec;
    const char* service;
    int rc;
    short id;
  };
  // A spec name is five digits, an underscore and the index name. The service must match too: the
  // same name under "other" is not found. A missing number, a dash for the underscore and a letter
  // among the digits are refused like an unknown name.
  const Case cases[] = {
      {"00123_byName", "DOZ-Index-Service", 0, 3},
      {"00123_byName", "other", ERR_NX_NO_INDEX, -1},
      {"00123_byAge", "DOZ-Index-Service", ERR_NX_NO_INDEX, -1},
      {"byName", "DOZ-Index-Service", ERR_NX_NO_INDEX, -1},
      {"", "DOZ-Index-Service", ERR_NX_NO_INDEX, -1},
      {"00123-byName", "DOZ-Index-Service", ERR_NX_NO_INDEX, -1},
      {"0a123_byName", "DOZ-Index-Service", ERR_NX_NO_INDEX, -1},
  };
  for (const Case& c : cases) {
    // 99 is neither a valid answer nor the -1 of a failure, so the check shows that id is written
    // in both cases.
    short id = 99;
    EXPECT_EQ(bucket->GetLogicalIndexId(c.spec, c.service, id), c.rc) << c.spec;
    EXPECT_EQ(id, c.id) << c.spec;
  }
}

TEST_F(LocalBucketTest, QueryErrorsOnObjectsBecomeWarnings) {
  NxRef invalid;
  NxRef valid = Ref(Class("Person", 123), 1);
  struct Case {
    int error;
    int warning;
    NxRef* ref;
    int errorAfter;
    int warningAfter;
  };
  // A missing object, or an error on an invalid reference, becomes 2017, and a locked or forbidden
  // one WRN_NX_LOCKED_OBJECTS. A warning already set stays: 2017 is not replaced by the lock
  // warning. ERR_NX_MEMORY with a valid reference remains an error, while the same code with an
  // invalid one turns into 2017.
  const Case cases[] = {
      {ERR_NX_ALREADY_DELETED, 0, nullptr, 0, 2017},
      {2017, 0, &valid, 0, 2017},
      {ERR_NX_NO_MEMBER, 0, nullptr, 0, 2017},
      {ERR_NX_MEMORY, 0, &invalid, 0, 2017},
      {ERR_NX_OBJECT_LOCKED, 0, &valid, 0, WRN_NX_LOCKED_OBJECTS},
      {ERR_NX_ACCESS_DENIED, 0, nullptr, 0, WRN_NX_LOCKED_OBJECTS},
      {WRN_NX_NO_PERMISSION, 0, nullptr, 0, WRN_NX_NO_PERMISSION},
      {ERR_NX_OBJECT_LOCKED, 2017, nullptr, 0, 2017},
      {ERR_NX_MEMORY, 0, &valid, ERR_NX_MEMORY, 0},
  };
  for (const Case& c : cases) {
    int error = c.error;
    int warning = c.warning;
    EXPECT_EQ(NxLocalBucket::MapQueryErrorCodesToWarning(error, warning, c.ref), 0);
    EXPECT_EQ(error, c.errorAfter) << c.error;
    EXPECT_EQ(warning, c.warningAfter) << c.error;
  }
}

TEST_F(LocalBucketTest, TheClassOfAReferenceComesFromTheBucketOrTheDictionary) {
  NxMetaPersClass* own = Class("Person", 123);
  NxMetaPersClass* newer = dict_.Add(new NxMetaPersClass(), "Person", 123, 2);
  NxMetaPersClass* other = Class("Other", 124);
  NxLocalBucket bucket(&base_, own);
  struct Case {
    NxClassId id;
    u16 withVersion;
    NxMetaPersClass* given;
    int rc;
    NxMetaPersClass* out;
  };
  // A class already given is kept as it is. Unlike GetClassDesc, a foreign number is looked up in
  // the dictionary, so 124 succeeds here. For the unknown 125 the call fails, yet desc is still
  // set to the bucket's own class, so a caller must go by the return code and not by the pointer.
  const Case cases[] = {
      {NxClassId(124, 0), 0, other, 0, other},
      {NxClassId(123, 0), 1, nullptr, 0, own},
      {NxClassId(123, 2), 1, nullptr, 0, newer},
      {NxClassId(123, 2), 0, nullptr, 0, own},
      {NxClassId(124, 0), 0, nullptr, 0, other},
      {NxClassId(125, 0), 1, nullptr, ERR_NX_NO_CLASSDESC, own},
  };
  for (const Case& c : cases) {
    NxRef ref;
    ref.clid = c.id;
    NxMetaPersClass* desc = c.given;
    EXPECT_EQ(bucket.GetRefClassDesc(ref, desc, c.withVersion), c.rc)
        << c.id.classNumber << "v" << c.id.version;
    EXPECT_EQ(desc, c.out) << c.id.classNumber << "v" << c.id.version;
  }
}

TEST_F(LocalBucketTest, ClosingTheExtentEndsTheSessionAndASchemaUpdateOpensItAgain) {
  NxMetaPersClass* person = Class("Person", 123);
  NxLocalBucket* bucket = Bucket(person);
  NxRef ref = Ref(person, 3);
  // The store opens the extent, which gives the close below something to end.
  ASSERT_EQ(bucket->StoreObjRef(nullptr, ref, 0), 0);
  ASSERT_EQ(bucket->CloseIndexFile(), 0);
  EXPECT_EQ(base_.admin.service.IsSessionOpen(), 0);
  EXPECT_EQ(bucket->IsIndexOpened(-2), 0);
  EXPECT_EQ(bucket->CloseIndexFile(), 0) << "a closed extent closes nothing";

  LinkDict dict;
  // A second dictionary and base bring an index service whose counts start at 0, so one open and
  // one create can be checked exactly.
  BucketBase updated(&dict);
  NxMetaPersClass* cls = dict.Add(new NxMetaPersClass(), "Person", 123);
  ASSERT_EQ(updated.admin.UpdateBucket(cls), 0);
  EXPECT_EQ(updated.admin.service.opens, 1);
  EXPECT_EQ(updated.admin.service.creates, 1) << "opened, then created";
  NxBucket* found = nullptr;
  // The last argument 0 finds a bucket that exists and makes none, so success proves that
  // UpdateBucket registered it.
  ASSERT_EQ(updated.manager.GetBucket(cls->GetDescId(), found, 0), 0);
  EXPECT_EQ(found->IsIndexOpened(-2), 1);
  EXPECT_EQ(updated.admin.UpdateBucket(cls), 0) << "a second bucket of the class is dropped";
}

class LocalBucketSpecs : public LocalBucketTest {
 protected:
  // Person's bucket with its extent and the member indexes a (id 1) and
  // b (id 2).
  NxLocalBucket* PersonWithIndexesAAndB() {
    // The list must be in use before Listed can fill it, and descriptors and paths must stand
    // before the bucket is made from them. The ids 1 and 2 equal the sorted positions of a and b,
    // so opening them moves no entry.
    UseList();
    Listed(123, "");
    Listed(123, "a");
    Listed(123, "b");
    NxMetaPersClass* person = Class("Person", 123);
    Path(person, 1, "a");
    Path(person, 2, "b");
    return Bucket(person);
  }
};

// A spec once found is answered again without the bucket's section, but
// only for the index it was found for and only while no entry or spec of
// the bucket changed since.
TEST_F(LocalBucketSpecs, AFoundSpecIsAnsweredAgainOnlyForItsIndexAndUntilTheEntriesChange) {
  NxLocalBucket* bucket = PersonWithIndexesAAndB();
  const NxBkIdxSpecEntry* entry = nullptr;
  // These first look-ups open the three indexes, so the later ones with a last argument of 0 have
  // specs to find.
  NxIndexSpec* extent = bucket->GetIndexSpec(-2, entry, 1);
  NxIndexSpec* a = bucket->GetIndexSpec(1, entry, 1);
  NxIndexSpec* b = bucket->GetIndexSpec(2, entry, 1);
  ASSERT_NE(extent, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  struct Case {
    short id;
    NxIndexSpec* spec;
    const char* name;
  };
  // Each look-up follows one of another index (two member indexes share
  // what a look-up keeps).
  for (const Case& c : {Case{1, a, "a"}, Case{2, b, "b"}, Case{-2, extent, ""}, Case{0, extent, ""},
                        Case{1, a, "a"}, Case{1, a, "a"}, Case{2, b, "b"}}) {
    // Cleared before each look-up, so an entry left by the previous one can't pass for an answer.
    entry = nullptr;
    EXPECT_EQ(bucket->GetIndexSpec(c.id, entry, 0), c.spec) << "index " << c.id;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Text(entry->descriptor->indexName), c.name) << "index " << c.id;
  }
  // Closed specs are not handed out again: each look-up sees the entries
  // as they are now.
  ASSERT_EQ(bucket->CloseIndexTree(), 0);
  for (short id : {-2, 1, 2}) {
    entry = nullptr;
    EXPECT_EQ(bucket->GetIndexSpec(id, entry, 0), nullptr) << "index " << id;
    // A closed member index has no logical id until it opens again.
    if (entry != nullptr) {
      EXPECT_EQ(entry->indexSpec, nullptr) << "index " << id;
    }
  }
  // Opened again, each index answers its new spec.
  for (short id : {-2, 1, 2}) {
    entry = nullptr;
    NxIndexSpec* opened = bucket->GetIndexSpec(id, entry, 1);
    ASSERT_NE(opened, nullptr) << "index " << id;
    // The new spec is compared with its entry and not with the old pointer, because the allocator
    // may hand out the same address again.
    EXPECT_EQ(entry->indexSpec, opened) << "index " << id;
    EXPECT_EQ(bucket->GetIndexSpec(id, entry, 0), opened) << "index " << id;
  }
}

// ---- Names the index file cannot tell apart ----------------------------------------

TEST_F(LocalBucketTest, TwoIndexNamesEqualInTheIndexFilesLengthAreRefused) {
  UseList();
  NxMetaPersClass* cls =
      Class("Person", 123, NxCREATEABLE,
            {{"a23456789012345678901234_x", ""}, {"a23456789012345678901234_y", ""}});
  NxLogCapture log;
  // The clash is found before anything is built: no bucket is registered, the list stays empty and
  // the service is not asked, so a refused class leaves nothing to undo.
  EXPECT_EQ(base_.admin.OpenBucket(cls, 1), ERR_NX_INDEX_EXISTS);
  NxBucket* found = nullptr;
  EXPECT_EQ(base_.manager.GetBucket(cls->GetDescId(), found, 0), ERR_NX_BUCKET_NOT_FOUND);
  EXPECT_EQ(list_->GetCount(), 0u) << "no descriptor was added";
  EXPECT_EQ(base_.admin.service.creates + base_.admin.service.opens, 0);
  EXPECT_EQ(log.Count("00123_a23456789012345678901234_x and 00123_a23456789012345678901234_y"),
            1);
}

TEST_F(LocalBucketTest, IndexNamesThatDifferInTheIndexFilesLengthOpenTwoTrees) {
  UseList();
  NxMetaPersClass* cls =
      Class("Person", 123, NxCREATEABLE,
            {{"a234567890123456789012x_x", ""}, {"a234567890123456789012y_x", ""}});
  // The spec names "00123_a234567890123456789012x_x" and "..y_x" differ in
  // their 29th character.
  NxIndexMP* paths[] = {Path(cls, 1, "a234567890123456789012x_x"),
                        Path(cls, 2, "a234567890123456789012y_x")};
  NxLocalBucket* bucket = Bucket(cls);
  ASSERT_NE(bucket, nullptr);
  const NxBkIdxSpecEntry* entry = nullptr;
  // Sorted by name, the x index stands at entry 1 and the y index at entry 2, which are also the
  // ids of their paths. So opening the first doesn't move the second from its place.
  for (short id : {1, 2}) {
    short open = id;
    const NxBkIdxSpecEntry* e = bucket->GetIndexEntry(static_cast<u32>(id));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(bucket->OpenIndexTree(e->descriptor->indexName, "", paths[id - 1], open, 1), 0);
  }
  NxIndexSpec* x = bucket->GetIndexSpec(1, entry, 0);
  NxIndexSpec* y = bucket->GetIndexSpec(2, entry, 0);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_NE(x, y);
  // Two creates show that the service didn't take the second name for the first, which the two
  // different specs alone would not prove.
  EXPECT_EQ(base_.admin.service.creates, 2);
}

// ---- Two threads -----------------------------------------------------------------------

TEST_F(LocalBucketTest, TwoThreadsOpeningOneClassEndWithOneBucket) {
  NxMetaPersClass* person = Class("Person", 123);
  NxBucket* seen[2] = {nullptr, nullptr};
  int results[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value, since the loop changes it while the threads run. Each thread writes
    // its own slot of the arrays, and they are read after both joins, so no lock is needed.
    threads.emplace_back([&, i] {
      results[i] = base_.manager.GetBucket(person->GetDescId(), seen[i], 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(LocalBucketSpecs, TwoThreadsLookingUpIndexesInTurnEachGetTheSpecAsked) {
  NxLocalBucket* bucket = PersonWithIndexesAAndB();
  NxIndexSpec* expected[3] = {};
  for (short id = 0; id < 3; ++id) {
    const NxBkIdxSpecEntry* entry = nullptr;
    // The indexes are opened before the threads start. Their look-ups then find open specs, and
    // the expected pointers stay the same for the whole run.
    expected[id] = bucket->GetIndexSpec(id, entry, 1);
    ASSERT_NE(expected[id], nullptr) << "index " << id;
  }
  // The two member indexes share what a look-up keeps: each thread's
  // look-ups replace what the other's left there.
  int wrong[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The second thread is one index ahead: at i = 0 the threads ask for 0 and 1, at i = 1 for
        // 1 and 2, at i = 2 for 2 and 0. So each keeps replacing what the other has just looked
        // up.
        const short id = static_cast<short>((i + t) % 3);
        const NxBkIdxSpecEntry* entry = nullptr;
        NxIndexSpec* spec = bucket->GetIndexSpec(id, entry, 0);
        // Spec and entry are checked as a pair: a look-up that mixed the spec of one index with
        // the entry of another would count as wrong. The counter belongs to the thread, so it can
        // be a plain int.
        if (spec != expected[id] || entry == nullptr || entry->indexSpec != spec) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

TEST_F(LocalBucketTest, TwoFirstUsesOfOneIndexOpenItOnce) {
  NxMetaPersClass* person = Class("Person", 123);
  NxLocalBucket* bucket = Bucket(person);
  NxIndexSpec* specs[2] = {nullptr, nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const NxBkIdxSpecEntry* entry = nullptr;
      specs[i] = bucket->GetIndexSpec(-2, entry, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_NE(specs[0], nullptr);
  EXPECT_EQ(specs[0], specs[1]);
  // The sum tells more than the equal pointers: a second thread that had gone to the service again
  // would raise it above 2, even if both ended up with the same spec.
  EXPECT_EQ(base_.admin.service.opens + base_.admin.service.creates, 2)
      << "one open that finds nothing, one create";
}

}  // namespace
}  // namespace nxtest

namespace nxtest {
namespace {

// ---- The optimizer's index estimate -------------------------------------------

class IndexEstimate : public LocalBucketTest {
 protected:
  // Person with its extent and the member index byName (id 1), opened.
  NxLocalBucket* WithIndex() {
    // Index 1 is opened here, so the estimates in the tests below reach the service and don't have
    // to open it first.
    UseList();
    Listed(123, "");
    Listed(123, "byName");
    NxMetaPersClass* person = Class("Person", 123);
    Path(person, 1, "byName");
    NxLocalBucket* bucket = Bucket(person);
    const NxBkIdxSpecEntry* entry = nullptr;
    EXPECT_NE(bucket->GetIndexSpec(1, entry, 1), nullptr);
    return bucket;
  }
  // Sets a rule for the test's life.
  void Rule(short number, bool on) { rules_.Set(number, on); }

  RuleSwitches rules_;
};

TEST_F(IndexEstimate, WithoutAnIndexTheValuesTypeBoundsIt) {
  NxLocalBucket* bucket = Bucket(Class("Person", 123));
  NxTrueElem element;
  NxIdxBounds bounds;
  // Both operators start at 0, so the bits checked after the call were set by it.
  bounds.lowerOperator = 0;
  bounds.upperOperator = 0;
  const i32 value = 4;
  u16 op = NxCMP_EQ;
  // -1 names no index, so the estimate is made without the index service and the value's type
  // alone supplies the bounds. The cast is needed because the parameter isn't const.
  EXPECT_EQ(bucket->EvalIndex(nullptr, -1, NxINT_T, op, const_cast<i32*>(&value), NX_FORMAT_RECORD,
                              1, &bounds, &element),
            0);
  EXPECT_NE(bounds.lowerKey, nullptr);
  EXPECT_NE(bounds.upperKey, nullptr);
  // An equality bounds the value on both sides, inclusive: a bound the
  // type left without operator takes the condition's.
  EXPECT_NE(bounds.lowerOperator & NxCMP_EQ, 0);
  EXPECT_NE(bounds.upperOperator & NxCMP_EQ, 0);
  // Releases the keys the estimate put into the bounds. It comes after the checks that read them.
  bounds.DeInit();
}

TEST_F(IndexEstimate, UnknownIndexesAndIndexesWithoutSpecAreRefused) {
  NxLocalBucket* bucket = WithIndex();
  NxTrueElem element;
  u16 op = NxCMP_EQ;
  // The bucket has the extent and index 1, so id 5 matches no entry. The service isn't reached
  // either: the count checked after the next call is 1, not 2.
  EXPECT_EQ(bucket->EvalIndex(nullptr, 5, NxINT_T, op, nullptr, 4, 0, nullptr, &element),
            ERR_NX_NO_INDEX);
  // The index is known and open: the service answers.
  EXPECT_EQ(bucket->EvalIndex(nullptr, 1, NxINT_T, op, nullptr, 4, 0, nullptr, &element), 0);
  EXPECT_EQ(base_.admin.service.evaluations, 1);
  // A spec that lost its service is refused, and no service is asked.
  const NxBkIdxSpecEntry* entry = nullptr;
  NxIndexSpec* spec = bucket->GetIndexSpec(1, entry, 1);
  ASSERT_NE(spec, nullptr);
  // The service pointer is kept and put back after the refusal, because the bucket still needs it
  // to close the index when the fixture ends.
  NxIndexService* service = spec->service;
  spec->service = nullptr;
  EXPECT_EQ(bucket->EvalIndex(nullptr, 1, NxINT_T, op, nullptr, 4, 0, nullptr, &element),
            ERR_NX_INDEX_SPEC_INVALID);
  spec->service = service;
  EXPECT_EQ(base_.admin.service.evaluations, 1);
}

TEST_F(IndexEstimate, TheRulesChooseTheEstimateAndItsLine) {
  NxLocalBucket* bucket = WithIndex();
  NxTrueElem element;
  NxIdxBounds bounds;
  const i32 value = 4;
  // Rule 7 chooses how the service estimates: off asks for interpolation, on for the walk. Rule 9
  // decides whether the line is printed. The second half turns both round, so each rule is seen in
  // both positions.
  Rule(7, false);  // no walk over the tree's shape: interpolation
  Rule(9, true);
  // The bit 0x20 beside the operator appears as ICase in the printed line, next to the <= of
  // NxCMP_LTE.
  u16 op = static_cast<u16>(NxCMP_LTE | 0x20);
  ConsoleCapture console;
  EXPECT_EQ(bucket->EvalIndex(nullptr, 1, NxINT_T, op, const_cast<i32*>(&value), NX_FORMAT_RECORD,
                              1, &bounds, &element),
            0);
  EXPECT_EQ(base_.admin.service.lastEvaluationFlag, NxEvalIndexSpec::kInterpolate);
  EXPECT_EQ(console.text, "EstimationInfo: CmpOp=(<=,ICase), TypeId=" + std::to_string(NxINT_T) +
                              ", Estimated=0.000000, Values=0\n");
  bounds.DeInit();
  Rule(7, true);
  Rule(9, false);
  // A fresh pair of bounds: the first was released by DeInit, and its operators would otherwise
  // carry over into this estimate.
  NxIdxBounds again;
  // A second capture, so the line printed by the first call can't be mistaken for output of this
  // one.
  ConsoleCapture quiet;
  EXPECT_EQ(bucket->EvalIndex(nullptr, 1, NxINT_T, op, const_cast<i32*>(&value), NX_FORMAT_RECORD,
                              1, &again, &element),
            0);
  EXPECT_EQ(base_.admin.service.lastEvaluationFlag, NxEvalIndexSpec::kWalk);
  EXPECT_EQ(quiet.text, "");
  again.DeInit();
}

}  // namespace
}  // namespace nxtest
