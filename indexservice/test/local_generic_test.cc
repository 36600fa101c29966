// Classes known only by their descriptions on the example's local database:
// the extent of a class made by name walks exactly its stored objects
// whatever the generic access; a process without the classes' compiled
// code loads the items and links a compiled program stored as canonic
// objects with the same members (a link's reference names the same item),
// and the ones it creates and stores that way have the compiled records
// but for their own identity and load in a compiled program with the
// values it gave them. A class holding a persistent container crosses the
// same way, its elements in order. A class without compiled code under a
// dictionary that refuses generic access makes no object. Each process's
// part runs in a forked child; whether the child has the compiled classes
// is whether it opens the dictionary with their factory table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatypefactory.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "indexservice/test/holder_classes.h"
#include "indexservice/test/local_objects_child.h"

namespace local_crash {
namespace {

using example::Item;


// The references an extent walk meets, in its order.
std::vector<NxRef> Walk(Lines& out, NxAllSet& extent) {
  std::vector<NxRef> refs;
  NxOnDemand cursor;
  int rc = extent.odGet(cursor, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  while (rc == 0) {
    refs.push_back(cursor.GetRef());
    rc = extent.odGet(cursor, 1, NxCURRENT, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
  }
  out.Check(rc == ERR_NX_RANGE, "an extent walk ended with " + std::to_string(rc));
  return refs;
}

// Stores the objects in one transaction and commits; the program then
// forgets them. Objects made by class name come bound to the base.
bool StoreAndCommit(Lines& out, Session& session, const std::vector<NxObject*>& objects,
                    std::vector<NxRef>* refs = nullptr) {
  if (!out.Ok("BeginTransaction", session.Begin())) return false;
  bool ok = true;
  for (NxObject* object : objects) {
    if (ok && object->GetBase() == nullptr) ok = out.Ok("Assign", object->Assign(session.base()));
    ok = ok && out.Ok("Store", object->Store());
  }
  if (ok) {
    ok = out.Ok("CommitTransaction", session.Commit());
  } else {
    (void)session.Abort();  // the store's error is reported
  }
  for (NxObject* object : objects) {
    NxRef ref;
    if (ok && refs != nullptr) refs->push_back(object->GetRef(ref));  // the final id
    out.Ok("Forget", object->Forget());
  }
  return ok;
}

bool StoreItems(Lines& out, Session& session, const std::vector<u32>& seeds) {
  std::vector<NxObject*> items;
  for (u32 seed : seeds) {
    auto* item = new Item();
    item->Fill(seed);
    items.push_back(item);
  }
  return StoreAndCommit(out, session, items);
}

// The number and the text of an object of Item, read member by member
// through its description.
struct Values {
  i32 number = -1;
  std::string text;
};
Values Read(Lines& out, NxObject* object) {
  Values v;
  NxString text;
  out.Ok("number", NxMemberAccessor(object, NxString("number")).Get(v.number));
  out.Ok("text", NxMemberAccessor(object, NxString("text")).Get(text));
  v.text = text.StrGet() != nullptr ? text.StrGet() : "";
  return v;
}

// Whether two stored records of Item are equal but for what names the
// object itself: the file's record prefix (its address and checksum) and
// the running number that opens the record header; the class, version,
// flags and every member byte must match.
void CompareRecords(Lines& out, Session& session, const std::string& compiled,
                    const std::string& canonic) {
  if (!out.Check(!compiled.empty() && !canonic.empty(), "a record cannot be read")) return;
  u32 clusterSize = 0;
  u16 prefix = 0;
  dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin())->GetDiskParms(clusterSize, prefix);
  const size_t identity = prefix + sizeof(u32) + sizeof(u16);  // lval, hval
  out.Result("record sizes equal", compiled.size() == canonic.size());
  out.Check(compiled.size() > identity && compiled.substr(identity) == canonic.substr(identity),
            "the records differ past the object's identity");
}

// The example's classes and a class "Loose" that the factory table has no
// row for: a process with the compiled classes has no make function for it.
std::vector<NxMetaType*> WithLooseClass() {
  std::vector<NxMetaType*> descs = example::MakeDescriptions();
  NxMetaPersClass* loose = example::detail::NewClass("Loose");
  example::detail::AddBasic(loose, "n", Nx4B_T);
  descs.push_back(loose);
  return descs;
}

class LocalGeneric : public LocalSessionTest {
 protected:
  LocalGeneric() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
  // Whether the children started next open the dictionary with the
  // compiled classes' factory table.
  void WithCompiledClasses(bool compiled) { schema_.factories = compiled; }
};

TEST_F(LocalGeneric, AnExtentByNameWalksExactlyTheStoredItems) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    if (!StoreItems(out, session, {3, 5, 8, 13})) return;
    NxBase* base = session.base();
    out.Result("generic", session.dict()->AllowsGenericAccess());
    NxAllSet* byName = NxAllSet::Make(base, NxString("Item"));
    if (!out.Check(byName != nullptr, "no extent of Item by name")) return;
    out.Result("class", byName->GetDescIdentifier().GetLocalClassId().classNumber);
    Extent compiled(base, Item::Identifier());
    const std::vector<NxRef> walked = Walk(out, *byName);
    out.Result("walked", static_cast<long>(walked.size()));
    out.Check(walked == Walk(out, compiled), "the extent by name walks other objects");
    delete byName;
    out.Result("unknown", NxAllSet::Make(base, NxString("Nobody")) == nullptr);
    out.Result("no base", NxAllSet::Make(nullptr, NxString("Item")) == nullptr);
    // A class with compiled code is made by it, generic access or not.
    NxObject* made = NxObject::Make(base, NxString("Item"));
    out.Result("compiled", dynamic_cast<Item*>(made) != nullptr);
    if (made != nullptr) out.Ok("Forget", made->Forget());
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("generic"), 0);
  EXPECT_EQ(end.Result("class"), example::kItemClass);
  EXPECT_EQ(end.Result("walked"), 4);
  EXPECT_EQ(end.Result("unknown"), 1);
  EXPECT_EQ(end.Result("no base"), 1);
  EXPECT_EQ(end.Result("compiled"), 1);
}

TEST_F(LocalGeneric, ItemsCrossBetweenTheCompiledAndTheCanonicForm) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    out.Result("stored", StoreItems(out, session, {1, 2, 3, 100}));
  });
  ASSERT_EQ(stored.Result("stored"), 1) << stored.text;

  WithCompiledClasses(false);
  ChildEnd generic = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    // A dictionary without a factory table is generic.
    out.Result("generic", session.dict()->AllowsGenericAccess());
    NxAllSet* extent = NxAllSet::Make(base, NxString("Item"));
    if (!out.Check(extent != nullptr, "no extent of Item by name")) return;
    long matching = 0;
    NxRef compiled100;
    for (const NxRef& ref : Walk(out, *extent)) {
      NxOnDemand handle(ref, base);
      NxObject* object = nullptr;
      if (!out.Ok("NxOnDemand::Get", handle.Get(object))) continue;
      out.Check(dynamic_cast<NxCanonicObject*>(object) != nullptr, "not a canonic object");
      const Values v = Read(out, object);
      if (v.text == Item::TextFor(static_cast<u32>(v.number))) ++matching;
      if (v.number == 100) compiled100 = ref;
      out.Ok("NxOnDemand::Unget", handle.Unget(object));
    }
    delete extent;
    out.Result("matching", matching);
    // A new item made by name, written member by member and stored.
    NxObject* made = NxObject::Make(base, NxString("Item"));
    if (!out.Check(made != nullptr, "no canonic Item")) return;
    out.Ok("set number", NxMemberAccessor(made, NxString("number")).Set(i32{100}));
    out.Ok("set text",
           NxMemberAccessor(made, NxString("text")).Set(NxString(Item::TextFor(100).c_str())));
    std::vector<NxRef> refs;
    const bool ok = StoreAndCommit(out, session, {made}, &refs);
    out.Result("stored", ok);
    // Its record is the one the compiled class wrote for the same values.
    if (ok) {
      CompareRecords(out, session, StoredRecord(session, compiled100),
                     StoredRecord(session, refs[0]));
    }
  });
  EXPECT_EQ(generic.exitCode, 0) << generic.text;
  EXPECT_EQ(generic.Result("generic"), 1);
  EXPECT_EQ(generic.Result("matching"), 4);
  EXPECT_EQ(generic.Result("record sizes equal"), 1);
  ASSERT_EQ(generic.Result("stored"), 1) << generic.text;

  WithCompiledClasses(true);
  ChildEnd compiled = InSession(config_, [&](Lines& out, Session& session) {
    Extent extent(session.base(), Item::Identifier());
    std::vector<long> numbers;
    for (const NxRef& ref : Walk(out, extent)) {
      NxOnDemand handle(ref, session.base());
      NxObject* object = nullptr;
      if (!out.Ok("NxOnDemand::Get", handle.Get(object))) continue;
      auto* item = dynamic_cast<Item*>(object);
      if (out.Check(item != nullptr, "not an Item") &&
          out.Check(item->Matches(static_cast<u32>(item->number)), "an item's text differs")) {
        numbers.push_back(item->number);
      }
      out.Ok("NxOnDemand::Unget", handle.Unget(object));
    }
    std::sort(numbers.begin(), numbers.end());
    out.Check(numbers == std::vector<long>{1, 2, 3, 100, 100}, "other items in the extent");
    out.Result("items", static_cast<long>(numbers.size()));
  });
  EXPECT_EQ(compiled.exitCode, 0) << compiled.text;
  EXPECT_EQ(compiled.Result("items"), 5);
}

