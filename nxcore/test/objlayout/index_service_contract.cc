// The index-service contract suite (see the header).
#include "nxcore/test/objlayout/index_service_contract.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/objlayout/index_query_support.h"

namespace nxtest {

// Builds the state the tests here share: a target from the parameter, a service with its session
// open, a surrogate index over object ids that refuses a second entry for a key, and a member
// index that accepts one. A failed ASSERT returns at once and gtest then skips the test body, so a
// body may use the service and both specs without testing them for null.
void IndexServiceContract::SetUp() {
  target_ = GetParam().make();
  ASSERT_NE(target_, nullptr);
  service_ = target_->MakeService();
  ASSERT_NE(service_, nullptr);
  // Position walks and the spec checks go through this interface, so a service whose cast gives
  // null fails here and not in the middle of a walk.
  positional_ = service_->cast2NxPositionalIndexService();
  ASSERT_NE(positional_, nullptr);
  ASSERT_EQ(target_->OpenSession(service_, &base_), 0);
  ASSERT_EQ(target_->CreateIndex(service_, "NxObjId", true, surrogate_), 0);
  ASSERT_NE(surrogate_, nullptr);
  surrogate_->indexSpecId = NxINDEX_SURROGATE_SPEC_ID;  // the kernel marks it
  ASSERT_EQ(target_->CreateIndex(service_, "00100_member", false, member_), 0);
  ASSERT_NE(member_, nullptr);
}

// gtest calls this even after a fatal failure in SetUp, so each step first looks at what was
// really made. The indexes are closed while the session is still open, then the session, and the
// service is released last.
void IndexServiceContract::TearDown() {
  // A test may end with its own local resource still current. That object is gone by now, so it
  // must be unset before the service is called again.
  base_.SetCurrent(nullptr);
  if (service_ == nullptr) return;
  if (surrogate_ != nullptr) {
    EXPECT_EQ(service_->CloseIndex(surrogate_), 0);
  }
  if (member_ != nullptr) {
    EXPECT_EQ(service_->CloseIndex(member_), 0);
  }
  if (service_->IsSessionOpen()) {
    EXPECT_EQ(service_->CloseSession(nullptr), 0);
  }
  target_->Release(service_);
  service_ = nullptr;
}

namespace {

// Built at first use and kept until the program ends, so the lists given this pointer cannot
// outlive the type manager.
NxTypeMgr* Types() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return &types;
}

// Gives the bytes of a value in record format. The length is asked for first, with the same format
// and last argument as the store that follows, so the buffer has just the size the store fills.
std::string Stored(char type, const void* value) {
  NxTypeMgr* types = Types();
  std::string bytes(types->DiskLenGet(type, value, NX_FORMAT_RECORD, 1), '\0');
  (void)types->Store(type, bytes.data(), value, NX_FORMAT_RECORD, 1);
  return bytes;
}

// The number goes into L with H zero; IndexQuery::Objects reads L back, which is how the tests
// compare entries by plain numbers.
NxObjId Oid(u32 n) {
  NxObjId id;
  id.L = n;
  id.H = 0;
  return id;
}

std::string StoredOid(u32 n) {
  NxObjId id = Oid(n);
  return Stored(NxOBJID_T, &id);
}

std::string StoredClid(u16 number) {
  NxClassId id(number, 1);
  return Stored(NxCLID_T, &id);
}

// Entry data of the member index. The class id is the one IndexQuery puts into its query spec, so
// the entries belong to the class the query asks about.
std::string StoredRef(u32 n) {
  NxRef ref;
  ref.oid = Oid(n);
  ref.clid = NxClassId(100, 0);
  return Stored(NxREF_T, &ref);
}

// A responsible stream of the given strings.
class Strings {
 public:
  // An append that fails is reported with EXPECT because an ASSERT returns and cannot be used in a
  // constructor. An empty vector gives a stream without strings, which the refusal of empty key
  // streams relies on.
  explicit Strings(const std::vector<std::string>& items) : stream_(1) {
    for (const std::string& s : items) EXPECT_EQ(stream_.Append(s.data(), s.size()), 0);
  }
  NxIndexDataStream* get() { return &stream_; }

