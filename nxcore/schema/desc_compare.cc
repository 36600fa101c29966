// Comparing a stored description with a new one of the same name: every
// kind of description, member, base entry and index answers whether the
// two describe different things (2019), the same thing that needs a new
// class version (2020) or the same thing the stored version serves (2021),
// and adds change bits to the caller's set. Persistent classes also write
// the update-log entries for the extents and indexes to build, rebuild or
// drop, and take the stored order of their indexes.
//
// The receiver is the stored description, the argument the new one. A
// comparison may link both (the new one joins the stored one's dictionary
// first) and runs inside a schema modification, under the dictionary's
// writer lock.
#include "nxcore/schema/desc_compare.h"

#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/inc/nxupdatelogs.h"

namespace {

constexpr int kDifferent = WRN_NX_DIFFERENT_DESCS;
constexpr int kNewVersion = WRN_NX_SAME_DESCS_NEW_VERSION;
constexpr int kOldVersion = WRN_NX_SAME_DESCS_OLD_VERSION;

constexpr u16 kMemLayout = SAME_DESCS_MEM_LAYOUT_CHANGED;
constexpr u16 kDiskLayout = SAME_DESCS_DISK_LAYOUT_CHANGED;
constexpr u16 kIndex = SAME_DESCS_INDEX_CHANGED;
constexpr u16 kMinStruct = SAME_DESCS_MIN_STRUCT_CHANGED;
constexpr u16 kStructure = SAME_DESCS_STRUCTURE_CHANGED;
constexpr u16 kBehavior = SAME_DESCS_BEHAVIOR_CHANGED;

// Kinds of update-log entry the comparison writes (stored).
constexpr u16 kCreateExtent = 0x8001;
constexpr u16 kRebuildExtent = 0x8002;
constexpr u16 kDropExtent = 0xC004;
constexpr u16 kBuildIndex = 0x0001;
constexpr u16 kRebuildIndex = 0x0002;
constexpr u16 kDropIndex = 0x4004;

// The inheritance bit that does not make two base entries differ.
constexpr u32 kIgnoredInheritBit = 0x40;

// The default index service, recorded as the empty name.
constexpr const char* kDefaultService = "DOZ-Index-Service";

// A verdict of the bits a comparison found itself: the stored version
// serves only when nothing changed. Judging by the comparison's own bits,
// not by what the caller's set held on entry, keeps a change that repeats
// an earlier one from reading as no change.
int Judge(int verdict, u16 own) {
  return verdict == kOldVersion && own != 0 ? kNewVersion : verdict;
}

// The general rule of a derived comparison: the base kind's verdict
// first (different or failed ends it), then the bits of the kind's own
// fields join the base's.
template <class OwnBits>
int ThenOwn(int verdict, u16 own, unsigned short& changes, OwnBits ownBits) {
  if (verdict == kDifferent || verdict < 0) return verdict;
  own = static_cast<u16>(own | ownBits());
  changes |= own;
  return Judge(verdict, own);
}

bool IsUnset(const NxClassId& id) { return id.classNumber == 0 && id.version == 0; }

// The new part joins the stored part's dictionary before it is linked.
int JoinDictionary(NxObject* part, NxBase* dict) {
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (part->GetBase() == dict) return 0;
  const int rc = part->Assign(dict, nullptr);
  return rc < 0 ? rc : 0;
}

NxMetaType* LinkedOf(NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetLoaded() : nullptr;
}

NxString NormalService(const NxString& name) {
  return name == NxString(kDefaultService) ? NxString() : name;
}

// Records an extent or index to build, rebuild or drop in the update log
// of the branch being compared.
void AddUpdate(NxClassDict* dict, u16 attr, u16 classNumber, const NxString& service,
               const NxString& index) {
  if (dict == nullptr) return;
  NxUpdateLogEntry entry;
  entry.revision = NxREVLOG_NONE;
  entry.attr = attr;
  entry.classid = classNumber;
  entry.revision_predec = NxREVLOG_NONE;
  entry.svname = NormalService(service);
  entry.idxname = index;
  entry.partial = NxClassId(0, 0);
  (void)dict->AddUpdEntry(entry);  // a lost entry only costs a later index rebuild
}

// The change bits a modification recorded in a class's state word.
u16 RecordedChanges(const NxMetaType* cls) {
  return static_cast<u16>((cls->GetAttr() & NxSD_TEMP_MASK & ~NxSD_DESC_MODIFIED) >> NxSD_TMP_SW);
}

// Links a base entry when it names no base yet: a failed link assigns it to
// the class's dictionary and tries once more. The base class, or null.
NxMetaClass* LinkedBase(NxInherit* entry, NxBase* dict) {
  if (entry->GetHandle() == nullptr) {
    if (entry->Link(0) < 0 && dict != nullptr) {
      (void)entry->Assign(dict, nullptr);  // the second link tells
      (void)entry->Link(0);                // no base: skipped by the caller
    }
  }
  NxMetaType* base = LinkedOf(entry->GetHandle());
  return base != nullptr ? base->cast2NxMetaClass() : nullptr;
}

NxString ServiceOf(const NxIndexDesc* index) {
  return index->desc != nullptr ? NormalService(index->desc->serviceName) : NxString();
}

// The position of the index called `name` in the class's list, or -1.
int FindIndex(NxMetaPersClass* cls, const NxString& name) {
  for (u32 k = 0; k < cls->GetNumIdxDescs(); ++k) {
    NxIndexDesc* index = nullptr;
    if (cls->GetIdxDesc(index, static_cast<int>(k), NxSTART) != 0 || index == nullptr) break;
    if (index->indexname == name) return static_cast<int>(k);
  }
  return -1;
}

NxIndexDesc* IndexAt(NxMetaPersClass* cls, u32 k) {
  NxIndexDesc* index = nullptr;
  return cls->GetIdxDesc(index, static_cast<int>(k), NxSTART) == 0 ? index : nullptr;
}

// The member names the components of an index key resolve: a member
// entry's member, a class entry's name; the components of a compound
// entry in order.
void KeyMembers(NxIdxEntry* entry, std::vector<NxString>& names) {
  if (entry == nullptr) return;
  if (NxIdxCompoundEntry* compound = entry->cast2NxIdxCompoundEntry()) {
    for (u32 k = 0; k < compound->GetNumEntry(); ++k) {
      NxIdxEntry* component = nullptr;
      if (compound->Get(component, static_cast<int>(k), NxSTART) != 0) break;
      KeyMembers(component, names);
    }
  } else if (NxIdxMemberEntry* m = entry->cast2NxIdxMemberEntry()) {
    names.push_back(m->membername);
  } else if (NxIdxClassEntry* c = entry->cast2NxIdxClassEntry()) {
    names.push_back(c->membername);
  } else if (NxIdxFulltextEntry* f = entry->cast2NxIdxFulltextEntry()) {
    names.push_back(f->membername);
  }
}

// Whether an index whose definitions agree still changed: a member of its
// key whose comparison between the two classes is no longer the same or
// changes more than the memory layout.
bool KeyMembersChanged(NxMetaPersClass* stored, NxMetaPersClass* added, NxIndexDesc* index) {
  NxIdxEntry* root = nullptr;
  if (index->desc == nullptr || index->desc->GetIdxEntry(root) != 0) return false;
  std::vector<NxString> names;
  KeyMembers(root, names);
  for (const NxString& name : names) {
    NxMetaClass* declaring = nullptr;
    int position = 0;
    NxMember* was = FindMember(name, stored, stored->GetClassDict(), declaring, position);
    NxMember* now = FindMember(name, added, added->GetClassDict(), declaring, position);
    if (was == nullptr || now == nullptr) continue;
    u16 bits = 0;
    const int verdict = was->SameDescription(now, bits);
    if (verdict == kDifferent || (bits & ~kMemLayout) != 0) return true;
  }
  return false;
}

// Puts the new class's indexes into the stored class's order: the
// namesakes of the stored indexes from the last to the second are taken
// out and appended again in the stored order. REQUIRES: both classes have
// indexes of the same names.
int TakeStoredOrder(NxMetaPersClass* stored, NxMetaPersClass* added) {
  std::vector<NxIndexDesc*> aside;
  for (u32 k = stored->GetNumIdxDescs(); k > 1; --k) {
    NxIndexDesc* index = IndexAt(stored, k - 1);
    if (index == nullptr) return ERR_NX_RANGE;
    int at = -1;
    for (u32 m = added->GetNumIdxDescs(); m > 0 && at < 0; --m) {
      NxIndexDesc* candidate = IndexAt(added, m - 1);
      if (candidate != nullptr && candidate->indexname == index->indexname) {
        at = static_cast<int>(m) - 1;
      }
    }
    if (at < 0) continue;
    NxIndexDesc* moved = IndexAt(added, static_cast<u32>(at));  // the current element now
    const int rc = added->RemoveIdxDesc();
    if (rc < 0) return rc;
    aside.push_back(moved);
  }
  for (auto it = aside.rbegin(); it != aside.rend(); ++it) {
    const int rc = added->AppendIdxDesc(*it);
    if (rc < 0) return rc;
  }
  return 0;
}

// The index part of a persistent class's comparison: the bits it found.
u16 CompareIndexes(NxMetaPersClass* stored, NxMetaPersClass* added, NxClassDict* dict,
                   bool& reordered) {
  u16 bits = 0;
  reordered = false;
  const u16 number = stored->GetDescId().classNumber;
  for (u32 i = 0; i < added->GetNumIdxDescs(); ++i) {
    NxIndexDesc* now = IndexAt(added, i);
    if (now == nullptr) break;
    const int j = FindIndex(stored, now->indexname);
    if (j < 0) {
      bits |= kIndex;
      AddUpdate(dict, kBuildIndex, number, ServiceOf(now), now->indexname);
      continue;
    }
    if (static_cast<u32>(j) != i) reordered = true;
    NxIndexDesc* was = IndexAt(stored, static_cast<u32>(j));
    if (was == nullptr) continue;
    bool changed = was->SameDescription(now) != kOldVersion;
    if (!changed) changed = KeyMembersChanged(stored, added, was);
    // Another service builds the index anew.
    const bool moved = !(ServiceOf(was) == ServiceOf(now));
    if (!changed && !moved) continue;
    bits |= kIndex;
    if (moved) AddUpdate(dict, kDropIndex, number, ServiceOf(was), was->indexname);
    AddUpdate(dict, kRebuildIndex, number, ServiceOf(now), now->indexname);
  }
  for (u32 j = 0; j < stored->GetNumIdxDescs(); ++j) {
    NxIndexDesc* was = IndexAt(stored, j);
    if (was == nullptr) break;
    if (FindIndex(added, was->indexname) >= 0) continue;
    bits |= kIndex;
    AddUpdate(dict, kDropIndex, number, ServiceOf(was), was->indexname);
  }
  return bits;
}

// The base-class merge walk of a class comparison: positional while the
// entries agree, searching by base name after a mismatch. Every new entry
// that no stored entry matched is an inserted base, also one appended
// behind entries that all matched: the class joins that base's extent and
// indexes either way.
int CompareBases(NxMetaClass* stored, NxMetaClass* added, NxClassDict* dict, u16& out) {
  const u32 ns = stored->GetNumInherit();
  const u32 nn = added->GetNumInherit();
  const bool pers = stored->cast2NxMetaPersClass() != nullptr;
  u16 bits = ns != nn ? kMinStruct : 0;
  bool positional = true;
  std::vector<bool> matched(nn, false);
  u32 j = 0;
  for (u32 i = 0; i < ns; ++i, ++j) {
    NxInherit* was = stored->GetInheritSet().nts_Element(i);
    if (was == nullptr) break;
    u16 step = 0;
    if (positional && j < nn) {
      NxInherit* now = added->GetInheritSet().nts_Element(j);
      u16 entryBits = 0;
      const int verdict = now != nullptr ? was->SameDescription(now, entryBits) : kDifferent;
      if (verdict < 0) return verdict;
      if (verdict != kDifferent) {
        matched[j] = true;
        bits |= entryBits;
        continue;
      }
      step |= kDiskLayout;
    }
    // Searching: the entry of the same kind and base name anywhere.
    int found = -1;
    for (u32 k = 0; k < nn && found < 0; ++k) {
      NxInherit* now = added->GetInheritSet().nts_Element(k);
      if (now != nullptr && now->GetClassIdentifier() == was->GetClassIdentifier() &&
          now->GetClassName() == was->GetClassName()) {
        found = static_cast<int>(k);
      }
    }
    if (found >= 0) {
      matched[static_cast<u32>(found)] = true;
      u16 entryBits = 0;
      const int verdict =
          was->SameDescription(added->GetInheritSet().nts_Element(static_cast<u32>(found)), entryBits);
      if (verdict < 0) return verdict;
      if (verdict == kDifferent) {
        step |= kDiskLayout | kStructure;
        if (pers) step |= kIndex;
      } else {
        step |= entryBits;
      }
      positional = true;
      j = static_cast<u32>(found);  // the loop's step moves it behind the match
    } else {
      step |= kMinStruct | kDiskLayout;
      positional = false;
      if (pers) {
        if (NxMetaClass* base = LinkedBase(was, dict)) {
          (void)CalcIndexUpdateForRemovedBaseClasses(dict, added, base, step);  // always 0
        }
      }
    }
    bits |= step;
  }
  for (u32 k = nn; k > 0; --k) {
    if (matched[k - 1]) continue;
    bits |= kMinStruct | kDiskLayout;
    if (!pers) continue;
    NxInherit* now = added->GetInheritSet().nts_Element(k - 1);
    if (now == nullptr) continue;
    if (NxMetaClass* base = LinkedBase(now, dict)) {
      (void)CalcIndexUpdateForInsertedBaseClasses(dict, stored, base, bits);  // always 0
    }
  }
  out |= bits;
  return 0;
}

// The member merge walk of a class comparison. Members only the new class
// has are covered by the differing counts.
int CompareMembers(NxMetaClass* stored, NxMetaClass* added, u16& out) {
  const u32 ns = stored->GetNumMember();
  const u32 nn = added->GetNumMember();
  u16 bits = ns != nn ? kDiskLayout : 0;
  bool positional = true;
  u32 j = 0;
  for (u32 i = 0; i < ns; ++i, ++j) {
    auto* was = static_cast<NxMember*>(stored->GetMemberSet().nts_Element(i));
    if (was == nullptr) break;
    if (positional && j < nn) {
      auto* now = static_cast<NxMember*>(added->GetMemberSet().nts_Element(j));
      u16 memberBits = 0;
      const int verdict = now != nullptr ? was->SameDescription(now, memberBits) : kDifferent;
      if (verdict < 0) return verdict;
      if (verdict != kDifferent) {
        bits |= memberBits;
        continue;
      }
      bits |= kDiskLayout;
    }
    int found = -1;
    for (u32 k = 0; k < nn && found < 0; ++k) {
      auto* now = static_cast<NxMember*>(added->GetMemberSet().nts_Element(k));
      if (now != nullptr && now->GetMemberName() == was->GetMemberName()) found = static_cast<int>(k);
    }
    if (found < 0) {
      positional = false;
      continue;
    }
    u16 memberBits = 0;
    const int verdict = was->SameDescription(
        static_cast<NxMember*>(added->GetMemberSet().nts_Element(static_cast<u32>(found))),
        memberBits);
    if (verdict < 0) return verdict;
    bits |= verdict == kDifferent ? kDiskLayout : memberBits;
    positional = true;
    j = static_cast<u32>(found);
  }
  out |= bits;
  return 0;
}

// The linked element class id of a set or member holding classes, linked
// on first use (the new one joined to the stored one's dictionary first).
// 0 when both are linked and their ids are in `was`/`now`.
template <class T>
int LinkBoth(T* stored, T* added, NxClassId& was, NxClassId& now) {
  if (IsUnset(added->GetLinkOdReg())) {
    int rc = JoinDictionary(added, stored->GetBase());
    if (rc == 0) rc = added->Link(0);
    if (rc != 0) return rc;
  }
  if (IsUnset(stored->GetLinkOdReg())) {
    const int rc = stored->Link(0);
    if (rc != 0) return rc;
  }
  was = stored->GetLinkOdReg();
  now = added->GetLinkOdReg();
  return 0;
}

// Links a member's type description (the new member first, joined to the
// stored member's dictionary).
int LinkMembers(NxMember* stored, NxMember* added) {
  int rc = 0;
  if (added->GetHandle() == nullptr) {
    rc = JoinDictionary(added, stored->GetBase());
    if (rc == 0) rc = added->Link(0);
  }
  if (rc == 0 && stored->GetHandle() == nullptr) rc = stored->Link(0);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Types.

int NxMetaType::SameDescription(NxMetaType* other, unsigned short&) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kDifferent;
  if (!(typeName == other->typeName)) return kDifferent;
  return kOldVersion;
}

int NxMetaBasicType::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaType::SameDescription(other, own);
  return ThenOwn(verdict, own, changes, [&] {
    return typeId != other->cast2NxMetaBasicType()->typeId ? kDiskLayout : 0;
  });
}

