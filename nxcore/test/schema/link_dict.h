// A fake dictionary in which descriptions link and prepare: it is open,
// binds the objects it is given to a transaction resource of its own, and
// answers the look-ups of linking from the descriptions it holds.
#ifndef NX_NXCORE_TEST_SCHEMA_LINK_DICT_H_
#define NX_NXCORE_TEST_SCHEMA_LINK_DICT_H_

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypefactory.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxroot.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/logs/log_test_util.h"

namespace nxtest {

class LinkDict : public NxClassDict {
 public:
  LinkDict() : impl_(this), item_(this), resource_(this) {
    EnsureDefaultTypeMgr();
    impl_.item = &item_;
    resourceItem_ = std::make_unique<NxTransResListItem>(&resource_);
    resource_.SetTransResListItem(resourceItem_.get());
  }
  ~LinkDict() override {
    // Unbound first, so that releasing members destroys them; then the
    // descriptions, which refer to the dictionary's resource.
    resourceItem_->SetInvalid();
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) delete *it;
    owned_.clear();
    resource_.SetTransResListItem(nullptr);
  }

  NxBaseState GetState() const override { return NxOPENED; }
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  NxTransactionResource* CurrentTransactionResource() const override {
    return const_cast<FakeResource*>(&resource_);
  }
  void SetAssocName(const NxString* name) { assocName_ = name; }
  NxMasterDict* GetParentDict() const override { return parent; }
  const NxFactoryTab* FactoryTab() const override { return factories; }
  unsigned short AllowsGenericAccess() const override { return generic; }
  int GetDBVersion(u32& first, u32& second) const override {
    first = dbVersion;
    second = 0;
    return 0;
  }