 private:
  NxMultipleIndexDataStream stream_;
};

// Output buffers of a seek, at full length before every call.
class SeekOut {
 public:
  // Both streams write into the arrays of this object, so the object has to live as long as a seek
  // may use them.
  SeekOut() : key_(0, keyBytes_, sizeof(keyBytes_)), data_(0, dataBytes_, sizeof(dataBytes_)) {}
  // The stream's length is what Key() later reads as the size of the entry. Without the reset, a
  // short key from one seek would leave too little room for a longer one in the next.
  NxIndexDataStream* key() {
    (void)key_.SetLength(sizeof(keyBytes_), 0);
    return &key_;
  }
  NxIndexDataStream* data() {
    (void)data_.SetLength(sizeof(dataBytes_), 0);
    return &data_;
  }
  std::string Key() const { return Part(key_); }
  std::string Data() const { return Part(data_); }

 private:
  // Copies the bytes out, so a result stays valid when the next seek overwrites the buffer. A
  // failed or null read gives an empty string, which then shows up as a mismatch in the caller's
  // comparison.
  static std::string Part(const NxSimpleIndexDataStream& s) {
    void* bytes = nullptr;
    u32 length = 0;
    if (s.Get(bytes, length, 0) != 0 || bytes == nullptr) return std::string();
    return std::string(static_cast<const char*>(bytes), length);
  }
  char keyBytes_[254];
  char dataBytes_[254];
  NxSimpleIndexDataStream key_;
  NxSimpleIndexDataStream data_;
};

// The streams are locals, so they last just for the call. The data may hold one string for all
// keys or one string per key.
int Insert(NxIndexService* s, NxIndexSpec* spec, const std::vector<std::string>& keys,
           const std::vector<std::string>& data) {
  Strings k(keys), d(data);
  return s->InsertData(spec, k.get(), d.get());
}

// Null data means deletion by key alone, passed on as a null stream; otherwise the entry must
// match both key and data. The string is passed by pointer to tell "no data" from an empty string.
int Delete(NxIndexService* s, NxIndexSpec* spec, const std::string& key, const std::string* data) {
  Strings k({key});
  if (data == nullptr) return s->DeleteData(spec, k.get(), nullptr);
  Strings d({*data});
  return s->DeleteData(spec, k.get(), d.get());
}

int Search(NxIndexService* s, NxIndexSpec* spec, const std::string& key, NxRef& ref) {
  Strings k({key});
  return s->SearchKey(spec, k.get(), ref);
}

// A position of one index, deleted at the end of its scope.
class Position {
 public:
  // A position that could not be created is reported without ending the test. The pointer starts
  // as null, so the destructor then has nothing to delete unless the service set it.
  Position(NxPositionalIndexService* service, const NxIndexSpec* spec, short indexId = 1)
      : service_(service), spec_(spec) {
    EXPECT_EQ(service->CreatePositionSpec(nullptr, indexId, spec, position_), 0);
  }
  ~Position() {
    if (position_ != nullptr) (void)service_->DeletePositionSpec(position_);
  }
  // The seek's result; out holds the entry reached.
  int Seek(int count, NxSeekMode mode, SeekOut& out) {
    // The count is relative to the mode's origin: with keys 1 to 5, a count of 3 from the current
    // key 1 reaches 4, and -2 from the end reaches 3. The buffers are restored to full length by
    // out.key() and out.data() on the way in.
    return service_->Seek(spec_, position_, count, mode, out.key(), out.data(), 0);
  }

 private:
  NxPositionalIndexService* service_;
  const NxIndexSpec* spec_;
  NxPositionSpec* position_ = nullptr;
};

}  // namespace