int NxMetaOnDemand::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaType::SameDescription(other, own);
  return ThenOwn(verdict, own, changes,
                 [&] { return linkname == other->GetLinkName() ? 0 : kDiskLayout; });
}

int NxMetaContainer::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaType::SameDescription(other, own);
  return ThenOwn(verdict, own, changes, [&] {
    return itemaccmeth != other->cast2NxMetaContainer()->itemaccmeth ? kMemLayout : 0;
  });
}

int NxMetaSet::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaContainer::SameDescription(other, own);
  return ThenOwn(verdict, own, changes,
                 [&] { return settype != other->cast2NxMetaSet()->settype ? kMemLayout : 0; });
}

int NxMetaContainerSet::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaSet::SameDescription(other, own);
  return ThenOwn(verdict, own, changes,
                 [&] { return linkname == other->GetLinkName() ? 0 : kDiskLayout; });
}

int NxMetaOnDemandSet::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaSet::SameDescription(other, own);
  return ThenOwn(verdict, own, changes,
                 [&] { return linkname == other->GetLinkName() ? 0 : kMemLayout; });
}

int NxMetaTypeSet::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaSet::SameDescription(other, own);
  return ThenOwn(verdict, own, changes, [&] {
    return typeId != other->cast2NxMetaTypeSet()->typeId ? kDiskLayout : 0;
  });
}

