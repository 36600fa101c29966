// Explicit member indexing on real files: the keys an application gives
// for a member enter the member's explicit index through the storage
// manager, stores and deletes leave that index alone, a member path that
// names no explicit index changes nothing, the application removes an
// object's keys, a damaged secondary reference is refused, and the keys
// are committed (also after a reopen) or aborted with their storage
// transaction. Through the bucket an application indexes a live object's
// member (or a stored object's record) by its member path: the text is
// resolved in the object's class and the keys come from the path's key
// extractor; the generic extractor keys a live object of the class
// through the class's explicit path, and a refused call leaves none of
// the object's keys behind.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxroot.h"
#include "inc/nxsecref.h"
#include "inc/nxtransreshandle.h"
#include "indexservice/test/object_paths_world.h"

namespace paths_test {
namespace {

constexpr short kByNote = 1;

class ExplicitIndex : public PathsTest {
 protected:
  static int StoreNoted(World& w, NxRef& ref) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, OneSetBytes(static_cast<i32>(ref.oid.L), {}));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  }
  // The words as keys of the object through the storage manager's
  // explicit indexing of the member path; the secondary reference's stored
  // form, cut to `storedLength` bytes when given.
  static int IndexWords(World& w, NxRef& ref, const char* member,
                        const std::vector<std::string>& words, u32 storedLength = 0) {
    NxMultipleIndexDataStream keys(0);
    for (const std::string& word : words) {
      if (keys.Append(word.data(), static_cast<u32>(word.size())) != 0) return ERR_NX_MEMORY;
    }
    return IndexKeys(w, ref, member, keys, storedLength);
  }
  static int IndexKeys(World& w, NxRef& ref, const char* member, NxIndexDataStream& keys,
                       u32 storedLength = 0) {
    NxSecRef owner;
    (void)owner.Init(DefaultTypeMgr(nullptr), ref);  // always 0
    NxSimpleIndexDataStream secondary(0, owner.stored,
                                      storedLength != 0 ? storedLength : owner.storedLength);
    return w.admin->_rp_IndexMember(ref, NxString(member), &keys, &secondary);
  }
  static int UnIndexWords(World& w, NxRef& ref) {
    NxSecRef owner;
    (void)owner.Init(DefaultTypeMgr(nullptr), ref);  // always 0
    NxSimpleIndexDataStream secondary(0, owner.stored, owner.storedLength);
    return w.admin->_rp_UnIndexMember(ref, NxString("note"), &secondary);
  }
  // The objects with entries in the explicit index, once per entry (the
  // B+-tree service is no text index: it compares these keys as equal).
  static std::multiset<u32> Notes(World& w) {
    std::multiset<u32> owners;
    for (const auto& [key, owner] : Keys(w, kByNote, kNoted)) owners.insert(owner);
    return owners;
  }
};

TEST_F(ExplicitIndex, TheApplicationsKeysEnterTheMembersIndexAndStoresLeaveItAlone) {
  std::unique_ptr<World> w = Made();
  NxRef one = NodeRef(1, kNoted);
  NxRef two = NodeRef(2, kNoted);
  NxRef three = NodeRef(3, kNoted);
  ASSERT_EQ(StoreNoted(*w, one), 0);
  ASSERT_EQ(StoreNoted(*w, two), 0);
  ASSERT_EQ(StoreNoted(*w, three), 0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{}) << "a store keeps no explicit index";

  ASSERT_EQ(InTransaction(*w, [&] { return IndexWords(*w, one, "note", {"red"}); }), 0);
  ASSERT_EQ(InTransaction(*w, [&] { return IndexWords(*w, two, "note", {"fox"}); }), 0);
  const std::multiset<u32> indexed = {1, 2};
  EXPECT_EQ(Notes(*w), indexed);

  struct Case {
    const char* name;
    const char* member;
    u32 storedLength;
    int expected;
  };
  const Case cases[] = {
      {"a member without an explicit index", "other", 0, 0},
      {"a secondary reference cut short", "note", 5, ERR_NX_ILLEGAL_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InTransaction(*w, [&] {
                return IndexWords(*w, one, c.member, {"blue"}, c.storedLength);
              }),
              c.expected);
    EXPECT_EQ(Notes(*w), indexed);
  }

  ASSERT_GE(w->Begin(), 0);
  ASSERT_EQ(IndexWords(*w, three, "note", {"green"}), 0);
  ASSERT_GE(w->Abort(), 0);
  EXPECT_EQ(Notes(*w), indexed) << "an aborted transaction's keys";

  w.reset();
  w = Reopened();
  EXPECT_EQ(Notes(*w), indexed) << "after a reopen";
  ASSERT_EQ(Delete(*w, two, NxFLAT), 0);
  EXPECT_EQ(Notes(*w), indexed) << "a delete keeps no explicit index";
  EXPECT_EQ(ExtentCount(*w, kNoted), 2);
  EXPECT_EQ(InTransaction(*w, [&] { return UnIndexWords(*w, one); }), 0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{2}) << "the deleted object's keys stay";
  EXPECT_TRUE(w->Settled(2));
}