// Every spec check answers in one order: null spec, closed session, index
// not open.
TEST_P(IndexServiceContract, SpecChecksComeInTheirOrder) {
  // One key and one data string serve every operation, so the results can differ only through the
  // service and spec passed in.
  Strings keys({target_->MemberKey(1)});
  Strings data({StoredRef(1)});
  struct Operation {
    const char* name;
    std::function<int(NxIndexService*, NxIndexSpec*)> call;
  };
  // Each entry reduces an operation to a service and a spec, so the same four checks can run on
  // all five.
  const Operation operations[] = {
      {"InsertData", [&](NxIndexService* s, NxIndexSpec* p) {
         return s->InsertData(p, keys.get(), data.get());
       }},
      {"DeleteData", [&](NxIndexService* s, NxIndexSpec* p) {
         return s->DeleteData(p, keys.get(), data.get());
       }},
      {"SearchKey", [&](NxIndexService* s, NxIndexSpec* p) {
         NxRef ref;
         return s->SearchKey(p, keys.get(), ref);
       }},
      {"GetNum", [&](NxIndexService* s, NxIndexSpec* p) { return s->GetNum(p); }},
      {"CreatePositionSpec", [&](NxIndexService* s, NxIndexSpec* p) {
         NxPositionSpec* position = nullptr;
         const int rc = s->cast2NxPositionalIndexService()->CreatePositionSpec(nullptr, 1, p,
                                                                                position);
         // A position is not expected from a refused call, but if one comes back it is deleted
         // here, so a failing check does not also leave a position behind.
         if (position != nullptr) (void)s->cast2NxPositionalIndexService()->DeletePositionSpec(position);
         return rc;
       }},
  };
  // This second service never gets a session, which makes it the closed one, while the fixture's
  // service stays open.
  NxIndexService* closed = target_->MakeService();
  ASSERT_NE(closed, nullptr);
  NxIndexSpec* foreign = target_->UnopenedSpec(closed);
  NxIndexSpec* unopened = target_->UnopenedSpec(service_);
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    // Null spec and closed session are both wrong here, so the code returned shows which is
    // checked first. The next line does the same for closed session against unopened index.
    EXPECT_EQ(op.call(closed, nullptr), ERR_NX_INDEX_SPEC_INVALID);
    EXPECT_EQ(op.call(closed, foreign), ERR_NX_INDEX_SESSION_CLOSED);
    EXPECT_EQ(op.call(service_, nullptr), ERR_NX_INDEX_SPEC_INVALID);
    EXPECT_EQ(op.call(service_, unopened), ERR_NX_INDEX_NOT_OPEN);
  }
  EXPECT_EQ(service_->GetNum(member_), 0);  // nothing was changed
  // The test deletes the two unopened specs itself; they were never opened, so there is no
  // CloseIndex for them.
  delete unopened;
  delete foreign;
  target_->Release(closed);
}

// Eight is the first value past the range. The output pointer must also stay null, so a caller
// that ignores the code does not find a status there.
TEST_P(IndexServiceContract, StatusTypesBeyondSevenAreRefused) {
  NxIndexStatus* status = nullptr;
  EXPECT_EQ(service_->GetStatus(member_, static_cast<NxIndexStatus::Type>(8), status, nullptr),
            ERR_NX_INDEX_INVALID_STATUS_TYPE);
  EXPECT_EQ(status, nullptr);
}

