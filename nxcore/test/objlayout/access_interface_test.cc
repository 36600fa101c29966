// Values and sets that a language binding keeps in its own representation:
// a basic type and sets of values, of embedded objects and of containers
// store and load through the access interface attached to their
// description, in the interface's call order, and write the records the
// kernel's own values and sets write.
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/nxbufwalker.h"
#include "inc/nxerror.h"
#include "inc/nxset.h"
#include "inc/nxstreambuffer.h"
#include "inc/nxtypeaccess.h"
#include "inc/tools/nxmempool.h"
#include "nxcore/test/objlayout/numbers_container.h"
#include "nxcore/test/objlayout/transfer_fixture.h"

namespace {

using nxtest::Body;
using nxtest::Laid;
using Calls = std::vector<std::string>;

// A binding's set: its elements live apart, each made by the interface.
template <class T>
struct BindingSet {
  std::deque<std::unique_ptr<T>> items;
};

// A binding's interface over BindingSet<T> and over std::string values,
// recording every call. `extraCount` is added to the count it announces
// (wrapping, so that all ones announces one element fewer).
template <class T>
class Recorder : public NxTypeAccessInterface {
 public:
  int StoreValue(NxMetaType*, void* value, NxStreamBuffer* stream) override {
    calls.push_back("store");
    return stream->Put(NxString(static_cast<std::string*>(value)->c_str()));
  }
  int LoadValue(NxMetaType*, void* value, NxStreamBuffer* stream) override {
    calls.push_back("load");
    NxString text;
    const int rc = stream->Get(text);
    *static_cast<std::string*>(value) = text.StrGet() != nullptr ? text.StrGet() : "";
    return rc;
  }
  int GetElement(NxMetaType*, void* set, u32 index, void** element) override {
    calls.push_back("get " + std::to_string(index));
    auto& items = Of(set).items;
    if (index >= items.size()) return ERR_NX_RANGE;
    *element = items[index].get();
    return 0;
  }
  int NewElement(NxMetaType*, void* set, void** element) override {
    calls.push_back("new");
    Of(set).items.push_back(std::make_unique<T>());
    *element = Of(set).items.back().get();
    return 0;
  }
  int FinishElement(NxMetaType*, void*, void*) override {
    calls.push_back("finish");
    return 0;
  }
  int FinishCount(NxMetaType*, void*, u32 count) override {
    calls.push_back("count " + std::to_string(count));
    return 0;
  }
  int Bind(NxMetaType*, void*, NxBase* base) override {
    calls.push_back(base != nullptr ? "bind" : "bind none");
    return 0;
  }
  u32 GetCount(NxMetaType*, void* set) override {
    calls.push_back("size");
    return static_cast<u32>(Of(set).items.size()) + extraCount;
  }
  int Clear(NxMetaType*, void* set) override {
    calls.push_back("clear");
    Of(set).items.clear();
    return 0;
  }

  Calls calls;
  u32 extraCount = 0;

 private:
  static BindingSet<T>& Of(void* set) { return *static_cast<BindingSet<T>*>(set); }
};

// Attaches the interface for the life of the scope.
class Attached {
 public:
  Attached(NxMetaType* type, NxTypeAccessInterface* access) : type_(type) {
    NxSetAccessInterface(type, access);
  }
  ~Attached() { NxSetAccessInterface(type_, nullptr); }

 private:
  NxMetaType* type_;
};

template <class T>
std::vector<T> Values(const BindingSet<T>& set) {
  std::vector<T> out;
  for (const auto& item : set.items) out.push_back(*item);
  return out;
}

struct Pair {
  i32 a = 0;
  i16 b = 0;
};

using nxtest::Numbers;

class AccessInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.handles.Bind(&text_, 320);
    text_.SetTypeId(static_cast<u8>(NxSTRING_T));
    world_.handles.Bind(&values_, 321);
    values_.SetTypeId(static_cast<u8>(NxLONG_T));
  }

  // A persistent class whose one variable member is of the type.
  void Holder(Laid<NxMetaPersClass>& cls, u16 number, NxMember* m, NxMetaType* type, u32 size) {
    world_.handles.Bind(&cls, number);
    m->SetMemberName("m");
    m->SetHandle(type->GetHandle());
    m->SetMemSize(size);
    cls.Lay({{m, 0, 0}}, 1, 0);
  }

  std::unique_ptr<NxPersClassBuffer> Stored(NxMetaClass& cls, void* data, int expected = 0) {
    auto rec = world_.NewRecord(1);
    EXPECT_EQ(cls.StoreBuffer(data, rec.get(), 0), expected);
    return rec;
  }

  // The record's bytes in a new record, as read back after a reopen.
  int Load(NxMetaClass& cls, NxPersClassBuffer& rec, void* data, int mode = 0) {
    auto copy = world_.CutCopy(rec, 0, 2);
    copy->ResetPosition();
    return cls.GetBuffer(data, copy.get(), 0, mode);
  }

  nxtest::TransferWorld world_;
  NxMetaBasicType text_;
  NxMetaTypeSet values_;
};