class LocalLooseClass : public LocalSessionTest {
 protected:
  LocalLooseClass() : LocalSessionTest(Schema{&example::SchemaName(), &WithLooseClass}, &RegisterFactoryTab) {}
};

// Without generic access a class without make function makes no object by
// name, while the compiled ones still do; the same dictionary opened
// without its factory table is generic and makes a canonic one.
TEST_F(LocalLooseClass, OnlyGenericAccessMakesAClassWithoutMakeFunctionByName) {
  for (bool compiled : {true, false}) {
    SCOPED_TRACE(compiled ? "with the factory table" : "without it");
    schema_.factories = compiled;
    ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
      NxBase* base = session.base();
      out.Result("generic", session.dict()->AllowsGenericAccess());
      NxObject* loose = NxObject::Make(base, NxString("Loose"));
      out.Result("loose", loose == nullptr ? 0 : dynamic_cast<NxCanonicObject*>(loose) != nullptr ? 2 : 1);
      if (loose != nullptr) out.Ok("Forget", loose->Forget());
      NxObject* item = NxObject::Make(base, NxString("Item"));
      out.Result("item", item == nullptr ? 0 : dynamic_cast<Item*>(item) != nullptr ? 1 : 2);
      if (item != nullptr) out.Ok("Forget", item->Forget());
      // The extent is made either way.
      std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base, NxString("Loose")));
      out.Result("extent", extent != nullptr);
    });
    EXPECT_EQ(end.exitCode, 0) << end.text;
    EXPECT_EQ(end.Result("generic"), compiled ? 0 : 1);
    EXPECT_EQ(end.Result("loose"), compiled ? 0 : 2) << "0 none, 1 compiled, 2 canonic";
    EXPECT_EQ(end.Result("item"), compiled ? 1 : 2) << "0 none, 1 compiled, 2 canonic";
    EXPECT_EQ(end.Result("extent"), 1);
  }
}