TEST_F(ExplicitIndex, UnindexingRemovesExactlyTheObjectsKeysWithItsTransaction) {
  std::unique_ptr<World> w = Made();
  NxRef one = NodeRef(1, kNoted);
  NxRef two = NodeRef(2, kNoted);
  NxRef three = NodeRef(3, kNoted);
  for (NxRef* ref : {&one, &two, &three}) ASSERT_EQ(StoreNoted(*w, *ref), 0);
  ASSERT_EQ(InTransaction(*w, [&] { return IndexWords(*w, one, "note", {"red"}); }), 0);
  ASSERT_EQ(InTransaction(*w, [&] { return IndexWords(*w, two, "note", {"red"}); }), 0);
  const Entries both = Keys(*w, kByNote, kNoted);
  ASSERT_EQ(both.size(), 2u);

  ASSERT_GE(w->Begin(), 0);
  ASSERT_EQ(UnIndexWords(*w, one), 0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{2}) << "inside the transaction";
  ASSERT_GE(w->Abort(), 0);
  EXPECT_EQ(Keys(*w, kByNote, kNoted), both) << "an aborted unindexing";

  // Keys given and taken back in one transaction, beside the committed
  // ones, go with them; an object without keys loses nothing.
  EXPECT_EQ(InTransaction(*w, [&] {
              int rc = IndexWords(*w, three, "note", {"fox"});
              if (rc >= 0) rc = UnIndexWords(*w, three);
              if (rc >= 0) rc = UnIndexWords(*w, one);
              return rc;
            }),
            0);
  Entries kept = both;
  for (auto at = kept.begin(); at != kept.end();) at = at->second == 1 ? kept.erase(at) : ++at;
  EXPECT_EQ(Keys(*w, kByNote, kNoted), kept);
  EXPECT_EQ(InTransaction(*w, [&] { return UnIndexWords(*w, one); }), 0) << "again";
  EXPECT_EQ(Keys(*w, kByNote, kNoted), kept);

  w.reset();
  w = Reopened();
  EXPECT_EQ(Keys(*w, kByNote, kNoted), kept) << "after a reopen";
  EXPECT_EQ(ExtentCount(*w, kNoted), 3) << "the objects themselves stay";
}

// An object of the noted class in memory, bound to the world's database
// (unless told otherwise), with the words its note gives.
class NotedObject : public NxObject {
 public:
  NotedObject(World* w, const NxRef& ref, std::vector<std::string> noteWords)
      : words(std::move(noteWords)) {
    oid = ref.oid;
    if (w != nullptr) {
      (void)SetBase(&w->db);  // the database's current resource
      (void)SetMetaTypeHandle(w->dict_->Noted()->GetHandle());
    }
  }
  // Never registered with the resource: nothing to drop, also when the
  // world it was bound to is gone.
  ~NotedObject() override { binding = nullptr; }
  const NxClassIdentifier& GetClassIdentifier() const override { return identity_; }

  std::vector<std::string> words;

