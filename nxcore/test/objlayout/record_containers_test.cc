// Persistent containers in records: the container class's part, the count
// and the elements; reading back, refreshing, copies, damaged records that
// leave the container as it was, and members holding containers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxobject.h"
#include "inc/nxstring.h"
#include "inc/tools/nxmempool.h"
#include "nxcore/test/objlayout/numbers_container.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Body;
using nxtest::Laid;
using nxtest::U32At;

// A sample instance of a test's container class, to find where its fields
// lie.
template <class T>
const T& SampleOf() {
  static const T sample;
  return sample;
}
template <class T>
u32 OffsetIn(const void* field) {
  return static_cast<u32>(static_cast<const char*>(field) -
                          reinterpret_cast<const char*>(&SampleOf<T>()));
}

using nxtest::Numbers;

class RecordContainers : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.handles.Bind(&number_, 340);
    number_.SetTypeId(static_cast<u8>(NxLONG_T));
    world_.handles.Bind(&container_, 341);
    ASSERT_EQ(container_.SetDesc(&number_), 0);
    container_.SetContainerOffset(Numbers::ListOffset());
    container_.Lay({{nxtest::TypeMember("label", NxLONG_T), Numbers::LabelOffset(), 4}}, 0, 4);
  }

  std::unique_ptr<NxPersClassBuffer> Stored(Numbers& n) {
    auto rec = world_.NewRecord(1);
    EXPECT_EQ(container_.StoreBuffer(&n, rec.get(), 0), 0);
    return rec;
  }

  int Load(NxPersClassBuffer& rec, Numbers& n, int mode = 0) {
    rec.ResetPosition();
    return container_.GetBuffer(&n, &rec, 0, mode);
  }

  nxtest::TransferWorld world_;
  NxMetaBasicType number_;
  Laid<NxMetaPersContainer> container_;
};

TEST_F(RecordContainers, TheClassPartIsFollowedByTheCountAndTheElements) {
  Numbers n;
  n.label = 7;
  n.Add({1, -2, 3});
  auto rec = Stored(n);
  const std::vector<u8> body = Body(*rec);
  // The class part (its end offset and the label), the count, the values.
  ASSERT_EQ(body.size(), 8u + 4 + 12);
  EXPECT_EQ(U32At(body, 0), 8u);
  EXPECT_EQ(U32At(body, 4), 7u);
  EXPECT_EQ(U32At(body, 8), 3u);
  EXPECT_EQ(static_cast<i32>(U32At(body, 16)), -2);

  Numbers back;
  ASSERT_EQ(Load(*rec, back), 0);
  EXPECT_EQ(back.label, 7);
  EXPECT_EQ(back.Values(), (std::vector<i32>{1, -2, 3}));

  // A copy writes the same form.
  NxFootPrintList list;
  auto copy = world_.NewRecord(2);
  ASSERT_EQ(container_.CopyBuffer(&n, copy.get(), 0, list, 0, nullptr, nullptr), 0);
  EXPECT_EQ(Body(*copy), body);
}

TEST_F(RecordContainers, ARefreshReplacesTheElementsAndAFirstLoadAddsToThem) {
  Numbers n;
  n.Add({1, 2});
  auto rec = Stored(n);
  struct Case {
    int mode;
    std::vector<i32> values;
  };
  const Case cases[] = {{1, {1, 2}}, {0, {9, 1, 2}}};
  for (const Case& c : cases) {
    Numbers back;
    back.Add({9});
    ASSERT_EQ(Load(*rec, back, c.mode), 0) << c.mode;
    EXPECT_EQ(back.Values(), c.values) << c.mode;
  }
}

TEST_F(RecordContainers, ADamagedRecordLeavesTheContainerAsItWas) {
  Numbers n;
  n.Add({1, 2, 3});
  auto rec = Stored(n);
  struct Case {
    const char* what;
    u32 len;  // the record's length: header 12, class part 8, count 4, values
  };
  const Case cases[] = {{"cut inside the third value", 12 + 8 + 4 + 8 + 2},
                        {"cut inside the count", 12 + 8 + 3},
                        {"cut inside the class part", 12 + 6}};
  for (const Case& c : cases) {
    auto damaged = world_.CutCopy(*rec, c.len, 7);
    Numbers back;
    back.Add({9});
    EXPECT_EQ(Load(*damaged, back, 1), ERR_NX_BUFFER_CORRUPTED) << c.what;
    EXPECT_EQ(back.Values(), (std::vector<i32>{9})) << c.what;
  }
}