TEST_F(AccessInterface, ABasicTypeStoresAndLoadsThroughItsStream) {
  Laid<NxMetaPersClass> holder;
  Holder(holder, 330, nxtest::TypeMember("m", NxSTRING_T), &text_, sizeof(std::string));
  Recorder<std::string> binding;
  Attached attached(&text_, &binding);
  std::string value = "hello";
  auto rec = Stored(holder, &value);

  // The kernel's own string member writes the same record.
  Laid<NxMetaPersClass> plain;
  world_.handles.Bind(&plain, 331);
  plain.Lay({{nxtest::TypeMember("m", NxSTRING_T, sizeof(NxString)), 0, 0}}, 1, 0);
  NxString own("hello");
  EXPECT_EQ(Body(*Stored(plain, &own)), Body(*rec));

  std::string back;
  ASSERT_EQ(Load(holder, *rec, &back), 0);
  EXPECT_EQ(back, "hello");
  EXPECT_EQ(binding.calls, (Calls{"store", "load"}));
}

TEST_F(AccessInterface, AValueSetStoresAndLoadsInTheInterfacesOrder) {
  Laid<NxMetaPersClass> holder;
  Holder(holder, 332, new NxContainerMember(), &values_, sizeof(BindingSet<i32>));
  Recorder<i32> binding;
  BindingSet<i32> set;
  for (i32 v : {7, -8, 9}) set.items.push_back(std::make_unique<i32>(v));
  std::unique_ptr<NxPersClassBuffer> rec;
  {
    Attached attached(&values_, &binding);
    rec = Stored(holder, &set);
  }
  EXPECT_EQ(binding.calls, (Calls{"size", "bind", "get 0", "get 1", "get 2", "get 3"}));

  // Detached, the description stores the kernel's own set of the same
  // values into the same bytes.
  struct Own {
    NxCSet values{4, NxDIRECT, nullptr, 0};
  } own;
  ASSERT_EQ(own.values.SetupForType(NxLONG_T), 0);
  for (i32 v : {7, -8, 9}) ASSERT_EQ(own.values.baseAppend(&v), 0);
  Laid<NxMetaPersClass> kernelHolder;
  Holder(kernelHolder, 333, new NxContainerMember(), &values_, sizeof(Own));
  EXPECT_EQ(Body(*Stored(kernelHolder, &own)), Body(*rec));

  Attached attached(&values_, &binding);
  struct Case {
    int mode;
    Calls calls;
    std::vector<i32> values;
  };
  const Calls reads = {"count 3", "new", "finish", "new", "finish", "new", "finish"};
  Calls refresh = {"bind", "clear"};
  refresh.insert(refresh.end(), reads.begin(), reads.end());
  Calls first = {"bind"};
  first.insert(first.end(), reads.begin(), reads.end());
  for (const Case& c : {Case{1, refresh, {7, -8, 9}}, Case{0, first, {100, 7, -8, 9}}}) {
    SCOPED_TRACE(c.mode);
    BindingSet<i32> back;
    back.items.push_back(std::make_unique<i32>(100));
    binding.calls.clear();
    ASSERT_EQ(Load(holder, *rec, &back, c.mode), 0);
    EXPECT_EQ(binding.calls, c.calls);
    EXPECT_EQ(Values(back), c.values);
  }
}