// The references an extent made by class name walks.
std::vector<NxRef> WalkByName(Lines& out, NxBase* base, const char* className) {
  std::unique_ptr<NxAllSet> extent(NxAllSet::Make(base, NxString(className)));
  if (!out.Check(extent != nullptr, std::string("no extent of ") + className)) return {};
  return Walk(out, *extent);
}

TEST_F(LocalGeneric, ALinkKeepsItsLabelAndReferenceAcrossTheTwoForms) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    auto* item = new Item();
    item->Fill(100);
    if (!StoreAndCommit(out, session, {item})) return;
    auto* link = new example::Link();
    link->label = NxString("to 100");
    const std::vector<NxRef> items = WalkByName(out, session.base(), "Item");
    if (!out.Check(items.size() == 1, "not one item")) return;
    link->item = NxOnDemand(items[0], session.base());
    out.Result("stored", StoreAndCommit(out, session, {link}));
  });
  ASSERT_EQ(stored.Result("stored"), 1) << stored.text;

  WithCompiledClasses(false);
  ChildEnd generic = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    const std::vector<NxRef> items = WalkByName(out, base, "Item");
    const std::vector<NxRef> links = WalkByName(out, base, "Link");
    if (!out.Check(items.size() == 1 && links.size() == 1, "not one item and one link")) return;
    NxOnDemand handle(links[0], base);
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", handle.Get(object))) return;
    NxString label;
    NxRef target;
    out.Ok("label", NxMemberAccessor(object, NxString("label")).Get(label));
    out.Ok("item", NxMemberAccessor(object, NxString("item")).GetReference(target));
    out.Check(label.StrGet() != nullptr && std::string(label.StrGet()) == "to 100",
              "the canonic link's label differs");
    out.Result("same target", target.oid == items[0].oid);
    out.Ok("NxOnDemand::Unget", handle.Unget(object));

    // A new link made by name to the same item.
    NxObject* made = NxObject::Make(base, NxString("Link"));
    if (!out.Check(made != nullptr, "no canonic Link")) return;
    NxOnDemand toItem(items[0], base);
    out.Ok("set label", NxMemberAccessor(made, NxString("label")).Set(NxString("to 100")));
    out.Ok("set item", NxMemberAccessor(made, NxString("item")).Set(toItem));
    std::vector<NxRef> refs;
    const bool ok = StoreAndCommit(out, session, {made}, &refs);
    out.Result("stored", ok);
    if (ok) {
      CompareRecords(out, session, StoredRecord(session, links[0]),
                     StoredRecord(session, refs[0]));
    }
  });
  EXPECT_EQ(generic.exitCode, 0) << generic.text;
  EXPECT_EQ(generic.Result("same target"), 1) << generic.text;
  EXPECT_EQ(generic.Result("record sizes equal"), 1);
  ASSERT_EQ(generic.Result("stored"), 1) << generic.text;

  WithCompiledClasses(true);
  ChildEnd compiled = InSession(config_, [&](Lines& out, Session& session) {
    Extent extent(session.base(), example::Link::Identifier());
    long reaching = 0;
    for (const NxRef& ref : Walk(out, extent)) {
      NxOnDemand handle(ref, session.base());
      NxObject* object = nullptr;
      if (!out.Ok("NxOnDemand::Get (link)", handle.Get(object))) continue;
      auto* link = dynamic_cast<example::Link*>(object);
      NxObject* target = nullptr;
      if (out.Check(link != nullptr, "not a Link") &&
          out.Check(std::string(link->label.StrGet()) == "to 100", "a link's label differs") &&
          out.Ok("NxOnDemand::Get (item)", link->item.Get(target))) {
        auto* item = dynamic_cast<Item*>(target);
        if (item != nullptr && item->number == 100 && item->Matches(100)) ++reaching;
        out.Ok("NxOnDemand::Unget (item)", link->item.Unget(target));
      }
      out.Ok("NxOnDemand::Unget (link)", handle.Unget(object));
    }
    out.Result("reaching", reaching);
  });
  EXPECT_EQ(compiled.exitCode, 0) << compiled.text;
  EXPECT_EQ(compiled.Result("reaching"), 2);
}