TEST_F(RecordContainers, ACountTheRecordCannotHoldIsRefusedBeforeAnythingIsMade) {
  Numbers n;
  auto rec = Stored(n);
  // The count sits behind the 8-byte class part.
  const u32 at = rec->GetBufInfo()->GetPrefixSize() + 12 + 8;
  u32 huge = 0x10000000;
  std::memcpy(rec->GetBIData()->GetPtr(at), &huge, 4);
  Numbers back;
  EXPECT_EQ(Load(*rec, back), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(back.list.GetNum(), 0u);
}

TEST_F(RecordContainers, WithoutAnElementDescriptionNoElementsAreWritten) {
  Laid<NxMetaPersContainer> bare;
  world_.handles.Bind(&bare, 342);
  bare.SetContainerOffset(Numbers::ListOffset());
  bare.Lay({{nxtest::TypeMember("label", NxLONG_T), Numbers::LabelOffset(), 4}}, 0, 4);
  Numbers n;
  n.Add({1});
  auto rec = world_.NewRecord(1);
  EXPECT_EQ(bare.StoreBuffer(&n, rec.get(), 0), ERR_NX_NO_CLASSDESC);
  const std::vector<u8> body = Body(*rec);
  ASSERT_EQ(body.size(), 8u + 4);
  EXPECT_EQ(U32At(body, 8), 0u);
}

TEST_F(RecordContainers, AMemberHoldsItsContainersPartAndElements) {
  auto* member = new NxPersContainerMember();
  member->SetMemberName("numbers");
  member->SetHandle(container_.GetHandle());
  member->SetMemSize(sizeof(Numbers));
  Laid<NxMetaPersClass> holder;
  world_.handles.Bind(&holder, 343);
  holder.Lay({{member, 0, 0}}, 1, 0);
  Numbers n;
  n.label = 5;
  n.Add({4, 5});
  auto rec = world_.NewRecord(1);
  ASSERT_EQ(holder.StoreBuffer(&n, rec.get(), 0), 0);
  Numbers back;
  rec->ResetPosition();
  ASSERT_EQ(holder.GetBuffer(&back, rec.get(), 0, 0), 0);
  EXPECT_EQ(back.label, 5);
  EXPECT_EQ(back.Values(), (std::vector<i32>{4, 5}));
}

// A persistent element that owns memory, counting the live ones: it is
// made in a node's memory, so dropping the node must destroy it there.
int gLiveOwners = 0;

class Owner : public NxObject {
 public:
  Owner() : text(64, 'x') { ++gLiveOwners; }
  ~Owner() override { --gLiveOwners; }
  static u32 NumberOffset() {
    const Owner sample;
    return static_cast<u32>(reinterpret_cast<const char*>(&sample.number) -
                            reinterpret_cast<const char*>(&sample));
  }

  i32 number = 0;
  std::string text;  // on the heap: leaked when the element is not destroyed
};

void* MakeOwner(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void* datum) {
  return datum != nullptr ? new (datum) Owner() : nullptr;
}

// A generic container instance holding owners; it destroys them in place
// as the application's container would.
class Owners {
 public:
  Owners() : list(&pool_) {}
  ~Owners() {
    std::unique_ptr<NxBasicIterator> it(list.Begin());
    for (; it->NotDone() != 0; (void)it->Next()) static_cast<Owner*>(it->Current())->~Owner();
  }
  void Add(std::vector<i32> numbers) {
    for (i32 v : numbers) {
      void* data = nullptr;
      NxBasicNode* node = nullptr;
      ASSERT_EQ(list.PrepareInsert(data, node, nullptr), 0);
      (new (data) Owner())->number = v;
      (void)list.PostInsert(node);
    }
  }
  std::vector<i32> Numbers() const {
    std::vector<i32> out;
    std::unique_ptr<NxBasicIterator> it(list.Begin());
    for (; it->NotDone() != 0; (void)it->Next()) {
      out.push_back(static_cast<Owner*>(it->Current())->number);
    }
    return out;
  }
  // Where the member and the container part lie in an instance.
  static u32 LabelOffset();
  static u32 ListOffset();

 private:
  NxMemPool pool_{NxBASIC_LIST_NODE_HEADER + sizeof(Owner)};

 public:
  i32 label = 0;
  i32 padding = 0;
  NxBasicList list;
};

u32 Owners::LabelOffset() { return OffsetIn<Owners>(&SampleOf<Owners>().label); }
u32 Owners::ListOffset() { return OffsetIn<Owners>(&SampleOf<Owners>().list); }

// The owner class and a container class of owners, and a record of such a
// container holding owners 1 and 2.
struct OwnerClasses {
  explicit OwnerClasses(nxtest::TransferWorld& world) {
    world.handles.Bind(&owner, 350);
    owner.Lay({{nxtest::TypeMember("number", NxLONG_T), Owner::NumberOffset(), 4}}, 0, 4);
    owner.makeFunc = &MakeOwner;
    world.handles.Bind(&container, 351);
    EXPECT_EQ(container.SetDesc(&owner), 0);
    container.SetContainerOffset(Owners::ListOffset());
    container.Lay({{nxtest::TypeMember("label", NxLONG_T), Owners::LabelOffset(), 4}}, 0, 4);
    Owners stored;
    stored.Add({1, 2});
    record = world.NewRecord(1);
    EXPECT_EQ(container.StoreBuffer(&stored, record.get(), 0), 0);
  }

  Laid<NxMetaPersClass> owner;
  Laid<NxMetaPersContainer> container;
  std::unique_ptr<NxPersClassBuffer> record;
};

TEST(RecordContainerElements, DroppedClassElementsAreDestroyedInTheirNodes) {
  nxtest::TransferWorld world;
  OwnerClasses classes(world);
  Laid<NxMetaPersContainer>& container = classes.container;
  NxPersClassBuffer* rec = classes.record.get();
  const u32 full = rec->GetBufInfo()->GetDataLen();
  struct Case {
    const char* what;
    u32 len;  // 0: the whole record
    int mode;
    int result;
    std::vector<i32> numbers;
  };
  // Header 12, the container's class part 8, the count 4, each element 8.
  const Case cases[] = {
      {"a load cut inside the second element", 12 + 8 + 4 + 8 + 3, 0, ERR_NX_BUFFER_CORRUPTED,
       {9}},
      {"a refresh cut inside the second element", 12 + 8 + 4 + 8 + 3, 1,
       ERR_NX_BUFFER_CORRUPTED, {9}},
      {"a refresh", 0, 1, 0, {1, 2}},
      {"a first load", 0, 0, 0, {9, 1, 2}},
  };
  for (const Case& c : cases) {
    auto source = world.CutCopy(*rec, c.len == 0 ? full : c.len, 7);
    {
      Owners back;
      back.Add({9});
      source->ResetPosition();
      EXPECT_EQ(container.GetBuffer(&back, source.get(), 0, c.mode), c.result) << c.what;
      EXPECT_EQ(back.Numbers(), c.numbers) << c.what;
      EXPECT_EQ(gLiveOwners, static_cast<int>(c.numbers.size())) << c.what;
    }
    EXPECT_EQ(gLiveOwners, 0) << c.what;
  }
}

// A generic container instance holding texts in an array, which cannot
// give single elements back: what a load made stays in it, whole.
class Texts {
 public:
  ~Texts() {
    std::unique_ptr<NxBasicIterator> it(array.Begin());
    for (; it->NotDone() != 0; (void)it->Next()) static_cast<NxString*>(it->Current())->~NxString();
  }
  void Add(const char* text) {
    void* data = nullptr;
    NxBasicNode* node = nullptr;
    ASSERT_EQ(array.PrepareInsert(data, node, nullptr), 0);
    new (data) NxString(text);
    array.IncrLength(1);
  }
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    std::unique_ptr<NxBasicIterator> it(array.Begin());
    for (; it->NotDone() != 0; (void)it->Next()) {
      out.emplace_back(static_cast<const NxString*>(it->Current())->StrGet());
    }
    return out;
  }
  static u32 LabelOffset();
  static u32 ArrayOffset();

  i32 label = 0;
  i32 padding = 0;
  NxBasicArray array{sizeof(NxString), 8};  // room enough: elements never move
};