int NxMetaClassSet::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  int verdict = NxMetaSet::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  NxMetaClassSet* added = other->cast2NxMetaClassSet();
  const bool embedded = itemaccmeth == NxDIRECT;
  if (!(linkname == added->linkname)) own |= embedded ? kDiskLayout : kMemLayout;
  if (embedded) {
    NxClassId was, now;
    // A set that cannot be linked is judged by what was found so far.
    if (LinkBoth(this, added, was, now) == 0 && (was != now) != 0) own |= kDiskLayout;
  }
  changes |= own;
  return Judge(verdict, own);
}

// ---------------------------------------------------------------------------
// Classes.

int NxMetaClass::SameDescription(NxMetaType* other, unsigned short& changes) {
  const int verdict = NxMetaType::SameDescription(other, changes);
  if (verdict != kOldVersion) return verdict;
  NxMetaClass* added = other->cast2NxMetaClass();
  if (added == nullptr) return kDifferent;
  NxClassDict* dict = GetClassDict();
  u16 own = 0;
  const bool hadExtent = (classattr & NxNOALLSET) == 0;
  const bool hasExtent = (added->classattr & NxNOALLSET) == 0;
  if (hadExtent != hasExtent) {
    own |= kIndex;
    AddUpdate(dict, hasExtent ? kCreateExtent : kDropExtent, descid.classNumber, NxString(),
              NxString());
  }
  int rc = CompareBases(this, added, dict, own);
  if (rc == 0) rc = CompareMembers(this, added, own);
  if (rc < 0) return rc;
  changes |= own;
  return Judge(verdict, own);
}