// The reference that a search returns is put together from both halves of the entry: the object id
// from the key, the class id from the data. Searching for an absent key and deleting one give
// different codes, and both are checked with object 8.
TEST_P(IndexServiceContract, TheSurrogateIndexHoldsOneClassIdPerObject) {
  ASSERT_EQ(Insert(service_, surrogate_, {StoredOid(7)}, {StoredClid(120)}), 0);
  NxRef ref;
  ASSERT_EQ(Search(service_, surrogate_, StoredOid(7), ref), 0);
  EXPECT_EQ(ref.oid.L, 7u);
  EXPECT_EQ(ref.clid.classNumber, 120);
  EXPECT_EQ(Search(service_, surrogate_, StoredOid(8), ref), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(Insert(service_, surrogate_, {StoredOid(7)}, {StoredClid(121)}), ERR_NX_DUPLICATE_KEY);
  EXPECT_EQ(Delete(service_, surrogate_, StoredOid(8), nullptr), ERR_NX_ALREADY_DELETED);
  EXPECT_EQ(service_->GetNum(surrogate_), 1);
  ASSERT_EQ(Search(service_, surrogate_, StoredOid(7), ref), 0);
  EXPECT_EQ(ref.clid.classNumber, 120);  // the refused insert changed nothing
  EXPECT_EQ(Delete(service_, surrogate_, StoredOid(7), nullptr), 0);
  EXPECT_EQ(service_->GetNum(surrogate_), 0);
}

// Three keys with one data string make three entries sharing it; three keys with three strings
// pair one to one, which brings the count to six because this index accepts repeated keys. Two
// strings for three keys fit neither form and must leave the count at three.
TEST_P(IndexServiceContract, KeysPairWithOneDataStringOrOneEach) {
  const std::vector<std::string> keys = {target_->MemberKey(1), target_->MemberKey(2),
                                         target_->MemberKey(3)};
  ASSERT_EQ(Insert(service_, member_, keys, {StoredRef(1)}), 0);
  EXPECT_EQ(service_->GetNum(member_), 3);
  EXPECT_EQ(Insert(service_, member_, keys, {StoredRef(2), StoredRef(3)}), ERR_NX_INTERNAL_ERROR);
  EXPECT_EQ(service_->GetNum(member_), 3);  // nothing inserted
  ASSERT_EQ(Insert(service_, member_, keys, {StoredRef(4), StoredRef(5), StoredRef(6)}), 0);
  EXPECT_EQ(service_->GetNum(member_), 6);
  Strings none({});
  EXPECT_EQ(service_->DeleteData(member_, nullptr, nullptr), ERR_NX_INDEX_DATASTREAM_INVALID);
  EXPECT_EQ(service_->InsertData(member_, none.get(), nullptr), ERR_NX_INDEX_DATASTREAM_INVALID);
  // Key 1 is present with references 1 and 4 but not 9, so the pair is what is missing. Key 8 is
  // missing altogether, and deleting it by key alone gives the other code.
  const std::string absent = StoredRef(9);
  EXPECT_EQ(Delete(service_, member_, target_->MemberKey(1), &absent), ERR_NX_KEY_NOT_FOUND);
  EXPECT_EQ(Delete(service_, member_, target_->MemberKey(8), nullptr), ERR_NX_ALREADY_DELETED);
}

// Checks seeks from the start, the end and the current place, including those that leave the
// index. A seek out of range returns ERR_NX_RANGE and does not move the position, which the
// following seeks of count 0 confirm.
TEST_P(IndexServiceContract, SeeksReachBothEndsAndKeepTheirPlacePastThem) {
  SeekOut out;
  {
    // The inner scope deletes this position before the inserts, so the later positions start on a
    // filled index.
    Position empty(positional_, member_);
    EXPECT_EQ(empty.Seek(0, NxSTART, out), ERR_NX_RANGE);
  }
  for (u32 n = 1; n <= 5; ++n) {
    ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(n)}, {StoredRef(n)}), 0);
  }
  Position fresh(positional_, member_);
  ASSERT_EQ(fresh.Seek(1, NxCURRENT, out), 0);  // one step from nowhere: the first
  EXPECT_EQ(out.Key(), target_->MemberKey(1));
  EXPECT_EQ(out.Data(), StoredRef(1));

  Position p(positional_, member_);
  ASSERT_EQ(p.Seek(0, NxEND, out), 0);
  EXPECT_EQ(out.Key(), target_->MemberKey(5));
  EXPECT_EQ(p.Seek(1, NxCURRENT, out), ERR_NX_RANGE);
  ASSERT_EQ(p.Seek(0, NxCURRENT, out), 0);
  EXPECT_EQ(out.Key(), target_->MemberKey(5));  // kept
  ASSERT_EQ(p.Seek(0, NxSTART, out), 0);
  EXPECT_EQ(out.Key(), target_->MemberKey(1));
  EXPECT_EQ(p.Seek(-1, NxCURRENT, out), ERR_NX_RANGE);
  // With five entries the valid counts are 0 to 4 from the start and 0 to -4 from the end, so 5
  // and -5 are the first ones outside.
  EXPECT_EQ(p.Seek(5, NxSTART, out), ERR_NX_RANGE);
  EXPECT_EQ(p.Seek(-5, NxEND, out), ERR_NX_RANGE);
  // Three refused seeks in a row, from three different origins, must still leave the place at key
  // 1.
  ASSERT_EQ(p.Seek(0, NxCURRENT, out), 0);
  EXPECT_EQ(out.Key(), target_->MemberKey(1));
  ASSERT_EQ(p.Seek(3, NxCURRENT, out), 0);
  EXPECT_EQ(out.Key(), target_->MemberKey(4));
  ASSERT_EQ(p.Seek(-2, NxEND, out), 0);
  EXPECT_EQ(out.Key(), target_->MemberKey(3));
}