// The numbers of the points in a container part.
std::vector<i32> PointsOf(NxBasicContainer* part) {
  std::vector<i32> out;
  if (part == nullptr) return out;
  std::unique_ptr<NxBasicIterator> it(part->Begin());
  for (; it->NotDone() != 0; (void)it->Next()) out.push_back(static_cast<holder::Point*>(it->Current())->x);
  return out;
}

class LocalHolder : public LocalSessionTest {
 protected:
  LocalHolder() : LocalSessionTest(Schema{&holder::SchemaName(), &holder::Descriptions}, &holder::RegisterFactoryTab) {}
  void WithCompiledClasses(bool compiled) { schema_.factories = compiled; }
};

// A loaded description of the base's dictionary by name; null after a
// failure line.
NxMetaType* DescOf(Lines& out, NxBase* base, const char* name) {
  NxMetaTypeHandle* handle = nullptr;
  if (!out.Ok(name, base->GetDictionary()->GetClassDesc(handle, NxString(name)))) return nullptr;
  NxMetaType* desc = handle != nullptr ? handle->GetLoaded() : nullptr;
  out.Check(desc != nullptr, std::string("no loaded description of ") + name);
  return desc;
}

// The description of a point, as the list of points links it.
NxMetaClass* PointClass(Lines& out, NxBase* base) {
  NxMetaType* points = DescOf(out, base, "Points");
  NxMetaType* element = points != nullptr ? points->GetLinkedDesc() : nullptr;
  return element != nullptr ? element->cast2NxMetaClass() : nullptr;
}