int NxMetaPersClass::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMetaClass::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  NxMetaPersClass* added = other->cast2NxMetaPersClass();
  if ((own & (kMinStruct | kStructure)) != 0) {
    classattr |= NxOLD_INHERITANCE;
    attr |= NxSD_DESC_MODIFIED;
  }
  bool reordered = false;
  own |= CompareIndexes(this, added, GetClassDict(), reordered);
  if (reordered && (own & kIndex) == 0) {
    const int rc = TakeStoredOrder(this, added);
    if (rc < 0) return rc;
  }
  changes |= own;
  return Judge(verdict, own);
}

int NxMetaPersContainer::SameDescription(NxMetaType* other, unsigned short& changes) {
  u16 own = 0;
  int verdict = NxMetaPersClass::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  if (!(linkname == other->GetLinkName())) {
    own |= kDiskLayout;
    changes |= own;
    return Judge(verdict, own);
  }
  // The element the stored container holds against the dictionary's
  // description of that class now.
  int rc = Link(0);
  NxMetaType* element = rc >= 0 ? LinkedOf(elemHandle) : nullptr;
  NxClassDict* dict = GetClassDict();
  if (element == nullptr || dict == nullptr) return rc < 0 ? rc : ERR_NX_NO_CLASSDESC;
  NxMetaType* current = nullptr;
  NxClassId id = element->GetDescId();
  rc = dict->GetCD(&current, id, element->GetTypeName(), 1);
  if (rc < 0 || current == nullptr) return rc < 0 ? rc : ERR_NX_NO_CLASSDESC;
  verdict = element->SameDescription(current, own);
  changes |= own;
  if (verdict != kOldVersion) return verdict;
  return Judge(verdict, own);
}