// Random inserts and deletes with a fixed seed; after every few steps
// both walks and the count agree with a multimap of the same entries.
TEST_P(IndexServiceContract, RandomChangesAndWalksAgreeWithAMultimap) {
  // The fixed seed makes the sequence of changes the same on each run, so a failing step can be
  // reproduced.
  std::mt19937 random(41);
  std::multimap<u32, std::string> model;  // key number to data
  u32 nextData = 1;

  // Compares the count and both walks with the model. An ASSERT in here leaves just this lambda,
  // so the steps after it still run.
  auto check = [&](int step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(service_->GetNum(member_), static_cast<int>(model.size()));
    std::vector<std::string> expectedKeys;
    // Entries are compared as a multiset because the order among entries of one key is not part of
    // the contract. The keys go into a vector, so their order is checked.
    std::multiset<std::pair<std::string, std::string>> expectedEntries;
    for (const auto& [k, d] : model) {
      expectedKeys.push_back(target_->MemberKey(k));
      expectedEntries.insert({target_->MemberKey(k), d});
    }
    for (int direction : {1, -1}) {
      SeekOut out;
      Position p(positional_, member_);
      std::vector<std::string> keys;
      std::multiset<std::pair<std::string, std::string>> entries;
      // A walk is one seek to an end and then steps of one until the range error; the check after
      // the loop makes sure that no other error cut it short.
      int rc = p.Seek(0, direction > 0 ? NxSTART : NxEND, out);
      while (rc == 0) {
        keys.push_back(out.Key());
        entries.insert({out.Key(), out.Data()});
        rc = p.Seek(direction, NxCURRENT, out);
      }
      EXPECT_EQ(rc, ERR_NX_RANGE);
      // The backward walk collects keys in descending order, so they are reversed before the
      // comparison with the model's ascending ones.
      if (direction < 0) std::reverse(keys.begin(), keys.end());
      EXPECT_EQ(keys, expectedKeys) << "direction " << direction;
      EXPECT_EQ(entries, expectedEntries) << "direction " << direction;
    }
  };

  for (int step = 0; step < 400; ++step) {
    // About two steps in three insert, so the index grows over the run. An empty model forces an
    // insert, since there would be nothing to delete and the modulo below would divide by zero.
    const bool insert = model.empty() || random() % 3 != 0;
    if (insert) {
      // Forty key numbers over 400 steps give many repeated keys, while the running data number
      // keeps every entry distinct. A delete by key and data therefore names exactly one entry.
      const u32 key = random() % 40;
      const std::string data = StoredRef(nextData++);
      ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(key)}, {data}), 0);
      model.insert({key, data});
    } else {
      auto victim = model.begin();
      std::advance(victim, random() % model.size());
      // The index entry is deleted before the model's, because the call still reads key and data
      // through the iterator.
      ASSERT_EQ(Delete(service_, member_, target_->MemberKey(victim->first), &victim->second), 0);
      model.erase(victim);
    }
    // Runs at steps 39, 79 and so on up to 399; checking after every step would walk the whole
    // index 400 times.
    if (step % 40 == 39) check(step);
  }
  check(400);
}

// Above level 0 a change is seen only by its resource; an inner commit
// keeps it, an abort drops it, the end of the outermost level empties the
// overlay. At level 0 changes go straight to the index.
TEST_P(IndexServiceContract, OverlaysFollowTheirResourceAndLevel) {
  ContractResource mine(&base_), other(&base_);
  mine.SetLevel(1);
  other.SetLevel(1);
  NxRef ref;
  // Makes the given resource current and leaves it so. Code that changes the index after a call to
  // this or to count must therefore set the current resource again.
  auto seen = [&](NxTransactionResource* by, u32 key) {
    base_.SetCurrent(by);
    return Search(service_, member_, target_->MemberKey(key), ref) == 0;
  };
  auto count = [&](NxTransactionResource* by) {
    base_.SetCurrent(by);
    return service_->GetNum(member_);
  };

  base_.SetCurrent(&mine);
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(1)}, {StoredRef(1)}), 0);
  EXPECT_TRUE(seen(&mine, 1));
  EXPECT_FALSE(seen(&other, 1));
  EXPECT_EQ(count(&other), 0);

  // The level is raised before the insert, so key 2 belongs to the inner level and key 1 to the
  // outer one.
  mine.SetLevel(2);
  base_.SetCurrent(&mine);
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(2)}, {StoredRef(2)}), 0);
  // A level ends as the kernel ends it: the resource is lowered to the
  // enclosing level, then the services hear of the commit or abort.
  mine.SetLevel(1);
  ASSERT_EQ(service_->CommitTransaction(&mine), 0);  // the inner level ends
  EXPECT_TRUE(seen(&mine, 2));
  EXPECT_EQ(count(&mine), 2);

  mine.SetLevel(2);
  base_.SetCurrent(&mine);
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(3)}, {StoredRef(3)}), 0);
  const std::string one = StoredRef(1);
  ASSERT_EQ(Delete(service_, member_, target_->MemberKey(1), &one), 0);
  // Keys 1 and 2, plus the new 3, less the deleted 1, again make two. The count is also two after
  // the abort, so the checks on keys 3 and 1 are what show that the abort worked.
  EXPECT_EQ(count(&mine), 2);
  mine.SetLevel(1);
  ASSERT_EQ(service_->AbortTransaction(&mine), 0);
  EXPECT_FALSE(seen(&mine, 3));
  EXPECT_TRUE(seen(&mine, 1));  // the aborted delete is undone
  EXPECT_EQ(count(&mine), 2);

  // Commit is heard at level 0, so the overlay is emptied. The counts of 0 show that the service
  // does not itself write the overlay's entries to the index at that point.
  mine.SetLevel(0);
  ASSERT_EQ(service_->CommitTransaction(&mine), 0);  // the outermost level ends
  EXPECT_EQ(count(&mine), 0);
  EXPECT_EQ(count(&other), 0);

  base_.SetCurrent(&mine);  // level 0: straight to the index
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(4)}, {StoredRef(4)}), 0);
  EXPECT_TRUE(seen(&other, 4));
  // With no current resource a search reads the index itself, so it finds an entry made at level
  // 0.
  EXPECT_TRUE(seen(nullptr, 4));

  base_.SetCurrent(&other);  // another's delete above level 0 is its own
  const std::string four = StoredRef(4);
  ASSERT_EQ(Delete(service_, member_, target_->MemberKey(4), &four), 0);
  EXPECT_FALSE(seen(&other, 4));
  EXPECT_TRUE(seen(&mine, 4));
  // Ending the resource's transaction drops its overlay, and with it the pending delete, so key 4
  // is visible to it again.
  ASSERT_EQ(service_->DeleteTransaction(&other), 0);
  EXPECT_TRUE(seen(&other, 4));
}


