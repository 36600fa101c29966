// The two persistent classes of the example, written by hand the way the
// schema tool would generate them: an `Item` (a number and a text) and a
// `Link` (a label and a reference, loaded on demand, to an `Item`), their
// factory table, the association that makes the table known to the kernel
// under the dictionary's name, and the class descriptions a new dictionary
// is given.
//
// Copy this file as the pattern for your own classes. Each class needs:
// - a loading constructor (base, id, tuple) that the kernel's make function
//   calls when it builds an object from its record;
// - its class identifier (class number and version in the dictionary, the
//   schema's name), answered by GetClassIdentifier;
// - an offsets function that tells the kernel where each stored member
//   lives inside an instance;
// - a factory table entry, and a description in the dictionary whose
//   members match the stored members in order.
//
// The class numbers are those a fresh dictionary hands out for the
// descriptions in the order MakeDescriptions returns them: 100 for `Item`,
// 101 for its on-demand reference type, 102 for `Link`, all version 0.
#ifndef NX_EXAMPLES_LOCAL_DATABASE_CLASSES_H_
#define NX_EXAMPLES_LOCAL_DATABASE_CLASSES_H_

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxassoc.h"
#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

namespace example {

// The name of the dictionary, which is also the schema name under which
// the factory table is registered (the file name of the dictionary).
inline const NxString& SchemaName() {
  static const NxString name("example_dict");
  return name;
}

inline constexpr u16 kItemClass = 100;
inline constexpr u16 kItemRefClass = 101;
inline constexpr u16 kLinkClass = 102;

// The byte offset of a member inside an instance of its class (offsetof
// is not defined for classes with virtual functions).
template <class C, class M>
u32 OffsetOf(M C::*member) {
  const C sample;
  return static_cast<u32>(reinterpret_cast<const char*>(&(sample.*member)) -
                          reinterpret_cast<const char*>(&sample));
}

// A stored object with a number and a text. Its record is 100 to 200
// bytes: the record header, the member table, the number and the text.
class Item : public NxObject {
 public:
  Item() = default;
  Item(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kItemClass, &SchemaName());
    return id;
  }

  // The text whose bytes follow from a seed: 80 to 159 printable
  // characters, so that a reader can check a loaded item without keeping
  // a copy.
  static std::string TextFor(u32 seed) {
    std::string text(80 + seed % 80, ' ');
    u32 x = seed * 2654435761u + 12345u;
    for (char& c : text) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return text;
  }
  // Sets the number to the seed and the text to the seed's text.
  void Fill(u32 seed) {
    number = static_cast<i32>(seed);
    text = NxString(TextFor(seed).c_str());
  }
  // True when the number and the text are those Fill(seed) gave.
  bool Matches(u32 seed) const {
    return number == static_cast<i32>(seed) && TextFor(seed) == text.StrGet();
  }

  // The byte offsets of the stored members in order: number, text.
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return OffsetOf(&Item::number);
      case 1: return OffsetOf(&Item::text);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Item(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Item*>(object); }

  i32 number = 0;
  NxString text;
};

// A stored object with a label and a reference to an item, which is loaded
// only when asked for (`item.Get`).
class Link : public NxObject {
 public:
  Link() = default;
  Link(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}

  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kLinkClass, &SchemaName());
    return id;
  }

  // The byte offsets of the stored members in order: label, item.
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return OffsetOf(&Link::label);
      case 1: return OffsetOf(&Link::item);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Link(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Link*>(object); }

  NxString label;
  NxOnDemand item;
};

// The extent of one class: every stored object of it in a database,
// walked with odGet (NxSTART, then NxCURRENT with step 1 until
// ERR_NX_RANGE) and counted with GetNum.
class ClassExtent : public NxAllSet {
 public:
  ClassExtent(NxBase* base, const NxClassIdentifier& id) : NxAllSet(base, nullptr), id_(id) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return id_; }

 private:
  NxClassIdentifier id_;
};