// ---------------------------------------------------------------------------
// Members.

int NxMember::SameDescription(NxMember* other, unsigned short& changes) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kDifferent;
  if (!(membername == other->membername)) return kDifferent;
  u16 own = 0;
  if (accmeth != other->accmeth) own |= kMemLayout;
  if (storageclass != other->storageclass && (storageclass == NxSTATIC || other->storageclass == NxSTATIC)) {
    own |= kDiskLayout;
  }
  const u32 differ = modifier ^ other->modifier;
  if ((differ & (NxTRANSIENTQUALIFIER | NxARRAYMODIFIER)) != 0) own |= kDiskLayout;
  if ((differ & (NxDEPENDQUALIFIER | NxVIRTUALQUALIFIER)) != 0) own |= kMemLayout;
  if (NumArrItems != other->NumArrItems) own |= kDiskLayout;
  changes |= own;
  return Judge(kOldVersion, own);
}

int NxTypeMember::SameDescription(NxMember* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMember::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  const NxTypeMember* added = other->cast2NxTypeMember();
  constexpr u32 kOnCreate = NxINCREMENTONCREATE | NxTIMESTAMPONCREATE;
  if (typeId != added->typeId) {
    own |= kDiskLayout;
    if (((modifier | added->modifier) & kOnCreate) != 0) own |= kBehavior;
  }
  if (((modifier ^ added->modifier) & kOnCreate) != 0) own |= kBehavior | kMemLayout;
  if ((modifier & added->modifier & NxTIMESTAMPONCREATE) != 0 &&
      ((modifier ^ added->modifier) & NxTIMESTAMPISUTC) != 0) {
    own |= kDiskLayout;
  }
  changes |= own;
  return Judge(verdict, own);
}

