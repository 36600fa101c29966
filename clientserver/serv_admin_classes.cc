// The members of a class description as the server administration sends
// them: each with its offset in the record, its kind and the classes it
// names. (Apart from the request handlers: the description headers and
// the job layer's both name a seek mode NxEND.)
#include "clientserver/class_description.h"

#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxset.h"
#include "inc/nxtypmgr.h"

namespace {

// Member flags.
constexpr i32 kVariableSize = 0x1;
constexpr i32 kBaseType = 0x2;
constexpr i32 kReference = 0x4;
constexpr i32 kEmbedded = 0x8;
constexpr i32 kContainer = 0x10;
constexpr i32 kCollectionSet = 0x20;
constexpr i32 kMap = 0x40;
// A map's key and value kinds (the member flags' kinds above) and offsets.
constexpr int kKeyKindShift = 8;
constexpr int kValueKindShift = 12;
constexpr int kKeyOffsetShift = 16;
constexpr int kValueOffsetShift = 24;
constexpr const char kMapEntryPrefix[] = "MapEntry_";

NxClassId NoClass() {
  NxClassId none;
  none.SetNull();
  return none;
}

// The class a handle names; the invalid class id without one.
NxClassId ClassOf(const NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetDescId() : NoClass();
}

NxClassId BaseTypeClass(u8 typeId) { return NxClassId(typeId, 0); }

// What one member is on the wire: its flags and the two classes.
using MemberShape = NxClassDescription::Member;

// A map entry's key or value: its kind bits and its class.
struct MapPart {
  i32 kind = 0;
  NxClassId cls;
};

MapPart MapPartOf(NxMember* member, const NxTypeMgr* types) {
  MapPart part;
  if (NxTypeMember* typed = member->cast2NxTypeMember()) {
    part.kind = kBaseType;
    if (types != nullptr && types->IsFixed(static_cast<char>(typed->GetTypeId())) == 0) {
      part.kind |= kVariableSize;
    }
    part.cls = BaseTypeClass(typed->GetTypeId());
  } else if (member->cast2NxNonPersClassMember() != nullptr) {
    part.kind = kEmbedded | kVariableSize;
    part.cls = ClassOf(member->GetHandle());
  } else if (NxOnDemandMember* reference = member->cast2NxOnDemandMember()) {
    part.kind = kReference;
    NxMetaOnDemand* target = reference->GetDesc();
    part.cls = ClassOf(target != nullptr ? target->GetRefHandle() : nullptr);
  } else if (member->cast2NxPersClassMember() != nullptr) {
    part.kind = kReference;
    part.cls = ClassOf(member->GetHandle());
  }
  return part;
}

// The offset of the member at `pos` of a class; 0 when it has none.
u32 OffsetAt(NxMetaClass* cls, int pos) {
  unsigned int offset = 0;
  (void)cls->GetOffsetOf(pos, offset);  // a class not prepared has no offsets: 0
  return offset;
}

// A set of embedded classes whose element class is a map entry: its key
// and value go into the flags and classes.
bool DescribeMap(NxMetaClass* entry, const NxTypeMgr* types, MemberShape& shape) {
  const char* name = entry->GetTypeName().StrGet();
  if (name == nullptr || std::string(name).rfind(kMapEntryPrefix, 0) != 0 ||
      entry->GetNumMember() != 2) {
    return false;
  }
  shape.flags |= kMap | kEmbedded;
  for (int pos = 0; pos < 2; ++pos) {
    NxMember* member = nullptr;
    if (entry->GetMember(member, pos, NxSTART) < 0 || member == nullptr) continue;
    const NxString& memberName = member->GetMemberName();
    const bool key = memberName == NxString("key");
    if (!key && !(memberName == NxString("value"))) continue;
    const MapPart part = MapPartOf(member, types);
    const u32 offset = OffsetAt(entry, pos);
    if (key) {
      shape.first = part.cls;
      shape.flags |= part.kind << kKeyKindShift;
      shape.flags |= static_cast<i32>(offset << kKeyOffsetShift);
    } else {
      shape.second = part.cls;
      shape.flags |= part.kind << kValueKindShift;
      shape.flags |= static_cast<i32>(offset << kValueOffsetShift);
    }
  }
  return true;
}

MemberShape ContainerShape(NxContainerMember* member, const NxTypeMgr* types) {
  MemberShape shape;
  NxMetaContainer* container = member->GetDesc();
  NxMetaSet* set = container != nullptr ? container->cast2NxMetaSet() : nullptr;
  shape.flags = kContainer | kVariableSize;
  if (set != nullptr && set->GetSetType() == NxCSET) shape.flags |= kCollectionSet;
  if (container == nullptr) return shape;
  NxMetaTypeHandle* element = container->GetElementHandle();
  if (NxMetaTypeSet* values = container->cast2NxMetaTypeSet()) {
    shape.flags |= kBaseType;
    shape.first = BaseTypeClass(values->GetTypeId());
  } else if (container->cast2NxMetaOnDemandSet() != nullptr) {
    // The element is the reference type; the class is the one it names.
    NxMetaType* loaded = element != nullptr ? element->GetClassPtr() : nullptr;
    NxMetaOnDemand* reference = loaded != nullptr ? loaded->cast2NxMetaOnDemand() : nullptr;
    shape.flags |= kReference;
    shape.first = reference != nullptr ? ClassOf(reference->GetRefHandle()) : ClassOf(element);
  } else if (container->cast2NxMetaPersClassSet() != nullptr) {
    shape.flags |= kReference;
    shape.first = ClassOf(element);
  } else if (container->cast2NxMetaNonPersClassSet() != nullptr) {
    NxMetaType* loaded = element != nullptr ? element->GetClassPtr() : nullptr;
    NxMetaClass* entry = loaded != nullptr ? loaded->cast2NxMetaClass() : nullptr;
    if (entry == nullptr || !DescribeMap(entry, types, shape)) {
      shape.flags |= kEmbedded;
      shape.first = ClassOf(element);
    }
  }
  // Other containers add nothing.
  return shape;
}

MemberShape ShapeOf(NxMember* member, const NxTypeMgr* types) {
  if (NxContainerMember* container = member->cast2NxContainerMember()) {
    return ContainerShape(container, types);
  }
  MemberShape shape;
  // A persistent class held in place is none of the kinds described.
  if (member->cast2NxPersClassMember() != nullptr) return shape;
  const MapPart part = MapPartOf(member, types);
  shape.flags = part.kind;
  if (part.kind != 0) shape.first = part.cls;
  return shape;
}

}  // namespace

int NxDescribeClass(NxClassDict* dictionary, const NxClassId& id, const NxTypeMgr* types,
                    u16 headerSize, NxClassDescription& out) {
  NxMetaType* type = nullptr;
  const int found = dictionary->GetWithVersion(&type, id);
  if (found < 0) return found;
  NxMetaClass* cls = type != nullptr ? type->cast2NxMetaClass() : nullptr;
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  out.id = ClassOf(cls->GetHandle());
  out.name = cls->GetTypeName();
  out.members.clear();
  const u32 count = cls->GetNumMember();
  for (u32 pos = 0; pos < count; ++pos) {
    NxMember* member = nullptr;
    if (cls->GetMember(member, static_cast<int>(pos), NxSTART) < 0 || member == nullptr) continue;
    MemberShape shape = ShapeOf(member, types);
    shape.offset = static_cast<i32>(OffsetAt(cls, static_cast<int>(pos)) + headerSize);
    shape.name = member->GetMemberName();
    out.members.push_back(shape);
  }
  return 0;
}