  // The factories' descriptions join the dictionary.
  u32 NumTypeDescs() override { return static_cast<u32>(descs_.size()); }
  int MakeTypeDescs(NxMetaTypeFactory** list) override {
    for (NxMetaTypeFactory** f = list; *f != nullptr; ++f) {
      NxMetaType* desc = (*f)->NewType(this);
      if (desc == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
      Add(desc, desc->GetTypeName().StrGet(), desc->GetDescId().classNumber,
          desc->GetDescId().version);
      made.push_back(desc);
    }
    return 0;
  }
  // A class read outside the dictionary joins it with its parts.
  template <class T>
  T* Adopt(T* cls) {
    for (u32 k = 0; k < cls->GetNumInherit(); ++k) cls->GetInheritSet().nts_Element(k)->SetBase(this);
    for (u32 k = 0; k < cls->GetNumMember(); ++k) cls->GetMemberSet().nts_Element(k)->SetBase(this);
    const NxClassId id = cls->GetDescId();
    return Add(cls, cls->GetTypeName().StrGet(), id.classNumber, id.version);
  }

  // Look-ups over the descriptions added.
  using NxClassDict::Get;
  int Get(NxMetaType** desc, const NxString& name) override {
    ++lookups;
    for (NxMetaType* d : descs_) {
      if (d->GetTypeName() == name) {
        *desc = d;
        return 0;
      }
    }
    return ERR_NX_NO_CLASSDESC;
  }
  int Get(NxMetaType** desc, u32 number) override {
    ++lookups;
    NxMetaType* newest = nullptr;
    for (NxMetaType* d : descs_) {
      if (d->GetDescId().classNumber == number &&
          (newest == nullptr || d->GetDescId().version > newest->GetDescId().version)) {
        newest = d;
      }
    }
    *desc = newest;
    return newest != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  using NxClassDict::GetWithVersion;
  int GetWithVersion(NxMetaType** desc, const NxClassId& id) override {
    ++lookups;
    for (NxMetaType* d : descs_) {
      if ((d->GetDescId() != id) == 0) {
        *desc = d;
        return 0;
      }
    }
    return ERR_NX_NO_CLASSDESC;
  }
  using NxClassDict::GetNewestVersion;
  int GetNewestVersion(NxMetaType** desc, unsigned int number) override {
    return Get(desc, static_cast<u32>(number));
  }
  int GetCD(NxMetaType** desc, NxClassId& id, const NxString& name,
            unsigned short exact) override {
    if (id.classNumber == 0 && id.version == 0) {
      const int rc = Get(desc, name);
      if (rc == 0) id = (*desc)->GetDescId();
      return rc;
    }
    return exact != 0 ? GetWithVersion(desc, id) : Get(desc, id.classNumber);
  }
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    NxMetaType* desc = nullptr;
    const int rc = GetWithVersion(&desc, id);
    handle = rc == 0 ? desc->GetHandle() : nullptr;
    return rc;
  }

  // Adds a description of the dictionary under the name and id, with a
  // handle; the dictionary owns it.
  template <class T>
  T* Add(T* desc, const char* name, u16 number, u16 version = 0) {
    desc->SetTypeName(name);
    desc->SetDescId(NxClassId(number, version));
    desc->SetBase(this);
    handles_.push_back(std::make_unique<NxMetaTypeHandle>(desc));
    desc->SetHandle(handles_.back().get());
    descs_.push_back(desc);
    owned_.push_back(desc);
    return desc;
  }
  // A description of the dictionary that look-ups do not find.
  template <class T>
  T* AddHidden(T* desc, const char* name, u16 number) {
    T* d = Add(desc, name, number);
    descs_.pop_back();
    return d;
  }
  // Look-ups no longer find the description; the dictionary keeps it.
  void Hide(NxMetaType* desc) {
    descs_.erase(std::remove(descs_.begin(), descs_.end(), desc), descs_.end());
  }
  // Gives up ownership of a description (its handle deletes it).
  void Release(NxMetaType* desc) {
    owned_.erase(std::remove(owned_.begin(), owned_.end(), desc), owned_.end());
    descs_.erase(std::remove(descs_.begin(), descs_.end(), desc), descs_.end());
  }
  NxMetaTypeHandle* HandleOf(NxMetaType* desc) {
    handles_.push_back(std::make_unique<NxMetaTypeHandle>(desc));
    return handles_.back().get();
  }

  template <class M>
  M* Member(NxMetaClass* cls, const char* name, const char* linkName = nullptr) {
    M* m = new M();
    m->SetMemberName(name);
    if (linkName != nullptr) m->SetLinkName(linkName);
    m->SetStorageClass(NxDEFAULT);
    m->SetBase(this);
    m->SetState(NxUNDEFINED_DESC_STATE);
    cls->AppendMember(m);
    return m;
  }
  NxTypeMember* Basic(NxMetaClass* cls, const char* name, char type, u32 modifier = 0) {
    NxTypeMember* m = Member<NxTypeMember>(cls, name);
    m->SetTypeId(static_cast<u8>(type));
    m->SetModifier(modifier);
    return m;
  }
  NxInherit* Base(NxMetaClass* cls, const char* name, u32 attr = 0) {
    NxInherit* entry = new NxInherit();
    entry->SetClassName(name);
    entry->SetAttr(attr);
    entry->SetBase(this);
    cls->AppendInherit(entry);
    return entry;
  }
  NxMetaPersClass* PersClass(const char* name, u16 number) {
    NxMetaPersClass* cls = Add(new NxMetaPersClass(), name, number);
    cls->SetClassAttr(NxCREATEABLE);
    return cls;
  }
  // `derived` gets `from` as a base class by handle, and `from` knows
  // `derived`: 0, or the first refusal.
  int Derive(NxMetaPersClass* derived, NxMetaPersClass* from) {
    auto* entry = new NxInherit();
    entry->SetHandle(from->GetHandle());
    entry->SetClassName(from->GetTypeName());
    const int rc = derived->AppendInherit(entry);
    return rc < 0 ? rc : from->AppendDerived(derived->GetHandle());
  }

  NxMasterDict* parent = nullptr;
  std::vector<NxMetaType*> made;  // by MakeTypeDescs, in order
  const NxFactoryTab* factories = nullptr;
  unsigned short generic = 0;
  u32 dbVersion = 2328;
  std::atomic<int> lookups{0};  // threads may look descriptions up at once

 private:
  NxBaseImpl impl_;
  NxBaseListItem item_;
  FakeResource resource_;
  std::unique_ptr<NxTransResListItem> resourceItem_;
  std::vector<std::unique_ptr<NxMetaTypeHandle>> handles_;
  std::vector<NxMetaType*> descs_;
  std::vector<NxMetaType*> owned_;
};

// A dictionary of the given logical name whose class look-up by name
// answers the handle of the description added under that name.
class NamedLinkDict : public LinkDict {
 public:
  explicit NamedLinkDict(const char* logical) : logical_(logical) {}
  using NxClassDict::GetClassDesc;
  int GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name) override {
    handle = nullptr;
    NxMetaType* desc = nullptr;
    if (Get(&desc, name) != 0 || desc == nullptr) return ERR_NX_NO_CLASSDESC;
    handle = desc->GetHandle();
    return 0;
  }
  const NxString& GetLogicalName() const override { return logical_; }

 private:
  NxString logical_;
};

// Links an index definition named `name` with the root entry (none when
// null) to the class, declared by `declaring` (the class itself when
// null): the link, or null when the definition or the class refused it.
inline NxIndexDesc* LinkIndex(NxMetaPersClass* cls, const char* name, NxIdxEntry* root,
                              const char* declaring = nullptr) {
  auto* link = new NxIndexDesc;
  link->indexname = name;
  link->desc = new NxIdxDesc;
  link->desc->indexname = name;
  link->desc->linkname = declaring != nullptr ? declaring : cls->GetTypeName().StrGet();
  if ((root != nullptr && link->desc->AppendIdxEntry(root) != 0) ||
      cls->AppendIdxDesc(link) != 0) {
    delete link;
    return nullptr;
  }
  return link;
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_LINK_DICT_H_