int NxClassMember::SameDescription(NxMember* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMember::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  NxClassMember* added = other->cast2NxClassMember();
  const bool embedded = accmeth == NxDIRECT;
  if (!(linkname == added->linkname)) own |= embedded ? kDiskLayout : kMemLayout;
  if (embedded) {
    NxClassId was, now;
    // A member that cannot be linked is judged by what was found so far.
    if (LinkBoth(this, added, was, now) == 0 && (was != now) != 0) own |= kDiskLayout;
  }
  changes |= own;
  return Judge(verdict, own);
}

NxMetaOnDemand* NxOnDemandMember::GetDesc() {
  NxMetaType* desc = LinkedOf(handle);
  return desc != nullptr ? desc->cast2NxMetaOnDemand() : nullptr;
}

namespace {

// The comparison of a member that refers to a description of its own (a
// reference or a container): after the member's own bits, both members
// are linked and their descriptions compared with the same bits.
template <class Desc>
int CompareReferred(NxMember* stored, NxMember* added, u16 own, Desc* (*descOf)(NxMember*),
                    unsigned short& changes) {
  const int rc = LinkMembers(stored, added);
  if (rc != 0) {
    changes |= own;
    return rc;
  }
  Desc* was = descOf(stored);
  Desc* now = descOf(added);
  if (was == nullptr || now == nullptr) return ERR_NX_NO_CLASSDESC;
  u16 descBits = 0;
  const int compared = was->SameDescription(now, descBits);
  own |= descBits;
  changes |= own;
  if (compared < 0 || compared == kDifferent) return compared;
  return Judge(compared, own);
}

NxMetaOnDemand* OnDemandOf(NxMember* m) { return m->cast2NxOnDemandMember()->GetDesc(); }
NxMetaPersContainer* PersContainerOf(NxMember* m) {
  return m->cast2NxPersContainerMember()->GetDesc();
}
NxMetaType* TypeOf(NxMember* m) { return LinkedOf(m->GetHandle()); }

}  // namespace

int NxOnDemandMember::SameDescription(NxMember* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMember::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  if (!(linkname == other->GetLinkName())) own |= kMemLayout;
  return CompareReferred(this, other, own, OnDemandOf, changes);
}

int NxPersContainerMember::SameDescription(NxMember* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMember::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  if (!(linkname == other->GetLinkName())) own |= kDiskLayout;
  return CompareReferred(this, other, own, PersContainerOf, changes);
}

int NxContainerMember::SameDescription(NxMember* other, unsigned short& changes) {
  u16 own = 0;
  const int verdict = NxMember::SameDescription(other, own);
  if (verdict == kDifferent || verdict < 0) return verdict;
  // A member that embeds a set of a non-persistent class that has changed
  // since is another member.
  if (handle != nullptr || Link(0) == 0) {
    NxMetaContainer* container = GetDesc();
    NxMetaNonPersClassSet* set =
        container != nullptr ? container->cast2NxMetaNonPersClassSet() : nullptr;
    NxClassDict* dict = GetBase() != nullptr ? GetBase()->cast2NxClassDict() : nullptr;
    if (set != nullptr && dict != nullptr && set->Link(0) >= 0) {
      NxMetaType* element = LinkedOf(set->GetElementHandle());
      NxMetaType* current = nullptr;
      NxClassId id = element != nullptr ? element->GetDescId() : NxClassId(0, 0);
      if (element != nullptr && dict->GetCD(&current, id, element->GetTypeName(), 1) >= 0 &&
          current != nullptr) {
        const int compared = element->SameDescription(current, own);
        if (compared < 0) return compared;
        if (compared == kNewVersion) {
          changes |= own;
          return kDifferent;
        }
      }
    }
  }
  if (!(linkname == other->GetLinkName())) own |= kDiskLayout;
  return CompareReferred(this, other, own, TypeOf, changes);
}

// ---------------------------------------------------------------------------
// Base-class entries.