// The container part of a holder, compiled or canonic, found through the
// descriptions as a generic reader finds it.
NxBasicContainer* PartOf(Lines& out, NxBase* base, NxObject* object) {
  NxMetaType* points = DescOf(out, base, "Points");
  if (points == nullptr || points->cast2NxMetaPersContainer() == nullptr) return nullptr;
  void* at = nullptr;
  if (!out.Ok("points", NxMemberAccessor(object, NxString("points"))._Get(&at, NxACC_ANY_TYPE))) {
    return nullptr;
  }
  return static_cast<NxBasicContainer*>(points->cast2NxMetaPersContainer()->GetContainerAddress(at));
}

// The set of tags of a holder, compiled or canonic.
NxObjectSet* TagsOf(Lines& out, NxObject* object) {
  void* at = nullptr;
  if (!out.Ok("tags", NxMemberAccessor(object, NxString("tags"))._Get(&at, NxACC_ANY_TYPE))) {
    return nullptr;
  }
  return static_cast<NxObjectSet*>(at);
}

// The number, the label, the points, the numbers and the tags of a
// holder, read through the descriptions.
struct HolderValues {
  i32 n = -1;
  std::string label;
  i32 corner = -1;
  std::vector<i32> points;
  std::vector<i32> numbers;
  std::vector<i32> tags;
  i32 first = -1;  // the referenced tag's number
  bool operator==(const HolderValues&) const = default;
};
HolderValues ReadHolder(Lines& out, NxBase* base, NxObject* object) {
  HolderValues v;
  out.Ok("n", NxMemberAccessor(object, NxString("n")).Get(v.n));
  NxString label;
  out.Ok("label", NxMemberAccessor(object, NxString("label")).Get(label));
  v.label = label.StrGet() != nullptr ? label.StrGet() : "";
  if (NxMetaClass* point = PointClass(out, base)) {
    void* at = nullptr;
    if (out.Ok("corner", NxMemberAccessor(object, NxString("corner"))._Get(&at, NxACC_ANY_TYPE))) {
      out.Ok("corner.x", NxMemberAccessor(point, NxString("x")).Of(at).Get(v.corner));
    }
  }
  v.points = PointsOf(PartOf(out, base, object));
  NxSet* numbers = nullptr;
  if (out.Ok("numbers", NxMemberAccessor(object, NxString("numbers")).Get(numbers)) &&
      out.Check(numbers != nullptr, "no set of numbers")) {
    for (u32 k = 0; k < numbers->GetNum(); ++k) v.numbers.push_back(*static_cast<i32*>(numbers->Element(k)));
  }
  NxObjectSet* tags = TagsOf(out, object);
  for (u32 k = 0; tags != nullptr && k < tags->GetNum(); ++k) {
    NxObject* tag = nullptr;
    if (!out.Ok("tag", tags->Get(tag, static_cast<int>(k), NxSTART))) break;
    i32 t = 0;
    out.Ok("t", NxMemberAccessor(tag, NxString("t")).Get(t));
    v.tags.push_back(t);
    out.Ok("Unget (tag)", tags->Unget(tag));
  }
  NxRef first;
  if (out.Ok("first", NxMemberAccessor(object, NxString("first")).GetReference(first))) {
    NxOnDemand handle(first, base);
    NxObject* tag = nullptr;
    if (out.Ok("NxOnDemand::Get (first)", handle.Get(tag))) {
      out.Ok("first.t", NxMemberAccessor(tag, NxString("t")).Get(v.first));
      out.Ok("NxOnDemand::Unget (first)", handle.Unget(tag));
    }
  }
  return v;
}
const HolderValues kHeld{7, "a label long enough to live apart from the member", -40, {1, -2, 3},
                         {30, -10, 20}, {5, 6}, 6};

// Loads every holder of the extent by name and reads it; `canonic` counts
// those that came as canonic objects.
std::vector<HolderValues> LoadHolders(Lines& out, NxBase* base, long& canonic,
                                      std::vector<NxRef>* refs = nullptr) {
  std::vector<HolderValues> all;
  canonic = 0;
  for (const NxRef& ref : WalkByName(out, base, "Holder")) {
    NxOnDemand handle(ref, base);
    NxObject* object = nullptr;
    if (!out.Ok("NxOnDemand::Get", handle.Get(object))) continue;
    if (dynamic_cast<NxCanonicObject*>(object) != nullptr) ++canonic;
    all.push_back(ReadHolder(out, base, object));
    if (refs != nullptr) refs->push_back(ref);
    out.Ok("NxOnDemand::Unget", handle.Unget(object));
  }
  return all;
}