// The factory table: how the kernel makes, lays out and destroys objects
// of each class. Ended by an entry whose first word is null.
inline const NxFactoryTab* FactoryTab() {
  static const NxFactoryTab table[] = {
      {&Item::Identifier(), &Item::Make, &Item::NxOffsets, nullptr, &Item::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Item), 0, nullptr},
      {&Link::Identifier(), &Link::Make, &Link::NxOffsets, nullptr, &Link::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Link), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

// The text "yyyy-mm-dd hh:mm:ss" of a time stamp, as an association takes
// it; a clear (zero) stamp has none.
inline std::string StampText(const NxDateTime& t) {
  if (t.IsClear() != 0 || t.Year() == 0) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.Year(), t.Month(), t.Day(),
                t.Time().Hour(), t.Time().Minutes(), t.Time().Seconds());
  return text;
}

// Registers the factory table under the schema name, once per process. An
// association belongs to one dictionary: it carries the dictionary's
// creation and modification times (generated code has them written in),
// and a dictionary opened with factories uses only an association whose
// times are its own. The association lives until the process ends.
inline NxAssoc* RegisterFactoryTab(const NxDateTime& created, const NxDateTime& modified) {
  static const std::string time1 = StampText(created);
  static const std::string time2 = StampText(modified);
  static NxAssoc association(&SchemaName(), const_cast<NxFactoryTab*>(FactoryTab()),
                             time1.empty() ? nullptr : time1.c_str(),
                             time2.empty() ? nullptr : time2.c_str());
  return &association;
}

namespace detail {

// A member of a hand-made description.
template <class M>
M* AddMember(NxMetaClass* cls, const char* name, const char* linkName = nullptr) {
  M* member = new M();
  member->SetMemberName(NxString(name));
  if (linkName != nullptr) member->SetLinkName(NxString(linkName));
  member->SetStorageClass(NxDEFAULT);
  member->SetState(NxUNDEFINED_DESC_STATE);
  cls->AppendMember(member);
  return member;
}

inline NxTypeMember* AddBasic(NxMetaClass* cls, const char* name, char type) {
  NxTypeMember* member = AddMember<NxTypeMember>(cls, name);
  member->SetTypeId(static_cast<u8>(type));
  return member;
}

// A persistent class derived from NxObject, as every application class
// is: its objects join the extent of NxObject too, through which an
// object is found by its id alone.
inline NxMetaPersClass* NewClass(const char* name) {
  auto* cls = new NxMetaPersClass();
  cls->SetTypeName(NxString(name));
  cls->SetClassAttr(NxCREATEABLE);
  auto* base = new NxInherit();
  base->SetClassName(NxString("NxObject"));
  (void)cls->AppendInherit(base);
  return cls;
}

// An index named `name` of the class `linkName` over the members in order
// (two or more make a compound index); the class takes it.
inline void AddIndex(NxMetaPersClass* cls, const char* linkName, const char* name,
                     std::initializer_list<const char*> members) {
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString(linkName);
  definition->indexname = NxString(name);
  for (const char* member : members) {
    auto* entry = new NxIdxMemberEntry();
    entry->membername = NxString(member);
    definition->AppendIdxEntry(entry);
  }
  auto* index = new NxIndexDesc();
  index->indexname = NxString(name);
  index->desc = definition;
  (void)cls->AppendIdxDesc(index);  // a new description takes it
}

}  // namespace detail

// The descriptions of the classes, made by hand, in the order a new
// dictionary numbers them: `Item`, the on-demand reference type to it,
// `Link`. Each goes to NxClassDict::AddDesc inside a modification, which
// takes it over.
inline std::vector<NxMetaType*> MakeDescriptions() {
  NxMetaPersClass* item = detail::NewClass("Item");
  detail::AddBasic(item, "number", Nx4B_T);
  detail::AddBasic(item, "text", NxSTRING_T);

  auto* itemRef = new NxMetaOnDemand();
  itemRef->SetTypeName(NxString("ItemOnDemand"));
  NxString target("Item");
  itemRef->SetLinkName(target);

  NxMetaPersClass* link = detail::NewClass("Link");
  detail::AddBasic(link, "label", NxSTRING_T);
  detail::AddMember<NxOnDemandMember>(link, "item", "ItemOnDemand");
  return {item, itemRef, link};
}