int NxInherit::SameDescription(NxInherit* other, unsigned short& changes) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kDifferent;
  if (!(classname == other->classname)) return kDifferent;
  u16 own = 0;
  if (((attr ^ other->attr) & ~kIgnoredInheritBit) != 0) own |= kDiskLayout | kIndex;
  // An entry naming no base has none to compare.
  if (classname.IsEmpty()) {
    changes |= own;
    return Judge(kOldVersion, own);
  }
  int rc = 0;
  if (other->handle == nullptr) {
    rc = JoinDictionary(other, GetBase());
    if (rc == 0) rc = other->Link(0);
  }
  if (rc == 0 && handle == nullptr) rc = Link(0);
  if (rc != 0) {
    changes |= own;
    return Judge(kOldVersion, own);
  }
  NxMetaType* wasDesc = LinkedOf(handle);
  NxMetaType* nowDesc = LinkedOf(other->handle);
  NxMetaClass* was = wasDesc != nullptr ? wasDesc->cast2NxMetaClass() : nullptr;
  NxMetaClass* now = nowDesc != nullptr ? nowDesc->cast2NxMetaClass() : nullptr;
  if (was == nullptr || now == nullptr) return ERR_NX_NO_CLASSDESC;

  int verdict = kOldVersion;
  u16 local = 0;
  if (was->GetDescId().classNumber != now->GetDescId().classNumber) own |= kStructure;
  if (was == now) {
    local = RecordedChanges(was);
  } else {
    local = kDiskLayout;
    if ((now->GetAttr() & NxSD_DESC_MODIFIED) != 0) {
      local |= RecordedChanges(now);
    } else {
      const int compared = was->SameDescription(now, local);
      if (compared < 0) return compared;
      if (compared == kDifferent) {
        own |= kStructure;
      } else {
        local |= RecordedChanges(was);
        verdict = compared;
      }
    }
  }
  // A base whose own structure changed is a layout change of this class.
  if ((local & (kMinStruct | kStructure)) != 0) {
    local = static_cast<u16>((local & ~(kMinStruct | kStructure)) | kDiskLayout);
  }
  own |= local;
  changes |= own;
  return Judge(verdict, own);
}

// ---------------------------------------------------------------------------
// Index descriptions.

int NxIndexDesc::SameDescription(NxIndexDesc* other) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kDifferent;
  if (!(indexname == other->indexname)) return kDifferent;
  if (desc == nullptr || other->desc == nullptr) {
    return desc == other->desc ? kOldVersion : kNewVersion;
  }
  return desc->SameDescription(other->desc);
}

int NxIdxDesc::SameDescription(NxIdxDesc* other) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kDifferent;
  if (!(linkname == other->linkname)) return kNewVersion;
  if (!(indexname == other->indexname)) return kDifferent;
  NxIdxEntry* was = nullptr;
  NxIdxEntry* now = nullptr;
  if (GetIdxEntry(was) != 0 || other->GetIdxEntry(now) != 0) return kNewVersion;
  return was->SameDescription(now);
}

int NxIdxEntry::SameDescription(NxIdxEntry* other) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kNewVersion;
  const u16 a = GetSignificance();
  const u16 b = other->GetSignificance();
  if (a != 0 && b != 0 && a != b) return kNewVersion;
  constexpr u16 kOrder = NxIDX_UNIQUE | NxIDX_CODESET | NxIDX_DESCENDING;
  if (((significance ^ other->significance) & kOrder) != 0) return kNewVersion;
  return kOldVersion;
}

int NxIdxMemberEntry::SameDescription(NxIdxEntry* other) {
  const int verdict = NxIdxEntry::SameDescription(other);
  if (verdict != kOldVersion) return verdict;
  return membername == other->cast2NxIdxMemberEntry()->membername ? kOldVersion : kNewVersion;
}

int NxIdxClassEntry::SameDescription(NxIdxEntry* other) {
  const int verdict = NxIdxEntry::SameDescription(other);
  if (verdict != kOldVersion) return verdict;
  const NxIdxClassEntry* added = other->cast2NxIdxClassEntry();
  if (!(membername == added->membername)) return kNewVersion;
  if (pSubEntry == nullptr || added->pSubEntry == nullptr) {
    return pSubEntry == added->pSubEntry ? kOldVersion : kNewVersion;
  }
  return pSubEntry->SameDescription(added->pSubEntry);
}

int NxIdxCompoundEntry::SameDescription(NxIdxEntry* other) {
  const int verdict = NxIdxEntry::SameDescription(other);
  if (verdict != kOldVersion) return verdict;
  NxIdxCompoundEntry* added = other->cast2NxIdxCompoundEntry();
  if (GetNumEntry() != added->GetNumEntry()) return kNewVersion;
  for (u32 k = 0; k < GetNumEntry(); ++k) {
    NxIdxEntry* was = nullptr;
    NxIdxEntry* now = nullptr;
    if (Get(was, static_cast<int>(k), NxSTART) != 0 || added->Get(now, static_cast<int>(k), NxSTART) != 0) {
      return kNewVersion;
    }
    const int compared = was->SameDescription(now);
    if (compared != kOldVersion) return compared;
  }
  return kOldVersion;
}