u32 Texts::LabelOffset() { return OffsetIn<Texts>(&SampleOf<Texts>().label); }
u32 Texts::ArrayOffset() { return OffsetIn<Texts>(&SampleOf<Texts>().array); }

TEST(RecordContainerElements, AnArrayKeepsItsElementsWholeWhenALoadFailsOrRefreshes) {
  nxtest::TransferWorld world;
  NxMetaBasicType text;
  world.handles.Bind(&text, 352);
  text.SetTypeId(static_cast<u8>(NxSTRING_T));
  Laid<NxMetaPersContainer> container;
  world.handles.Bind(&container, 353);
  ASSERT_EQ(container.SetDesc(&text), 0);
  container.SetContainerOffset(Texts::ArrayOffset());
  container.Lay({{nxtest::TypeMember("label", NxLONG_T), Texts::LabelOffset(), 4}}, 0, 4);

  const std::string first(40, 'a');  // long enough to live on the heap
  const std::string second(40, 'b');
  Texts stored;
  stored.Add(first.c_str());
  stored.Add(second.c_str());
  auto rec = world.NewRecord(1);
  ASSERT_EQ(container.StoreBuffer(&stored, rec.get(), 0), 0);
  const u32 full = rec->GetBufInfo()->GetDataLen();
  struct Case {
    const char* what;
    u32 cut;  // bytes taken off the record's end
    int mode;
    int result;
  };
  const Case cases[] = {{"a load cut inside the second text", 5, 0, ERR_NX_BUFFER_CORRUPTED},
                        {"a refresh", 0, 1, 0}};
  for (const Case& c : cases) {
    auto source = world.CutCopy(*rec, full - c.cut, 7);
    Texts back;
    back.Add("old");
    source->ResetPosition();
    EXPECT_EQ(container.GetBuffer(&back, source.get(), 0, c.mode), c.result) << c.what;
    // Every element is still a text (ASan: none was destroyed while kept).
    const std::vector<std::string> values = back.Values();
    ASSERT_GE(values.size(), 2u) << c.what;
    EXPECT_EQ(values[0], "old") << c.what;
    EXPECT_EQ(values[1], first) << c.what;
  }
}