// The walk over key intervals finds exactly the entries a multimap model
// holds inside them, with bounds present or not, inclusive or not, and
// their keys in the index or not.
TEST_P(IndexServiceContract, QueryIntervalsAgreeWithAMultimap) {
  std::mt19937 random(7);
  std::multimap<u32, u32> model;  // key number to object number
  u32 object = 1;
  // The even keys from 0 to 40 are present, each with one to three objects. Odd bounds thus fall
  // between keys, and repeated keys test that a bound takes or leaves all entries of its key.
  for (u32 n = 0; n <= 40; n += 2) {  // odd keys are absent
    const u32 copies = 1 + random() % 3;
    for (u32 c = 0; c < copies; ++c) {
      ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(n)}, {StoredRef(object)}), 0);
      model.insert({n, object++});
    }
  }
  const NxCmpOp gt = NxCMP_GT, ge = NxCMP_GTE, lt = NxCMP_LT, le = NxCMP_LTE;
  struct Case {
    const char* what;
    std::vector<Interval> intervals;
  };
  // The fields are lower bound, its number and operator, then the same for the upper. An absent
  // bound has zeros that Interval::Holds does not read. For example, 10 exclusive to 20 inclusive
  // selects keys 12, 14, 16, 18 and 20.
  const Case cases[] = {
      {"everything", {{false, 0, 0, false, 0, 0}}},
      {"from a present key, inclusive", {{true, 10, ge, false, 0, 0}}},
      {"from a present key, exclusive", {{true, 10, gt, false, 0, 0}}},
      {"from an absent key", {{true, 11, ge, false, 0, 0}}},
      {"up to a present key, inclusive", {{false, 0, 0, true, 20, le}}},
      {"up to a present key, exclusive", {{false, 0, 0, true, 20, lt}}},
      {"up to an absent key", {{false, 0, 0, true, 21, lt}}},
      {"10 exclusive to 20 inclusive", {{true, 10, gt, true, 20, le}}},
      {"absent keys both sides", {{true, 9, gt, true, 15, lt}}},
      {"one key", {{true, 14, ge, true, 14, le}}},
      {"an empty interval", {{true, 14, gt, true, 14, lt}}},
      {"off the index, then walked", {{true, 41, gt, false, 0, 0}, {true, 30, ge, true, 34, le}}},
      {"two apart", {{false, 0, 0, true, 4, lt}, {true, 36, gt, false, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This tree rejects nothing, so the intervals alone decide what is found and every hit is
    // verified.
    KeyTree tree;
    IndexQuery q(target_.get(), c.intervals, &tree);
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    EXPECT_EQ(q.spec.state, NxQSpec::kDoneAllVerified);
    std::multiset<u32> expected;
    // Expected objects are added per interval. The intervals within one case do not overlap, so no
    // object is expected twice.
    for (const Interval& i : c.intervals) {
      for (const auto& [n, o] : model) {
        if (i.Holds(n)) expected.insert(o);
      }
    }
    EXPECT_EQ(IndexQuery::Objects(q.result), expected);
  }
  // Overlapping intervals into a unique list: no object twice.
  KeyTree tree;
  // Keys 16 to 20 lie in both intervals and would be reported twice. The unique list keeps one
  // entry of each object, so the result is the plain union, keys 10 to 30.
  IndexQuery q(target_.get(), {{true, 10, ge, true, 20, le}, {true, 16, ge, true, 30, le}}, &tree,
               NxQList::kUnique);
  EXPECT_EQ(service_->Query(member_, &q.spec), 0);
  std::multiset<u32> expected;
  for (const auto& [n, o] : model) {
    if (n >= 10 && n <= 30) expected.insert(o);
  }
  EXPECT_EQ(IndexQuery::Objects(q.result), expected);
}

// Candidates, source lists, the full result and the early ends.
TEST_P(IndexServiceContract, QueryMarksCandidatesAndFollowsItsLists) {
  const Interval all{false, 0, 0, false, 0, 0};
  {
    KeyTree tree;  // a special element: its estimate is 0.0
    IndexQuery q(target_.get(), {all}, &tree);
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    EXPECT_EQ(q.spec.state, NxQSpec::kDoneAllVerified) << "an empty index";
    // With no entry in the index there is no key to compare, so the tree is never asked.
    EXPECT_EQ(tree.calls, 0);
  }
  for (u32 n = 1; n <= 6; ++n) {
    ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(n)}, {StoredRef(n)}), 0);
  }
  KeyTree tree;
  // Key 2 never matches and key 3 matches as a candidate. Of six entries five are therefore found,
  // one of them unverified, and that one is enough to change the final state.
  tree.rejected.insert(target_->MemberKey(2));
  tree.uncertain.insert(target_->MemberKey(3));
  {
    // An estimate of 0.0 is a guess: the entries are still found.
    IndexQuery q(target_.get(), {all}, &tree);
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    EXPECT_EQ(q.spec.state, NxQSpec::kDoneSomeUnverified);
    u32 unverified = 0;
    EXPECT_EQ(IndexQuery::Objects(q.result, &unverified), (std::multiset<u32>{1, 3, 4, 5, 6}));
    EXPECT_EQ(unverified, 1u);
  }
  auto ref = [](u32 n) {
    NxRef r;
    r.oid = Oid(n);
    r.clid = NxClassId(100, 0);
    return r;
  };
  NxQList source(Types(), 0);
  // Object 2 is in the source but its key is rejected by the tree, so it must not come through.
  // Objects 1, 3 and 6 match in the index but are not in the source.
  for (u32 n : {4u, 5u, 2u}) {
    NxQListEntry e;
    e.ref = ref(n);
    e.flags = n == 5 ? 0 : NxQListEntry::kVerified;  // 5 is a candidate there
    ASSERT_EQ(source.Add(e), 0);
  }
  {
    IndexQuery q(target_.get(), {all}, &tree);
    q.spec.restrictionList = &source;
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    // The uncertain key 3 is kept out by the source list, so the one unverified entry counted here
    // can only be object 5, whose flag comes from the source.
    u32 unverified = 0;
    EXPECT_EQ(IndexQuery::Objects(q.result, &unverified), (std::multiset<u32>{4, 5}));
    EXPECT_EQ(unverified, 1u) << "an unverified source entry stays a candidate";
    EXPECT_EQ(q.spec.state, NxQSpec::kDoneSomeUnverified);
  }
  {
    // Full-result mode: every match into the full list, the main list
    // still restricted.
    IndexQuery q(target_.get(), {all}, &tree);
    q.spec.restrictionList = &source;
    // The full list gets what the unrestricted query found, including object 3, while the result
    // list still gets the intersection with the source.
    q.spec.fullList = new NxQList(Types(), 0);
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    EXPECT_EQ(IndexQuery::Objects(q.result), (std::multiset<u32>{4, 5}));
    EXPECT_EQ(IndexQuery::Objects(*q.spec.fullList), (std::multiset<u32>{1, 3, 4, 5, 6}));
  }
  {
    // With an empty source no entry could be accepted, so the query ends well without comparing a
    // key.
    NxQList empty(Types(), 0);
    KeyTree counting;
    IndexQuery q(target_.get(), {all}, &counting);
    q.spec.restrictionList = &empty;
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    EXPECT_EQ(counting.calls, 0) << "an empty source list walks nothing";
    EXPECT_EQ(q.result.GetNum(), 0u);
  }
}