TEST_F(AccessInterface, ACountThatDoesNotMatchIsRefused) {
  Laid<NxMetaPersClass> holder;
  Holder(holder, 334, new NxContainerMember(), &values_, sizeof(BindingSet<i32>));
  Recorder<i32> binding;
  Attached attached(&values_, &binding);

  // An announced count the record cannot hold: announced as none.
  auto damaged = world_.CountOnly(1000);
  BindingSet<i32> back;
  EXPECT_EQ(Load(holder, *damaged, &back), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(binding.calls, (Calls{"bind", "count 0"}));
  EXPECT_TRUE(back.items.empty());

  // A binding whose count differs from the elements it hands out would
  // leave a record that does not read back.
  BindingSet<i32> set;
  for (i32 v : {1, 2}) set.items.push_back(std::make_unique<i32>(v));
  for (int extra : {1, -1}) {
    SCOPED_TRACE(extra);
    binding.extraCount = static_cast<u32>(extra);
    (void)Stored(holder, &set, ERR_NX_INTERNAL_ERROR);
  }
}

TEST_F(AccessInterface, EmbeddedObjectSetsAndContainerSetsRoundTrip) {
  // Sets of embedded pairs.
  Laid<NxMetaNonPersClass> pair;
  world_.handles.Bind(&pair, 340);
  pair.Lay({{nxtest::TypeMember("a", NxLONG_T), offsetof(Pair, a), 4},
            {nxtest::TypeMember("b", NxSHORT_T, 2), offsetof(Pair, b), 8}},
           0, 6);
  NxMetaNonPersClassSet pairSet;
  world_.handles.Bind(&pairSet, 341);
  ASSERT_EQ(pairSet.SetDesc(&pair), 0);
  Laid<NxMetaPersClass> pairHolder;
  Holder(pairHolder, 342, new NxContainerMember(), &pairSet, sizeof(BindingSet<Pair>));
  Recorder<Pair> pairs;
  Attached pairsAttached(&pairSet, &pairs);
  BindingSet<Pair> p;
  for (i32 a : {1, 2}) p.items.push_back(std::make_unique<Pair>(Pair{a, static_cast<i16>(-a)}));
  auto pairRecord = Stored(pairHolder, &p);
  BindingSet<Pair> pairsBack;
  ASSERT_EQ(Load(pairHolder, *pairRecord, &pairsBack), 0);
  ASSERT_EQ(pairsBack.items.size(), 2u);
  EXPECT_EQ(pairsBack.items[1]->a, 2);
  EXPECT_EQ(pairsBack.items[1]->b, -2);

  // Sets of containers of numbers.
  NxMetaBasicType number;
  world_.handles.Bind(&number, 350);
  number.SetTypeId(static_cast<u8>(NxLONG_T));
  Laid<NxMetaPersContainer> container;
  world_.handles.Bind(&container, 351);
  ASSERT_EQ(container.SetDesc(&number), 0);
  container.SetContainerOffset(Numbers::ListOffset());
  container.Lay({{nxtest::TypeMember("label", NxLONG_T), Numbers::LabelOffset(), 4}}, 0, 4);
  NxMetaContainerSet containerSet;
  world_.handles.Bind(&containerSet, 352);
  containerSet.SetElementHandle(container.GetHandle());
  Laid<NxMetaPersClass> holder;
  Holder(holder, 353, new NxContainerMember(), &containerSet, sizeof(BindingSet<Numbers>));

  BindingSet<Numbers> set;
  for (i32 label : {5, 6}) {
    set.items.push_back(std::make_unique<Numbers>());
    set.items.back()->label = label;
    set.items.back()->Add({label, -label, 2 * label});
  }
  // Without an interface a container set has no way to reach its elements.
  auto rec = world_.NewRecord(1);
  EXPECT_EQ(containerSet.StoreBuffer(&set, rec.get(), 0), ERR_NX_NOT_IMPL);
  EXPECT_EQ(containerSet.GetBuffer(&set, rec.get(), 0, 0), ERR_NX_NOT_IMPL);

  Recorder<Numbers> binding;
  Attached attached(&containerSet, &binding);
  auto stored = Stored(holder, &set);
  BindingSet<Numbers> back;
  ASSERT_EQ(Load(holder, *stored, &back), 0);
  ASSERT_EQ(back.items.size(), 2u);
  EXPECT_EQ(back.items[0]->label, 5);
  EXPECT_EQ(back.items[0]->Values(), (std::vector<i32>{5, -5, 10}));
  EXPECT_EQ(back.items[1]->Values(), (std::vector<i32>{6, -6, 12}));

  // The flat image holds the set as the record does: its count, then each
  // container's label, its element count and its elements.
  nxtest::DictBase<nxtest::OneClassDict> base;
  base.dict.cls = &holder;
  base.types = world_.types;
  std::vector<u8> area(256, 0xA5);
  NxJavaBufferWalker image(&base, area.data(), 200);
  ASSERT_EQ(stored->SetPos(0), 0);
  ASSERT_EQ(image(stored.get()), 0);
  std::vector<u32> words(image.GetWritePos() / 4);
  for (size_t k = 0; k < words.size(); ++k) words[k] = nxtest::U32At(area, static_cast<u32>(4 * k));
  EXPECT_EQ(image.GetWritePos() % 4, 0u);
  EXPECT_EQ(words, (std::vector<u32>{2, 5, 3, 5, static_cast<u32>(-5), 10, 6, 3, 6,
                                     static_cast<u32>(-6), 12}));

  // A count the record cannot hold ends the image before anything of the
  // set is written.
  binding.extraCount = 1000;
  auto overstated = Stored(holder, &set, ERR_NX_INTERNAL_ERROR);
  NxJavaBufferWalker refused(&base, area.data(), 200);
  ASSERT_EQ(overstated->SetPos(0), 0);
  EXPECT_EQ(refused(overstated.get()), ERR_NX_BUFFER_CORRUPTED);
  EXPECT_EQ(refused.GetWritePos(), 0u);
}

TEST_F(AccessInterface, ADescriptionThatGoesTakesItsInterfaceWithIt) {
  Recorder<i32> binding;
  auto* type = new NxMetaTypeSet();
  const NxMetaType* address = type;
  NxSetAccessInterface(type, &binding);
  EXPECT_EQ(NxGetAccessInterface(address), &binding);
  delete type;
  EXPECT_EQ(NxGetAccessInterface(address), nullptr);
  EXPECT_EQ(NxGetAccessInterface(&values_), nullptr);
}

}  // namespace