TEST(RecordContainerElements, AnElementThatCannotBeMadeIsNeverCounted) {
  // Owners stored, read back as elements of a generic class, which makes
  // no instances: the load fails and the array holds only what it held.
  nxtest::TransferWorld world;
  OwnerClasses classes(world);
  NxPersClassBuffer* rec = classes.record.get();

  Laid<NxMetaPersClass> generic;
  world.handles.Bind(&generic, 356);
  generic.Lay({{nxtest::TypeMember("number", NxLONG_T), 0, 4}}, 0, 4);
  Laid<NxMetaPersContainer> texts;
  world.handles.Bind(&texts, 357);
  ASSERT_EQ(texts.SetDesc(&generic), 0);
  texts.SetContainerOffset(Texts::ArrayOffset());
  texts.Lay({{nxtest::TypeMember("label", NxLONG_T), Texts::LabelOffset(), 4}}, 0, 4);
  Texts back;
  back.Add("old");
  rec->ResetPosition();
  EXPECT_EQ(texts.GetBuffer(&back, rec, 0, 0), ERR_NX_MEMORY);
  EXPECT_EQ(back.Values(), (std::vector<std::string>{"old"}));
}

// A compiled container class of each kind: an object whose list, tree or
// array of numbers it answers itself (GetRepAddress), its label among its
// own fields.
template <u32 Kind>
class CompiledNumbers : public NxObject {
 public:
  void* GetRepAddress() override {
    if constexpr (Kind == NxBASIC_LIST) return &list;
    if constexpr (Kind == NxBASIC_TREE) return &tree;
    return &array;
  }
  NxBasicContainer& Rep() { return *static_cast<NxBasicContainer*>(GetRepAddress()); }