// A stop ends the query with its hits so far; a result list that refuses
// an entry for another reason than a duplicate ends it with that code.
TEST_P(IndexServiceContract, QueryStopsAndRefusalsEndIt) {
  for (u32 n = 1; n <= 6; ++n) {
    ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(n)}, {StoredRef(n)}), 0);
  }
  const Interval all{false, 0, 0, false, 0, 0};
  KeyTree tree;
  {
    // StopAt answers 1 once done + 1 reaches 4, that is when three entries are done, so the result
    // holds objects 1 to 3. The total of six was announced although the walk did not finish.
    StopAt stop(4);
    IndexQuery q(target_.get(), {all}, &tree);
    q.spec.progress = &stop;
    EXPECT_EQ(service_->Query(member_, &q.spec), ERR_NX_BREAK);
    EXPECT_EQ(q.spec.state, NxQSpec::kFailed);
    EXPECT_EQ(IndexQuery::Objects(q.result), (std::multiset<u32>{1, 2, 3}));
    EXPECT_EQ(stop.total_, 6u);
  }
  {
    IndexQuery q(target_.get(), {all}, &tree);
    q.spec.resultList = nullptr;  // the list refuses every entry
    EXPECT_EQ(service_->Query(member_, &q.spec), ERR_NX_ILLEGAL_USE);
    EXPECT_EQ(q.spec.state, NxQSpec::kFailed);
  }
  {
    // Duplicates are no failure.
    IndexQuery q(target_.get(), {all, all}, &tree, NxQList::kUnique);
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    EXPECT_EQ(IndexQuery::Objects(q.result), (std::multiset<u32>{1, 2, 3, 4, 5, 6}));
  }
}