// A holder with a string, an embedded class, a container member, a set of
// values and a set of persistent objects stored through its compiled
// class and as a canonic object: the records are equal but for the
// object's identity, and each loads in the other form, and the canonic
// one again after a reopen, with the same members, points, numbers and
// tags in order, and the same tag referenced.
TEST_F(LocalHolder, AHolderOfAContainerCrossesBetweenTheCompiledAndTheCanonicForm) {
  ChildEnd stored = InSession(config_, [&](Lines& out, Session& session) {
    auto* h = new holder::Holder();
    h->n = kHeld.n;
    h->label = NxString(kHeld.label.c_str());
    h->corner.x = kHeld.corner;
    for (i32 x : kHeld.points) h->points.Append(x);
    for (i32 v : kHeld.numbers) (void)h->numbers.baseAppend(&v);
    // The tags are committed first, as the canonic holder finds them: a
    // reference names its object's block only once that is written.
    std::vector<NxObject*> tags;
    for (i32 t : kHeld.tags) {
      auto* tag = new holder::Tag();
      tag->t = t;
      out.Ok("Append (tag)", h->tags.Append(tag, 1));
      tags.push_back(tag);
    }
    std::vector<NxRef> tagRefs;
    bool ok = StoreAndCommit(out, session, tags, &tagRefs);
    if (ok) h->first = NxOnDemand(tagRefs.back(), session.base());
    out.Result("stored", ok && StoreAndCommit(out, session, {h}));
  });
  ASSERT_EQ(stored.Result("stored"), 1) << stored.text;

  WithCompiledClasses(false);
  ChildEnd generic = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    long canonic = 0;
    std::vector<NxRef> compiledRefs;
    const std::vector<HolderValues> loaded = LoadHolders(out, base, canonic, &compiledRefs);
    out.Result("canonic", canonic);
    out.Check(loaded == std::vector<HolderValues>{kHeld}, "the compiled holder loads with other values");
    // A new holder made by name, filled through the descriptions.
    NxMetaClass* point = PointClass(out, base);
    NxObject* made = NxObject::Make(base, NxString("Holder"));
    if (!out.Check(made != nullptr && point != nullptr, "no canonic Holder")) return;
    out.Ok("set n", NxMemberAccessor(made, NxString("n")).Set(kHeld.n));
    out.Ok("set label", NxMemberAccessor(made, NxString("label")).Set(NxString(kHeld.label.c_str())));
    void* corner = nullptr;
    if (out.Ok("corner", NxMemberAccessor(made, NxString("corner"))._Get(&corner, NxACC_ANY_TYPE))) {
      out.Ok("set corner.x", NxMemberAccessor(point, NxString("x")).Of(corner).Set(kHeld.corner));
    }
    NxSet* numbers = nullptr;
    if (out.Ok("numbers", NxMemberAccessor(made, NxString("numbers")).Get(numbers)) &&
        out.Check(numbers != nullptr, "no set of numbers")) {
      for (i32 v : kHeld.numbers) out.Ok("append", numbers->baseAppend(&v));
    }
    // The compiled holder's tags, so that both records name the same.
    NxOnDemand source(compiledRefs.empty() ? NxRef() : compiledRefs[0], base);
    NxObject* compiledHolder = nullptr;
    NxObjectSet* madeTags = TagsOf(out, made);
    if (out.Ok("NxOnDemand::Get (compiled holder)", source.Get(compiledHolder)) && madeTags != nullptr) {
      NxObjectSet* from = TagsOf(out, compiledHolder);
      for (u32 k = 0; from != nullptr && k < from->GetNum(); ++k) {
        NxObject* tag = nullptr;
        if (!out.Ok("tag", from->Get(tag, static_cast<int>(k), NxSTART))) break;
        out.Ok("Append (tag)", madeTags->Append(tag, 1));
        out.Ok("Unget (tag)", from->Unget(tag));
      }
      NxRef first;
      if (out.Ok("first", NxMemberAccessor(compiledHolder, NxString("first")).GetReference(first))) {
        NxOnDemand toFirst(first, base);
        out.Ok("set first", NxMemberAccessor(made, NxString("first")).Set(toFirst));
      }
      out.Ok("NxOnDemand::Unget (compiled holder)", source.Unget(compiledHolder));
    }
    NxBasicContainer* part = PartOf(out, base, made);
    if (!out.Check(part != nullptr, "no container part")) return;
    for (i32 x : kHeld.points) {
      void* at = nullptr;
      NxBasicNode* node = nullptr;
      if (!out.Ok("SetExpectedSize", part->SetExpectedSize(part->GetNum() + 1)) ||
          !out.Ok("PrepareInsert", part->PrepareInsert(at, node, nullptr))) {
        break;
      }
      out.Ok("set x", NxMemberAccessor(point, NxString("x")).Of(at).Set(x));
      (void)part->PostInsert(node);
      part->IncrLength(1);
    }
    std::vector<NxRef> refs;
    const bool ok = StoreAndCommit(out, session, {made}, &refs);
    out.Result("stored", ok);
    if (ok && !compiledRefs.empty()) {
      CompareRecords(out, session, StoredRecord(session, compiledRefs[0]), StoredRecord(session, refs[0]));
    }
  });
  EXPECT_EQ(generic.exitCode, 0) << generic.text;
  EXPECT_EQ(generic.Result("canonic"), 1) << generic.text;
  EXPECT_EQ(generic.Result("record sizes equal"), 1);
  ASSERT_EQ(generic.Result("stored"), 1) << generic.text;

  for (bool compiled : {true, false}) {
    SCOPED_TRACE(compiled ? "compiled" : "canonic, after a reopen");
    WithCompiledClasses(compiled);
    ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
      long canonic = 0;
      const std::vector<HolderValues> loaded = LoadHolders(out, session.base(), canonic);
      out.Result("holders", static_cast<long>(loaded.size()));
      out.Result("canonic", canonic);
      out.Check(loaded == std::vector<HolderValues>(2, kHeld), "a holder loads with other values");
    });
    EXPECT_EQ(end.exitCode, 0) << end.text;
    EXPECT_EQ(end.Result("holders"), 2);
    EXPECT_EQ(end.Result("canonic"), compiled ? 0 : 2);
  }
}