 private:
  NxMemPool listPool_{NxBASIC_LIST_NODE_HEADER + 8};
  NxMemPool treePool_{NxBASIC_TREE_NODE_HEADER + 8};

 public:
  i32 label = 0;
  NxBasicList list{&listPool_};
  NxBasicTree tree{&treePool_};
  NxBasicArray array{4, 0};
};

template <u32 Kind>
void* MakeCompiledNumbers(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
  tuple = nullptr;
  return datum != nullptr ? new (datum) CompiledNumbers<Kind>() : new CompiledNumbers<Kind>();
}

std::vector<i32> ValuesOf(NxBasicContainer& rep) {
  std::vector<i32> out;
  std::unique_ptr<NxBasicIterator> it(rep.Begin());
  for (; it->NotDone() != 0; (void)it->Next()) out.push_back(*static_cast<i32*>(it->Current()));
  return out;
}

// Stores a compiled container of the kind holding the values and loads the
// record into another; the stored record's body.
template <u32 Kind>
std::vector<u8> StoreAndLoadCompiled(nxtest::TransferWorld& world, NxMetaBasicType& number,
                                     const std::vector<i32>& values) {
  using Box = CompiledNumbers<Kind>;
  Laid<NxMetaPersContainer> compiled;
  world.handles.Bind(&compiled, static_cast<u16>(343 + Kind));
  EXPECT_EQ(compiled.SetDesc(&number), 0);
  compiled.makeFunc = &MakeCompiledNumbers<Kind>;
  compiled.Lay({{nxtest::TypeMember("label", NxLONG_T), OffsetIn<Box>(&SampleOf<Box>().label), 4}},
               0, 4);
  Box c;
  c.label = 7;
  EXPECT_EQ(c.Rep().SetExpectedSize(static_cast<u32>(values.size())), 0);
  for (i32 v : values) {
    void* data = nullptr;
    NxBasicNode* node = nullptr;
    EXPECT_EQ(c.Rep().PrepareInsert(data, node, nullptr), 0);
    *static_cast<i32*>(data) = v;
    (void)c.Rep().PostInsert(node);
    c.Rep().IncrLength(1);
  }
  EXPECT_EQ(compiled.GetContainerAddress(compiled.Cast2Base(&c)), &c.Rep());
  auto rec = world.NewRecord(1);
  EXPECT_EQ(compiled.StoreBuffer(compiled.Cast2Base(&c), rec.get(), 0), 0);

  Box back;
  rec->ResetPosition();
  EXPECT_EQ(compiled.GetBuffer(compiled.Cast2Base(&back), rec.get(), 0, 0), 0);
  EXPECT_EQ(back.label, 7);
  EXPECT_EQ(ValuesOf(back.Rep()), values);
  // An object that answers no container part has none.
  NxObject plain;
  EXPECT_EQ(compiled.GetContainerAddress(&plain), nullptr);
  return Body(*rec);
}

TEST_F(RecordContainers, CompiledContainersOfEveryKindWriteTheGenericRecordAndReadItBack) {
  const std::vector<i32> values = {4, -5, 6};
  // The same values in a generic instance write the same record.
  Numbers n;
  n.label = 7;
  n.Add(values);
  const std::vector<u8> generic = Body(*Stored(n));
  {
    SCOPED_TRACE("list");
    EXPECT_EQ(StoreAndLoadCompiled<NxBASIC_LIST>(world_, number_, values), generic);
  }
  {
    SCOPED_TRACE("tree");
    EXPECT_EQ(StoreAndLoadCompiled<NxBASIC_TREE>(world_, number_, values), generic);
  }
  {
    SCOPED_TRACE("array");
    EXPECT_EQ(StoreAndLoadCompiled<NxBASIC_ARRAY>(world_, number_, values), generic);
  }
}

}  // namespace