// The same descriptions with one index on Item per member named, each
// named "by" + the member with its first letter in capitals ("byNumber").
inline std::vector<NxMetaType*> MakeDescriptionsIndexedBy(std::initializer_list<const char*> members) {
  std::vector<NxMetaType*> descriptions = MakeDescriptions();
  auto* item = static_cast<NxMetaPersClass*>(descriptions[0]);
  for (const char* member : members) {
    std::string name = std::string("by") + member;
    name[2] = static_cast<char>(name[2] - 'a' + 'A');
    detail::AddIndex(item, "Item", name.c_str(), {member});
  }
  return descriptions;
}

// Registers the factory table of Item and Link with the stamps of the
// open dictionary and binds the dictionary to it, so that its databases
// make Item and Link objects: for a dictionary just made, or one opened
// again (through a server too). 0, or the failing call's code with its
// name in `failed`.
inline int BindFactories(NxClassDict* dict, const char*& failed) {
  NxDictVersInfo stamps;
  failed = "NxBase::GetDictVersInfo";
  int rc = dict->GetDictVersInfo(stamps);
  if (rc < 0) return rc;
  (void)RegisterFactoryTab(stamps.creationTime, stamps.modificationTime);
  const NxFactoryTab* factories = nullptr;
  failed = "NxClassDict::FindAndCheckAssoc";
  rc = dict->FindAndCheckAssoc(factories);
  if (rc < 0) return rc;
  failed = "NxClassDict::UpdateApplicationClasses";
  rc = dict->UpdateApplicationClasses(nullptr, const_cast<NxFactoryTab*>(factories));
  if (rc < 0) return rc;
  dict->SetUsesFactory(1);
  failed = "";
  return 0;
}

// Creates the dictionary SchemaName() in the configured database folder
// with Item and Link described, its factory table registered and bound, so
// that the databases it creates and opens make Item and Link objects. The
// caller holds its first link (NxRoot::UngetDictionary gives it back and,
// as the last link, closes and destroys the dictionary).
// Returns 0, or the first failing call's code with its name in `failed`.
//
// A schema tool makes a dictionary and writes its time stamps into the
// generated classes; a program that makes its dictionary itself creates it
// without factories, registers the table with the dictionary's stamps and
// then binds the dictionary to the table.
// `name` is the dictionary's name when it is not SchemaName() (a path
// whose last part is SchemaName()). A dictionary is made and described by
// a local handle only; a server opens it afterwards (see BindFactories).
inline int CreateDictionary(NxClassDict*& dict, const char*& failed,
                            std::vector<NxMetaType*> (*descriptions)() = &MakeDescriptions,
                            const char* name = nullptr) {
  dict = nullptr;
  auto* made = new NxClassDict();
  int rc = 0;
  auto step = [&](const char* call, int result) {
    if (rc >= 0 && result < 0) {
      rc = result;
      failed = call;
    }
    return rc >= 0;
  };
  if (!step("NxClassDict::Connect", made->Connect(NxString("LOCAL"))) ||
      !step("NxClassDict::Create", made->Create(name != nullptr ? NxString(name) : SchemaName(), NxOPEN_EXCLUSIVE, 0, nullptr))) {
    delete made;  // never opened: nothing else refers to it
    return rc;
  }
  // The open dictionary is in the root's list, and its first link, which
  // it holds from its construction, is the caller's.
  dict = made;
  const char* unbound = "";
  const int bound = BindFactories(dict, unbound);
  if (!step(unbound, bound)) return rc;
  // A modification adds the descriptions; the dictionary numbers them and
  // lays them out as the compiled classes have them.
  if (!step("NxClassDict::BeginModify", dict->BeginModify())) return rc;
  for (NxMetaType* desc : descriptions()) {
    u16 changes = 0;
    if (!step("NxClassDict::AddDesc", dict->AddDesc(desc, changes, 0, nullptr))) {
      (void)dict->AbortModify();  // the add's error is the answer
      return rc;
    }
  }
  (void)step("NxClassDict::EndModify", dict->EndModify());
  return rc;
}

}  // namespace example

#endif  // NX_EXAMPLES_LOCAL_DATABASE_CLASSES_H_