int NxIdxFulltextEntry::SameDescription(NxIdxEntry* other) {
  const int verdict = NxIdxEntry::SameDescription(other);
  if (verdict != kOldVersion) return verdict;
  const NxIdxFulltextEntry* added = other->cast2NxIdxFulltextEntry();
  if (!(membername == added->membername)) return kNewVersion;
  if (parameters.GetNum() != added->parameters.GetNum()) return kNewVersion;
  for (u32 k = 0; k < parameters.GetNum(); ++k) {
    const std::string* wasName = nullptr;
    const std::string* wasValue = nullptr;
    const std::string* nowName = nullptr;
    const std::string* nowValue = nullptr;
    if (parameters.Element(k, wasName, wasValue) != 0 ||
        added->parameters.Element(k, nowName, nowValue) != 0) {
      return kNewVersion;
    }
    if (*wasName != *nowName || *wasValue != *nowValue) return kNewVersion;
  }
  return kOldVersion;
}

// ---------------------------------------------------------------------------
// Base-class structure.

int NxMetaClass::SameInheritance(NxMetaClass* other) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetNumInherit() != other->GetNumInherit()) return kNewVersion;
  for (u32 k = 0; k < GetNumInherit(); ++k) {
    const int verdict =
        inherits.nts_Element(k)->SameInheritance(other->inherits.nts_Element(k));
    if (verdict != kOldVersion) return verdict;
  }
  return kOldVersion;
}

int NxInherit::SameInheritance(NxInherit* other) {
  if (other == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (GetClassIdentifier() != other->GetClassIdentifier()) return kDifferent;
  if (attr != other->attr) return kNewVersion;
  if (!(classname == other->classname)) return kNewVersion;
  if (handle == nullptr || other->handle == nullptr) return kOldVersion;
  NxMetaType* wasDesc = LinkedOf(handle);
  NxMetaType* nowDesc = LinkedOf(other->handle);
  NxMetaClass* was = wasDesc != nullptr ? wasDesc->cast2NxMetaClass() : nullptr;
  NxMetaClass* now = nowDesc != nullptr ? nowDesc->cast2NxMetaClass() : nullptr;
  if (was == nullptr || now == nullptr) return ERR_NX_NO_CLASSDESC;
  return was->SameInheritance(now);
}

// ---------------------------------------------------------------------------
// Extents and indexes of inserted and removed base classes.

namespace {

int CalcIndexUpdateForBase(NxClassDict* dict, NxMetaClass* cls, NxMetaClass* base,
                           unsigned short& flags, int depth) {
  NxMetaPersClass* pers = base != nullptr ? base->cast2NxMetaPersClass() : nullptr;
  if (pers == nullptr || cls == nullptr) return 0;
  if (cls->IsDerivedFrom(base->GetDescId(), 0) != 0) return 0;
  // A cycle of base classes in damaged descriptions must not recurse
  // without end.
  if (depth > 64) return 0;
  const u16 number = base->GetDescId().classNumber;
  if ((base->GetClassAttr() & NxNOALLSET) == 0) {
    AddUpdate(dict, kRebuildExtent, number, NxString(), NxString());
    flags |= kIndex;
  }
  for (u32 k = 0; k < pers->GetNumIdxDescs(); ++k) {
    NxIndexDesc* index = IndexAt(pers, k);
    if (index == nullptr) break;
    AddUpdate(dict, kRebuildIndex, number, ServiceOf(index), index->indexname);
    flags |= kIndex;
  }
  for (u32 k = base->GetNumInherit(); k > 0; --k) {
    NxInherit* entry = base->GetInheritSet().nts_Element(k - 1);
    if (entry == nullptr) continue;
    if (NxMetaClass* further = LinkedBase(entry, dict)) {
      (void)CalcIndexUpdateForBase(dict, cls, further, flags, depth + 1);  // always 0
    }
  }
  return 0;
}

}  // namespace

int CalcIndexUpdateForInsertedBaseClasses(NxClassDict* dict, NxMetaClass* cls, NxMetaClass* base,
                                          unsigned short& flags) {
  return CalcIndexUpdateForBase(dict, cls, base, flags, 0);
}

int CalcIndexUpdateForRemovedBaseClasses(NxClassDict* dict, NxMetaClass* cls, NxMetaClass* base,
                                         unsigned short& flags) {
  return CalcIndexUpdateForBase(dict, cls, base, flags, 0);
}