// Descriptions made by factories join an open dictionary's table linked
// and prepared; a dictionary without its factory table takes none.
TEST_F(LocalGeneric, FactoriesAddLinkedDescriptionsOnlyToADictionaryWithItsFactories) {
  ChildEnd end = InSession(config_, [&](Lines& out, Session& session) {
    NxClassDict* dict = session.dict();
    NxMemberFactory x(1, NxDEFAULT, 0, Nx4B_T, "x", 0);
    NxMemberFactory* members[] = {&x};
    NxClassFactory extra(NxClassId(150, 0), 0x2, 1, "Extra", 0, 0, nullptr, 1, members, 0,
                         nullptr);
    NxMetaTypeFactory* list[] = {&extra, nullptr};
    const long before = static_cast<long>(dict->NumTypeDescs());
    out.Result("no list", dict->MakeTypeDescs(nullptr));
    out.Result("made", dict->MakeTypeDescs(list));
    out.Result("added", static_cast<long>(dict->NumTypeDescs()) - before);
    NxMetaTypeHandle* handle = nullptr;
    out.Result("found", dict->GetClassDesc(handle, NxString("Extra")));
    NxMetaType* desc = handle != nullptr ? handle->GetLoaded() : nullptr;
    out.Result("members", desc != nullptr && desc->cast2NxMetaClass() != nullptr
                              ? static_cast<long>(desc->cast2NxMetaClass()->GetNumMember())
                              : -1);
    NxClassDict closed;  // never opened: no factory table to find
    out.Result("closed", closed.MakeTypeDescs(list));
    out.Result("closed descs", static_cast<long>(closed.NumTypeDescs()));
  });
  EXPECT_EQ(end.exitCode, 0) << end.text;
  EXPECT_EQ(end.Result("no list"), ERR_NX_ILLEGAL_PARAMETER);
  EXPECT_EQ(end.Result("made"), 0) << end.text;
  EXPECT_EQ(end.Result("added"), 1);
  EXPECT_EQ(end.Result("found"), 0);
  EXPECT_EQ(end.Result("members"), 1);
  EXPECT_LT(end.Result("closed"), 0);
  EXPECT_EQ(end.Result("closed descs"), 0) << "nothing added without the factory table";
}

}  // namespace
}  // namespace local_crash