 private:
  NxClassIdentifier identity_{0, kNoted, nullptr};
};

// Makes the keys of a noted object from its words, or of a stored record
// the words it was given; counts its fills.
class WordsExtractor : public NxIndexKeyExtractor {
 public:
  explicit WordsExtractor(bool fromRecords) : NxIndexKeyExtractor("words"), fromRecords_(fromRecords) {}
  int FillKeyStream(NxObject* object, NxMetaTypeHandle*, NxMemberPath* path,
                    NxIndexDataStream* stream, NxParameterSet*, NxParameterSet*) override {
    auto* noted = dynamic_cast<NotedObject*>(object);
    if (noted == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    return Fill(path, stream, noted->words);
  }
  int FillKeyStream(NxPersClassBuffer* record, NxMetaTypeHandle*, NxMemberPath* path,
                    NxIndexDataStream* stream, NxParameterSet*, NxParameterSet*) override {
    if (record == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    return Fill(path, stream, recordWords);
  }
  bool FillsFromBuffer() const override { return fromRecords_; }
  bool FillsFromObject() const override { return !fromRecords_; }

  std::vector<std::string> recordWords;
  int fills = 0;

 private:
  int Fill(NxMemberPath* path, NxIndexDataStream* stream, const std::vector<std::string>& words) {
    ++fills;
    if (path == nullptr || path->GetNumElements() != 1) return ERR_NX_ILLEGAL_PARAMETER;
    for (const std::string& word : words) {
      if (stream->Append(word.data(), static_cast<u32>(word.size())) != 0) return ERR_NX_MEMORY;
    }
    return 0;
  }

  bool fromRecords_;
};

// The words of a key stream, in order.
std::vector<std::string> Words(const NxIndexDataStream* stream) {
  std::vector<std::string> words;
  for (u32 k = 0; stream != nullptr && k < stream->GetCount(); ++k) {
    void* data = nullptr;
    u32 length = 0;
    if (stream->Get(data, length, k) != 0) break;
    words.emplace_back(static_cast<const char*>(data), length);
  }
  return words;
}

class BucketMemberIndex : public ExplicitIndex {
 protected:
  BucketMemberIndex() { dict_.Noted()->Text()->keyExtractor = &objects_; }

  // Lets objects bind to the world's resource and database (through their
  // list items, which outlive the world).
  World& Bound(World& w) {
    NxBaseImpl* impl = w.db.GetBaseImpl();
    if (impl->item == nullptr) {
      bases_.push_back(std::make_unique<NxBaseListItem>(&w.db));
      impl->item = bases_.back().get();
    }
    if (w.resource.GetTransResListItem() == nullptr) {
      items_.push_back(std::make_unique<NxTransResListItem>(&w.resource));
      w.resource.SetTransResListItem(items_.back().get());
    }
    return w;
  }

  static int IndexObject(World& w, NotedObject& object, const char* member) {
    return InTransaction(w, [&] { return w.Bucket(kNoted)->IndexMember(member, nullptr, &object); });
  }
  static int UnIndexObject(World& w, NotedObject& object, const char* member) {
    return InTransaction(
        w, [&] { return w.Bucket(kNoted)->UnIndexMember(member, nullptr, &object); });
  }

  WordsExtractor objects_{false};
  std::vector<std::unique_ptr<NxBaseListItem>> bases_;
  std::vector<std::unique_ptr<NxTransResListItem>> items_;
};

TEST_F(BucketMemberIndex, AnObjectsMemberIsIndexedByItsPathAndUnindexedAcrossAReopen) {
  std::unique_ptr<World> w = Made();
  Bound(*w);
  NxRef one = NodeRef(1, kNoted);
  NxRef two = NodeRef(2, kNoted);
  ASSERT_EQ(StoreNoted(*w, one), 0);
  ASSERT_EQ(StoreNoted(*w, two), 0);
  NotedObject first(w.get(), one, {"red"});
  NotedObject second(w.get(), two, {"fox"});
  ASSERT_EQ(IndexObject(*w, first, "note"), 0);
  ASSERT_EQ(IndexObject(*w, second, ".note"), 0) << "one leading dot is dropped";
  const std::multiset<u32> indexed = {1, 2};
  EXPECT_EQ(Notes(*w), indexed);
  EXPECT_EQ(objects_.fills, 2) << "keys made once per object and index";

  w.reset();
  w = Reopened();
  Bound(*w);
  EXPECT_EQ(Notes(*w), indexed) << "after a reopen";
  NxRef three = NodeRef(3, kNoted);
  NotedObject later(w.get(), three, {"owl"});
  ASSERT_GE(w->Begin(), 0);
  ASSERT_EQ(w->Bucket(kNoted)->IndexMember("note", nullptr, &later), 0);
  ASSERT_GE(w->Abort(), 0);
  EXPECT_EQ(Notes(*w), indexed) << "an aborted transaction's keys";
  NotedObject again(w.get(), one, {});
  ASSERT_EQ(UnIndexObject(*w, again, "note"), 0);
  EXPECT_EQ(objects_.fills, 3) << "unindexing makes no keys";
  EXPECT_EQ(Notes(*w), std::multiset<u32>{2});
  w.reset();
  w = Reopened();
  Bound(*w);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{2}) << "after a reopen";
}

TEST_F(BucketMemberIndex, TextsThatNameNoExplicitIndexChangeNothing) {
  std::unique_ptr<World> w = Made();
  Bound(*w);
  NxRef one = NodeRef(1, kNoted);
  ASSERT_EQ(StoreNoted(*w, one), 0);
  NotedObject first(w.get(), one, {"red"});
  ASSERT_EQ(IndexObject(*w, first, "note"), 0);
  NotedObject unbound(nullptr, NodeRef(2, kNoted), {"blue"});
  struct Case {
    const char* name;
    const char* member;
    NotedObject* object;
    int expected;
  };
  const Case cases[] = {
      {"a member without an explicit index", "other", &first, 0},
      {"an unknown member", "missing", &first, ERR_NX_NO_MEMBER},
      {"an empty path", "", &first, ERR_NX_ILLEGAL_PARAMETER},
      {"a scope-qualified path", "Noted::note", &first, ERR_NX_NO_MEMBER},
      {"a member inside a string", "note.length", &first, ERR_NX_NO_MEMBER},
      {"an object without database", "note", &unbound, ERR_NX_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndexObject(*w, *c.object, c.member), c.expected);
    EXPECT_EQ(UnIndexObject(*w, *c.object, c.member), c.expected);
    NxIndexDataStream* stream = nullptr;
    EXPECT_EQ(w->Bucket(kNoted)->IndexMemberExtractKeys(c.member, nullptr, stream, c.object),
              c.expected);
    EXPECT_EQ(stream, nullptr) << "no keys made";
    EXPECT_EQ(Notes(*w), std::multiset<u32>{1});
  }
  EXPECT_EQ(objects_.fills, 1);

  dict_.Noted()->Text()->keyExtractor = nullptr;
  NotedObject second(w.get(), NodeRef(2, kNoted), {"fox"});
  EXPECT_EQ(IndexObject(*w, second, "note"), ERR_NX_INTERNAL_ERROR) << "no extractor";
  EXPECT_EQ(Notes(*w), std::multiset<u32>{1});
}

TEST_F(BucketMemberIndex, ExtractedKeysAreExactlyTheMembersKeys) {
  std::unique_ptr<World> w = Made();
  Bound(*w);
  NotedObject object(w.get(), NodeRef(1, kNoted), {"quick", "", "brown fox"});
  NxIndexDataStream* stream = nullptr;
  ASSERT_EQ(w->Bucket(kNoted)->IndexMemberExtractKeys("note", nullptr, stream, &object), 0);
  std::unique_ptr<NxIndexDataStream> owned(stream);
  EXPECT_EQ(Words(stream), (std::vector<std::string>{"quick", "", "brown fox"}));
  EXPECT_EQ(Notes(*w), std::multiset<u32>{}) << "extraction indexes nothing";
  EXPECT_EQ(objects_.fills, 1);

  // A second explicit path over the member: of the same index it adds no
  // keys, of another index it makes the member path ambiguous.
  NxIndexFulltextMP* text = dict_.Noted()->Text();
  auto* twin = new NxIndexFulltextMP(text->member);
  twin->pathFlags = NxIMP_FT_EXPLICIT;
  twin->memberPath = text->memberPath;
  twin->keyExtractor = &objects_;
  NxIdxFulltextEntry entry;
  entry.indexName = "byNote";
  twin->schemaEntry = &entry;
  ASSERT_EQ(dict_.Noted()->AppendDefIdxParm(twin), 0);  // the class's now
  ASSERT_EQ(w->Bucket(kNoted)->IndexMemberExtractKeys("note", nullptr, stream, &object), 0);
  owned.reset(stream);
  EXPECT_EQ(Words(stream).size(), 3u);
  EXPECT_EQ(objects_.fills, 2) << "the first path's keys only";
  entry.indexName = "byNoteToo";
  EXPECT_EQ(w->Bucket(kNoted)->IndexMemberExtractKeys("note", nullptr, stream, &object),
            ERR_NX_INDEX_AMBIGUOUS);
  EXPECT_EQ(stream, nullptr);
  twin->schemaEntry = nullptr;  // the entry goes first
}

TEST_F(BucketMemberIndex, AStoredRecordIsIndexedThroughTheClasssPaths) {
  std::unique_ptr<World> w = Made();
  Bound(*w);
  WordsExtractor records(true);
  records.recordWords = {"green"};
  dict_.Noted()->Text()->keyExtractor = &records;
  NxRef one = NodeRef(1, kNoted);
  ASSERT_EQ(StoreNoted(*w, one), 0);
  NxObjectDesc descriptor(one, w->Bucket(kNoted), w->Registry());
  std::unique_ptr<NxPersClassBuffer> record =
      RecordOf(&w->resource, one, OneSetBytes(static_cast<i32>(one.oid.L), {}));
  NxClassBuffer part(record.get(), 1, 0, 1);
  NxIndexMPCSetIndirect* paths = NxBucket::GetIdxParms(dict_.Noted());

  NxIndexDataStream* stream = nullptr;
  ASSERT_EQ(paths->IndexMemberExtractKeys(&part, &descriptor, "note", nullptr, stream), 0);
  std::unique_ptr<NxIndexDataStream> owned(stream);
  EXPECT_EQ(Words(stream), std::vector<std::string>{"green"});
  EXPECT_EQ(InTransaction(*w, [&] {
              return paths->IndexMember(&w->resource, &part, &descriptor, "note", nullptr);
            }),
            0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{1});
  EXPECT_EQ(paths->IndexMember(&w->resource, &part, &descriptor, "missing", nullptr),
            ERR_NX_NO_MEMBER);
  EXPECT_EQ(paths->IndexMember(&w->resource, &part, nullptr, "note", nullptr),
            ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(InTransaction(*w, [&] {
              return paths->UnIndexMember(&w->resource, &descriptor, "note", nullptr);
            }),
            0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{});

  records.recordWords.clear();
  dict_.Noted()->Text()->keyExtractor = &objects_;
  EXPECT_EQ(paths->IndexMember(&w->resource, &part, &descriptor, "note", nullptr),
            ERR_NX_INTERNAL_ERROR)
      << "an extractor that reads no records";
}

TEST_F(BucketMemberIndex, AFailedCommitLeavesTheExplicitIndexWholeOldOrWholeNew) {
  NxRef one;
  NxRef two;
  EachWriteOrSyncFailing(
      [&](World& w) {
        Bound(w);
        // Each round's database is a new one: a store takes the block ids
        // its references carry, so they start afresh.
        one = NodeRef(1, kNoted);
        two = NodeRef(2, kNoted);
        ASSERT_EQ(StoreNoted(w, one), 0);
        ASSERT_EQ(StoreNoted(w, two), 0);
        NotedObject first(&w, one, {"red"});
        ASSERT_EQ(IndexObject(w, first, "note"), 0);
      },
      [&](World& w) {
        Bound(w);
        NotedObject first(&w, one, {});
        NotedObject second(&w, two, {"fox"});
        return InTransaction(w, [&] {
          int rc = w.Bucket(kNoted)->UnIndexMember("note", nullptr, &first);
          if (rc >= 0) rc = w.Bucket(kNoted)->IndexMember("note", nullptr, &second);
          return rc;
        });
      },
      [&](World& w, bool failed, int) {
        // All of the commit or none of it: a failure in its last syncs may
        // still leave it whole for the replay.
        const std::multiset<u32> before = {1};
        const std::multiset<u32> after = {2};
        const std::multiset<u32> now = Notes(w);
        EXPECT_TRUE(now == before || now == after) << now.size() << " entries";
        if (!failed) {
          EXPECT_EQ(now, after) << "a commit that returned is kept";
        }
      });
}

// A live object of the noted class with its note as a string member.
class NotedText : public NxObject {
 public:
  const NxClassIdentifier& GetClassIdentifier() const override {
    static const NxClassIdentifier id(0, kNoted, nullptr);
    return id;
  }
  NxString note;
};

TEST_F(ExplicitIndex, TheGenericExtractorKeysALiveObjectOfTheClassThroughItsExplicitPath) {
  NotedClass* cls = dict_.Noted();
  NotedText sample;
  cls->DescribeInstances(static_cast<u32>(reinterpret_cast<const char*>(&sample.note) -
                                          reinterpret_cast<const char*>(&sample)),
                          &dict_);
  std::unique_ptr<NxIndexKeyExtractor> generic(GenericIndexExtractor());
  cls->Text()->keyExtractor = generic.get();
  std::unique_ptr<World> w = Made();
  NxRef one = NodeRef(1, kNoted);
  NxRef two = NodeRef(2, kNoted);
  ASSERT_EQ(StoreNoted(*w, one), 0);
  ASSERT_EQ(StoreNoted(*w, two), 0);

  // The object's text and a blank, as the extractor writes them.
  const auto Extracted = [&](const char* note) {
    NotedText object;
    object.note = note;
    EXPECT_EQ(object.SetMetaTypeHandle(cls->GetHandle()), 0);
    NxIndexDataStream* keys = nullptr;
    EXPECT_EQ(cls->Text()->IndexMemberExtractKeys(&object, keys, nullptr), 0);
    return std::unique_ptr<NxIndexDataStream>(keys);
  };
  std::unique_ptr<NxIndexDataStream> fox = Extracted("red fox");
  ASSERT_NE(fox, nullptr);
  ASSERT_EQ(fox->GetCount(), 2u);
  void* bytes = nullptr;
  u32 length = 0;
  ASSERT_EQ(fox->Get(bytes, length, 0), 0);
  EXPECT_EQ(std::string(static_cast<char*>(bytes), length), "red fox");
  ASSERT_EQ(fox->Get(bytes, length, 1), 0);
  EXPECT_EQ(std::string(static_cast<char*>(bytes), length), " ");

  // The B+-tree service is no text index: it takes the object's second
  // item for the first one again and refuses the call, which leaves
  // nothing of the object's keys behind.
  EXPECT_LT(InTransaction(*w, [&] { return IndexKeys(*w, one, "note", *fox); }), 0);
  EXPECT_EQ(Notes(*w), std::multiset<u32>{});
  // The text alone enters it.
  ASSERT_EQ(fox->Get(bytes, length, 0), 0);
  NxSimpleIndexDataStream text(0, bytes, length);
  ASSERT_EQ(InTransaction(*w, [&] { return IndexKeys(*w, two, "note", text); }), 0);
  const std::multiset<u32> indexed = {2};
  EXPECT_EQ(Notes(*w), indexed);

  w.reset();
  w = Reopened();
  EXPECT_EQ(Notes(*w), indexed) << "after a reopen";
}

}  // namespace
}  // namespace paths_test