// A query sees what its transaction inserted and not what it deleted, at
// any level; another transaction sees the committed entries.
TEST_P(IndexServiceContract, QueryFollowsTheTransactionsView) {
  // No resource is current yet, so these two entries go straight to the index and form what both
  // transactions start from.
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(1)}, {StoredRef(1)}), 0);
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(2)}, {StoredRef(2)}), 0);
  ContractResource mine(&base_), other(&base_);
  mine.SetLevel(1);
  other.SetLevel(1);
  base_.SetCurrent(&mine);
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(3)}, {StoredRef(3)}), 0);
  mine.SetLevel(2);
  ASSERT_EQ(Insert(service_, member_, {target_->MemberKey(4)}, {StoredRef(4)}), 0);
  const std::string one = StoredRef(1);
  ASSERT_EQ(Delete(service_, member_, target_->MemberKey(1), &one), 0);
  const Interval all{false, 0, 0, false, 0, 0};
  // Queries as the given resource and also hands back the total announced to the progress object,
  // whose limit is too high to stop so small a query.
  auto found = [&](NxTransactionResource* by, u32* total) {
    base_.SetCurrent(by);
    KeyTree tree;
    StopAt never(0xFFFFFFFF);
    IndexQuery q(target_.get(), {all}, &tree);
    q.spec.progress = &never;
    EXPECT_EQ(service_->Query(member_, &q.spec), 0);
    *total = never.total_;
    return IndexQuery::Objects(q.result);
  };
  u32 total = 0;
  // Entries 1 and 2 of the index, plus 3 from level 1 and 4 from level 2, less the deleted 1. The
  // total of three shows that it too counts the transaction's view and not the bare index.
  EXPECT_EQ(found(&mine, &total), (std::multiset<u32>{2, 3, 4}));
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(found(&other, &total), (std::multiset<u32>{1, 2}));
  EXPECT_EQ(total, 2u);
  // The levels are ended from the inside out, each time with the resource lowered before the
  // service is told.
  mine.SetLevel(1);
  ASSERT_EQ(service_->AbortTransaction(&mine), 0);
  mine.SetLevel(0);
  ASSERT_EQ(service_->AbortTransaction(&mine), 0);
  // Both resources are locals of this test, so neither may stay current once the body ends.
  base_.SetCurrent(nullptr);
}

}  // namespace nxtest
