// Preparing descriptions: the member parameters of a class with their
// memory and disk offsets, the stored sizes, the memory sizes, the offset
// of the NxObject part, the seal member, the default index paths and the
// index descriptions; memory and stored sizes of every other kind.
//
// The class part of a record is a table of (v + 1) u32 entries, v being the
// number of parameters with a variable stored size, then the fixed-size
// values in parameter order, then the variable-size parts. A fixed-size
// parameter's disk offset is its position in that area; a variable-size
// parameter's disk offset is the position of its table entry. Stored in
// every record: changing the layout breaks every existing database.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/objlayout/record_transfer.h"

namespace {

// Takes linked type, class and member descriptions to the ready state by working out how their
// instances lie in memory and in stored records. Preparing a class links it, prepares its bases
// and copies their parameters, prepares and appends its own members, then gives the parameters
// memory and disk offsets; a persistent class goes on to its seal, index paths and dictionary
// check. The state field drives this: NxPREPARING ends recursion between classes that lead back to
// each other, and NxREADYFORWORK is set once a description's own layout stands. Sizes come from
// the default type manager or, for descriptions without compiled code, the canonic factory.
NxTypeMgr* Types() { return DefaultTypeMgr(nullptr); }

// The stored size of n values of a fixed-size type (0 without types).
u32 StoredSize(char type, u32 n) {
  NxTypeMgr* types = Types();
  return types != nullptr ? types->DiskLenGet(type, nullptr, NX_FORMAT_MEMORY, n) : 0;
}
u32 MemorySize(char type, u32 n) {
  NxTypeMgr* types = Types();
  return types != nullptr ? types->MemLenGet(type, n) : 0;
}
// The stored size of a table entry of the record layout.
u32 U32Size() { return StoredSize(NxU4B_T, 1); }

// A null handle and a handle without a loaded description both give null, so callers test one
// result.
NxMetaType* Loaded(const NxMetaTypeHandle* handle) {
  return handle != nullptr ? handle->GetLoaded() : nullptr;
}

// NxPREPARING counts as linked, so a description reached again while it is being prepared is not
// linked a second time.
bool IsShallowLinked(u32 state) {
  return state == NxLINKING || state == NxLINKED || state == NxPREPARING ||
         state == NxREADYFORWORK;
}

// The dictionary is generic when it has no factory table of its own.
bool IsGenericDict(NxClassDict* dict) {
  const NxFactoryTab* table = dict->FactoryTab();
  return table == nullptr || table == DefaultFactoryTab();
}

// A temporary instance of a description with compiled code, for the
// offsets of its parts; destroyed with the scope.
class TemporaryInstance {
 public:
  // Without a make function no instance exists; SetObjectOffset and the destructor then do
  // nothing, so callers need not test for it.
  explicit TemporaryInstance(NxMetaType* desc) : desc_(desc) {
    if (desc_->makeFunc == nullptr) return;
    NxPtr2SurrTuple* tuple = nullptr;
    instance_ = desc_->makeFunc(nullptr, nullptr, tuple, nullptr);
  }
  // The instance is destroyed through the description that made it, so the description must
  // outlive this object.
  ~TemporaryInstance() {
    if (instance_ != nullptr) desc_->DestroyObject(instance_);
  }
  // A copy would hold the same instance and destroy it twice.
  TemporaryInstance(const TemporaryInstance&) = delete;
  TemporaryInstance& operator=(const TemporaryInstance&) = delete;

  void* get() const { return instance_; }
  // The distance from the instance to its NxObject part (cast function).
  void SetObjectOffset() const {
    if (instance_ == nullptr || desc_->castFunc == nullptr) return;
    const char* start = static_cast<const char*>(instance_);
    const char* object = static_cast<const char*>(desc_->castFunc(instance_));
    // The offset is start minus object: an NxObject part lying 16 bytes behind the start of the
    // instance gives -16. It is kept as an i16, which bounds the distance that can be recorded.
    desc_->SetObjectOffset(static_cast<i16>(start - object));
  }

 private:
  NxMetaType* desc_;
  void* instance_ = nullptr;
};

// A null description and one that is no class both answer false, so callers that must treat those
// cases differently test for them first.
bool HasVirtualOrMultipleBases(const NxMetaType* desc) {
  const NxMetaClass* cls = desc != nullptr ? const_cast<NxMetaType*>(desc)->cast2NxMetaClass()
                                           : nullptr;
  return cls != nullptr &&
         (cls->GetClassAttr() & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED)) != 0;
}

}  // namespace

u32 NxRefLen(NxBase*, unsigned int n) { return StoredSize(NxREF_T, n); }
u32 NxObjIdLen(NxBase*, unsigned int n) { return StoredSize(NxOBJID_T, n); }

// The type part of every description.

int NxMetaType::Prepare() {
  // A failed link is reported as ERR_NX_CLASSDESC_NOT_LINKED whatever its cause, except a lost
  // connection, which callers must be able to tell apart.
  if (!IsShallowLinked(state)) {
    const int rc = Link(0);
    if (rc < 0) return rc == ERR_NXC_DISCONNECT ? rc : ERR_NX_CLASSDESC_NOT_LINKED;
  }
  // This is set even for a description that was already ready, so the overriding method has to
  // test the state beforehand or set the final state itself.
  state = NxPREPARING;
  return 0;
}

int NxMetaBasicType::Prepare() {
  const int rc = NxMetaType::Prepare();
  if (rc < 0) return rc;
  // A memory size that is already set is kept; zero means not yet known.
  if (memSize == 0) memSize = MemorySize(static_cast<char>(typeId), 1);
  diskSizeKind = NxVARIABLE_DISK_SIZE;
  diskSize = 0;
  state = NxREADYFORWORK;
  return 0;
}

u32 NxMetaSet::SizeOf() {
  const NxCanonicFactoryTab& canonic = CanonicFactory();
  // The element kind is tested before settype because sets of persistent classes and on-demand
  // sets have canonic sizes of their own.
  if (cast2NxMetaPersClassSet() != nullptr) return canonic.sizes[NxCANONIC_OBJECTSET];
  if (cast2NxMetaOnDemandSet() != nullptr) return canonic.sizes[NxCANONIC_ONDEMANDSET];
  return CanonicSetSize(settype);
}

int NxMetaSet::Prepare() {
  if (state == NxPREPARING || state == NxREADYFORWORK) return 0;
  const int rc = NxMetaType::Prepare();
  // NxMetaType::Prepare fails with one of two codes. A lost connection ends the call here, while a
  // failed link is tolerated: the set's size depends on its kind and not on its element, so it
  // still becomes ready.
  if (rc < 0 && rc != ERR_NX_CLASSDESC_NOT_LINKED) return rc;
  if (memSize == 0) memSize = SizeOf();
  diskSizeKind = NxVARIABLE_DISK_SIZE;
  diskSize = 0;
  if (castFunc != nullptr) {
    NxMetaType* element = GetLinkedDesc();
    // An on-demand element is looked through to the class it refers to, since the bases of that
    // class decide the test below.
    if (element != nullptr && element->cast2NxMetaOnDemand() != nullptr) {
      element = element->GetLinkedDesc();
    }
    // The offset is measured on a real instance unless the element is a class with neither virtual
    // nor multiple bases.
    if (element == nullptr || element->cast2NxMetaClass() == nullptr ||
        HasVirtualOrMultipleBases(element)) {
      state = NxLINKED;
      // The temporary is destroyed at the end of this block, before the state becomes
      // NxREADYFORWORK.
      TemporaryInstance temporary(this);
      temporary.SetObjectOffset();
    }
  }
  state = NxREADYFORWORK;
  return 0;
}

int NxMetaOnDemand::Prepare() {
  const int rc = NxMetaType::Prepare();
  if (rc < 0) return rc;
  if (memSize == 0) memSize = CanonicFactory().sizes[NxCANONIC_ONDEMAND];
  diskSizeKind = NxFIXED_DISK_SIZE;
  // An on-demand value is stored as one reference, so its size is fixed whatever the size of the
  // class it refers to.
  diskSize = NxRefLen(GetBase(), 1);
  // A handle whose class is not loaded does not lead to measuring, because Loaded gives null and
  // HasVirtualOrMultipleBases answers false for it.
  if (castFunc != nullptr && (refHandle == nullptr || HasVirtualOrMultipleBases(Loaded(refHandle)))) {
    state = NxLINKED;
    TemporaryInstance temporary(this);
    temporary.SetObjectOffset();
  }
  state = NxREADYFORWORK;
  return 0;
}

// Classes.

u32 NxMetaClass::CalcNumParams() {
  // The result is an upper bound for the parameter array, not its final length: static and
  // transient members count, and so does a base met twice. With A of 2 members, B and C of 1 each
  // deriving from A, and D of 1 deriving from both, it is 1 + 3 + 3 = 7, while a diamond-marked D
  // ends up with 5 parameters.
  u32 n = member.GetNum();
  for (u32 k = 0; k < inherits.GetNum(); ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    NxMetaType* desc = entry != nullptr ? Loaded(entry->GetHandle()) : nullptr;
    NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    // A class entered as its own base would recurse without end.
    if (base != nullptr && base != this) n += base->CalcNumParams();
  }
  return n;
}

namespace {

// Adds a parameter's stored size to the class layout.
void CountParam(NxMemberParam* p, u32& fixedSize, u32& diskSize, u32& diskKind, u16& varParams) {
  const u32 kind = p->GetDiskSizeAttr();
  // Fixed sizes go into both sums, a variable one just raises the count of table entries, and a
  // parameter without a stored size changes nothing. One variable parameter makes the whole class
  // variable, and nothing here turns it back.
  if (kind == NxFIXED_DISK_SIZE) {
    fixedSize += p->GetDiskSize();
    diskSize += p->GetDiskSize();
  } else if (kind == NxVARIABLE_DISK_SIZE) {
    diskKind = NxVARIABLE_DISK_SIZE;
    ++varParams;
  }
}

void DeleteParams(NxMemberParam** array, u32 count) {
  for (u32 k = 0; k < count; ++k) delete array[k];
  delete[] array;
}

bool SameIdentifier(const NxClassIdentifier& a, const NxClassIdentifier& b) { return a == b; }

}  // namespace

// Appends clones of the bases' parameters in inheritance order. The count advances with each
// stored clone, so after a failure the caller knows exactly which entries to delete.
int NxMetaClass::InheritMemberParams(NxMemberParam** array, u32 capacity, u32& count) {
  const bool diamond = inherits.GetNum() > 1 && (classattr & NxDIAMOND_INHERITED) != 0;
  std::vector<NxClassIdentifier> declaring;
  NxClassIdentifier previous;
  bool havePrevious = false;
  bool skipping = false;
  for (u32 k = 0; k < inherits.GetNum(); ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    NxMetaType* desc = entry != nullptr ? Loaded(entry->GetHandle()) : nullptr;
    NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (base == nullptr || base == this) return ERR_NX_CLASSDESC_NOT_LINKED;
    // The base must be complete before it is copied from. Its array already holds what it
    // inherited itself, so copying from direct bases brings in the whole ancestry.
    int rc = base->Prepare();
    if (rc < 0) return rc;
    // A transiently inherited base is prepared but gives no parameters, so nothing of it is stored
    // in this class's records.
    if ((entry->GetAttr() & NxTRANSIENTINHERITED) != 0) continue;
    for (u32 i = 0; i < base->paramCount && base->params[i] != nullptr; ++i) {
      NxMemberParam* source = base->params[i];
      if (diamond && source->GetMember() != nullptr) {
        const NxClassIdentifier& decl = source->GetMember()->GetDeclaringClass();
        // The decision is taken at the first parameter of a run with one declaring class and holds
        // for the rest of the run. If B gives A, A, B and C gives A, A, C, the second run of A
        // finds A in the list and is skipped, and C's own parameter is taken.
        if (!havePrevious || !SameIdentifier(decl, previous)) {
          previous = decl;
          havePrevious = true;
          // A class met on another path gives its parameters once.
          skipping = std::any_of(declaring.begin(), declaring.end(),
                                 [&decl](const NxClassIdentifier& d) { return d == decl; });
          if (!skipping) declaring.push_back(decl);
        }
        if (skipping) continue;
      }
      if (count >= capacity) return ERR_NX_INTERNAL_ERROR;
      // Offsets differ from class to class, so this class needs parameters of its own; writing to
      // the base's would spoil the base's layout.
      NxMemberParam* clone = source->Clone();
      if (clone == nullptr) return ERR_NX_MEMORY;
      array[count++] = clone;
      CountParam(clone, fixedParamSize, diskSize, diskSizeKind, varParams);
    }
    classattr |= base->GetClassAttr() & (NxDO_CONVERT_BUFFER | NxAUTOVALUE_MEMBER);
  }
  return 0;
}

int NxMetaClass::CreateMemberParams() {
  // Existing parameters are kept; the offsets are still worked out again by PrepareOffsets.
  if (state == NxREADYFORWORK || params != nullptr) return 0;
  // Stored sizes come from the type manager of the kernel.
  if (Types() == nullptr) return ERR_NX_INTERNAL_ERROR;
  const u32 capacity = CalcNumParams();
  // The extra zeroed entry ends the array with a null, at which the loops over params stop as well
  // as at the count.
  NxMemberParam** array = new (std::nothrow) NxMemberParam*[capacity + 1]();
  if (array == nullptr) return ERR_NX_MEMORY;
  diskSizeKind = NxFIXED_DISK_SIZE;
  // The size starts with the one table entry a record has even without variable parts. With 4-byte
  // entries and two fixed values of 4 and 8 bytes it becomes 4 + 4 + 8 = 16, which is where
  // PrepareOffsets ends when it places them at 4 and 8.
  diskSize = U32Size();
  fixedParamSize = 0;
  varParams = 0;
  u32 count = 0;
  int rc = InheritMemberParams(array, capacity, count);
  const u32 inherited = count;
  NxClassDict* dict = GetClassDict();
  if (rc >= 0 && dict == nullptr) rc = ERR_NX_NOT_ASSIGNED;
  u32 autoBits = 0;
  for (u32 k = 0; k < member.GetNum() && rc >= 0; ++k) {
    NxMember* m = static_cast<NxMember*>(member.nts_Element(k));
    if (m == nullptr) continue;
    // This comes before the static and transient test, so members that get no parameter also know
    // their declaring class.
    m->SetDeclaringClass(NxClassIdentifier(descid, dict));
    if (m->IsStatic() || m->IsTransient()) continue;
    rc = m->Prepare();
    if (rc < 0) break;
    const u32 bits = m->GetModifier() & (NxINCREMENTONCREATE | NxTIMESTAMPONCREATE);
    if (bits != 0) {
      // One member per kind of automatic value, of a type that supports it.
      NxTypeMember* typed = m->cast2NxTypeMember();
      NxTypeMgr* types = Types();
      // Each kind may occur once in the class's own members: one increment member and one
      // timestamp member pass, a second increment member fails because its bit is already in
      // autoBits.
      bool valid = typed != nullptr && types != nullptr && (bits & autoBits) == 0;
      const char type = typed != nullptr ? static_cast<char>(typed->GetTypeId()) : 0;
      if (valid && (bits & NxINCREMENTONCREATE) != 0) {
        valid = types->SupportsCapability(type, Nx_HAS_INCREMENT_ON_CREATE) != 0;
      }
      if (valid && (bits & NxTIMESTAMPONCREATE) != 0) {
        valid = types->SupportsCapability(type, Nx_HAS_TIMESTAMP_ON_CREATE) != 0;
      }
      if (!valid) {
        rc = ERR_NX_AUTO_VALUE_INVALID;
        break;
      }
      autoBits |= bits;
      // The attribute makes NxMetaPersClass::Prepare check the dictionary version for writers, and
      // derived classes take it over in InheritMemberParams.
      classattr |= NxAUTOVALUE_MEMBER;
    }
    if (count >= capacity) {
      rc = ERR_NX_INTERNAL_ERROR;
      break;
    }
    // Both offsets are placeholders until PrepareOffsets has seen all the parameters, since the
    // start of the fixed area depends on the number of variable ones.
    NxMemberParam* p = new (std::nothrow) NxMemberParam(m, 0, 0);
    if (p == nullptr) {
      rc = ERR_NX_MEMORY;
      break;
    }
    array[count++] = p;
    CountParam(p, fixedParamSize, diskSize, diskSizeKind, varParams);
  }
  if (rc < 0) {
    // Nothing half-built stays: a later prepare starts again.
    DeleteParams(array, count);
    fixedParamSize = 0;
    varParams = 0;
    return rc;
  }
  // No single size holds for such a class; the fixed part stays available in fixedParamSize.
  if (diskSizeKind == NxVARIABLE_DISK_SIZE) diskSize = 0;
  DeleteMemberParams();
  params = array;
  paramCount = count;
  // Entries below this index come from bases, those from it on are the class's own. With 4
  // inherited and 1 own parameter it is 4 and paramCount is 5.
  firstOwnParam = inherited;
  inheritedParams = static_cast<u16>(inherited);
  return 0;
}

int NxMetaClass::PrepareOffsets() {
  // The offsets a read plan was made from are laid out again.
  nxrecord::DropReadPlan(readPlan.exchange(nullptr, std::memory_order_acq_rel));
  NxClassDict* dict = GetClassDict();
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  const bool virtualOrMultiple = (classattr & (NxVIRTUAL_INHERITED | NxMULTIPLE_INHERITED)) != 0;
  // Such a class succeeds without a layout: its parameters keep the offsets they had.
  if ((classattr & NxCREATEABLE) == 0 && virtualOrMultiple && dict->AllowsGenericAccess() == 0) {
    return 0;
  }
  std::unique_ptr<TemporaryInstance> temporary;
  // The instance is handed to the offsets function below, which gets null for classes without
  // virtual or multiple bases.
  if (virtualOrMultiple && !IsGenericDict(dict) && makeFunc != nullptr) {
    temporary = std::make_unique<TemporaryInstance>(this);
    temporary->SetObjectOffset();
  }
  void* instance = temporary != nullptr ? temporary->get() : nullptr;
  const bool generic = offsetsFunc == nullptr;
  // A generic class is laid out from the start on every prepare.
  if (generic) memSize = 0;
  const u32 entry = U32Size();
  // With 4-byte entries and two variable parameters the table takes 3 * 4 = 12 bytes, so the first
  // fixed value lies at 12, while the variable parameters get the disk offsets 0 and 4.
  u32 fixedOffset = (varParams + 1u) * entry;
  u32 varIndex = 0;
  int index = 0;
  const NxClassIdentifier* declaring = nullptr;
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    NxMemberParam* p = params[k];
    NxMember* m = p->GetMember();
    // Factory data that names no member gives no layout.
    if (m == nullptr) return ERR_NX_INTERNAL_ERROR;
    u32 offset = 0;
    if (!generic) {
      const NxClassIdentifier& decl = m->GetDeclaringClass();
      // The offsets function is asked by declaring class and position within it, so the position
      // restarts with each new declaring class: parameters of A, A, B ask for 0, 1, 0. The
      // parameters of one class must therefore stay together and in order.
      index = declaring != nullptr && decl == *declaring ? index + 1 : 0;
      declaring = &decl;
      NxClassIdentifier asked = decl;
      offset = offsetsFunc(&asked, 0, index, instance);
    } else {
      offset = CanonicFactory().offsets(this, m);
      // The size reaches to the end of the furthest member so far: offset 16 and canonic size 8
      // give 24. The unknown offset is kept out, as adding to it would wrap.
      if (offset != 0xFFFFFFFFu && offset >= memSize) memSize = offset + ComputeCanonicSize(m);
    }
    // An offset the code does not know: the class cannot be laid out.
    if (offset == 0xFFFFFFFFu) return ERR_NX_INTERNAL_ERROR;
    unsigned int memOffset = offset;
    int rc = p->Prepare(memOffset);
    if (rc < 0) return rc;
    if (p->GetDiskSizeAttr() == NxFIXED_DISK_SIZE) {
      p->SetDiskOffset(fixedOffset);
      fixedOffset += p->GetDiskSize();
    } else if (p->GetDiskSizeAttr() == NxVARIABLE_DISK_SIZE) {
      p->SetDiskOffset(varIndex * entry);
      ++varIndex;
    }
  }
  // Padding is added once, after the last member, so it does not shift the offsets already given.
  if (generic) memSize += CanonicPadding(static_cast<int>(memSize));
  return 0;
}

void NxMetaClass::BuildRefParams() {
  delete[] refParams;
  // The array runs parallel to params: an entry is the parameter at the same index, or null where
  // that parameter holds no reference. It is null itself when the allocation fails.
  refParams = new (std::nothrow) NxMemberParam*[paramCount > 0 ? paramCount : 1]();
  if (refParams == nullptr) return;
  for (u32 k = 0; k < paramCount; ++k) {
    NxMemberParam* p = params[k];
    NxMember* m = p != nullptr ? p->GetMember() : nullptr;
    if (m != nullptr && (p->GetFlags() & NxMP_NO_REFERENCE) == 0 && !m->IsStatic() &&
        !m->IsTransient() && m->cast2NxTypeMember() == nullptr) {
      refParams[k] = p;
    }
  }
}

// The order is fixed: linking gives the bases, the parameters need prepared bases, and the offsets
// need the final count of variable parameters. The state stays NxPREPARING on success, so the
// derived method must finish it.
int NxMetaClass::Prepare() {
  int rc = NxMetaType::Prepare();
  if (rc < 0) return rc;
  rc = CreateMemberParams();
  if (rc < 0) return rc;
  rc = PrepareOffsets();
  if (rc < 0) return rc;
  BuildRefParams();
  return 0;
}

int NxMetaNonPersClass::Prepare() {
  if (GetClassDict() == nullptr) return ERR_NX_NOT_ASSIGNED;
  // A class reached again through its own bases or members gets success here, which ends the
  // recursion.
  if (state == NxPREPARING || state == NxREADYFORWORK) return 0;
  const int rc = NxMetaClass::Prepare();
  state = rc >= 0 ? NxREADYFORWORK : NxLINKED;
  return rc;
}

namespace {

// Whether the set holds a path for the same index of the same owner: a
// base reached on two paths hands its paths on once.
bool HasPathFor(NxIndexMPCSetIndirect* set, const NxIndexMP* path) {
  for (u32 k = 0; k < set->GetNum(); ++k) {
    const auto* present = static_cast<const NxIndexMP*>(set->nts_Element(k));
    if (present != nullptr && present->owningClassHandle == path->owningClassHandle &&
        present->logicalIndexId == path->logicalIndexId) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes over the paths of the direct bases, which have collected those of their own bases when
// prepared. If B and C both inherit an index of A, its path comes with B and is passed over at C.
int NxMetaPersClass::InheritDefIdxParms(NxIndexMPCSetIndirect* set) {
  for (u32 k = 0; k < inherits.GetNum(); ++k) {
    NxInherit* entry = inherits.nts_Element(k);
    NxMetaType* desc = entry != nullptr ? Loaded(entry->GetHandle()) : nullptr;
    NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (base == nullptr || base == this) return ERR_NX_CLASSDESC_NOT_LINKED;
    const int rc = base->Prepare();
    if (rc < 0) return rc;
    if ((entry->GetAttr() & NxTRANSIENTINHERITED) != 0) continue;
    NxMetaPersClass* pers = base->cast2NxMetaPersClass();
    if (pers == nullptr) continue;
    // The base's paths keep their owner, whose bucket keeps the index;
    // preparing them for this class binds them to its record.
    NxIndexMPCSetIndirect& inherited = pers->GetDefIdxParmSet();
    for (u32 i = 0; i < inherited.GetNum(); ++i) {
      auto* path = static_cast<NxIndexMP*>(inherited.nts_Element(i));
      if (path == nullptr || HasPathFor(set, path)) continue;
      NxIndexMP* copy = path->Clone(nullptr);
      if (copy == nullptr) return ERR_NX_MEMORY;
      const int appended = set == &defIdxParms ? AppendDefIdxParm(copy) : set->xAppend(copy);
      // A path that was not appended still belongs to this method and is deleted here.
      if (appended < 0) {
        delete copy;
        return appended;
      }
    }
  }
  return 0;
}

int NxMetaPersClass::Prepare() {
  NxClassDict* dict = GetClassDict();
  if (dict == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (state == NxPREPARING || state == NxREADYFORWORK) return 0;
  sealParam = nullptr;
  int rc = NxMetaClass::Prepare();
  if (rc < 0) {
    // These four errors reach the caller as they are; the rest become ERR_NX_CLASSDESC_NOT_LINKED,
    // which NxMetaPersContainer::Prepare treats as no failure.
    if (rc != ERR_NX_INDEX_SERVICE_LOAD && rc != ERR_NX_SUBSCHEMA_OPEN &&
        rc != ERR_NXC_DISCONNECT && rc != ERR_NX_AUTO_VALUE_INVALID) {
      rc = ERR_NX_CLASSDESC_NOT_LINKED;
    }
    // Not left half-prepared: the class is linked, not ready.
    if (state == NxPREPARING) state = NxLINKED;
    return rc;
  }
  // Inherited parameters come first, so an inherited seal is found before one of the class's own.
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    NxMember* m = params[k]->GetMember();
    NxTypeMember* typed = m != nullptr ? m->cast2NxTypeMember() : nullptr;
    if (typed != nullptr && typed->GetTypeId() == NxSEAL_T && m->GetMemberName() == "_nx_seal") {
      sealParam = params[k];
      break;
    }
  }
  if (defIdxParms.GetNum() == 0) {
    rc = InheritDefIdxParms(&defIdxParms);
    // The inherited paths read this class's records.
    for (u32 k = 0; k < defIdxParms.GetNum() && rc >= 0; ++k) {
      auto* path = static_cast<NxIndexMP*>(defIdxParms.nts_Element(k));
      if (path != nullptr) rc = path->Prepare(this, nullptr);
    }
    for (u32 k = 0; k < idxdescs.GetNum() && rc >= 0; ++k) {
      NxIndexDesc* index = static_cast<NxIndexDesc*>(idxdescs.nts_Element(k));
      if (index == nullptr) continue;
      const int r = index->Prepare(this);
      // An index naming a member or class that cannot be found is passed over and does not keep
      // the class from being prepared.
      if (r < 0 && r != ERR_NX_NO_MEMBER && r != ERR_NX_NO_CLASSDESC) rc = r;
    }
    if (rc < 0) {
      // Emptying the set makes a later prepare enter this branch again and not work with half the
      // paths.
      defIdxParms.Clear();
      state = NxLINKED;
      return rc;
    }
    rc = 0;
  }
  // Just writers are held to the version: with automatic values, 2326 fails and 2327 passes, while
  // a dictionary not opened for writing skips the test.
  if ((classattr & NxAUTOVALUE_MEMBER) != 0 && (dict->GetOpenMode() & NxOPEN_WRITER_MASK) != 0) {
    u32 first = 0;
    u32 second = 0;
    const int r = dict->GetDBVersion(first, second);
    if (r < 0) rc = r;
    else if (first < 2327) rc = ERR_NX_DICTIONARY_VERSION;
  }
  // A class a writer must not use stays unprepared; a prepared one is
  // published with its state, after everything else.
  state = rc < 0 ? NxLINKED : NxREADYFORWORK;
  return rc;
}

int NxMetaPersContainer::Prepare() {
  if (GetClassDict() == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (state == NxPREPARING || state == NxREADYFORWORK) return 0;
  int rc = NxMetaPersClass::Prepare();
  // A class part that could not be linked counts as success, but the container part is not placed
  // and the container is not made ready.
  if (rc == ERR_NX_CLASSDESC_NOT_LINKED) return 0;
  if (rc < 0) return rc;
  // Not published before the container part is placed.
  state = NxPREPARING;
  if (offsetsFunc == nullptr) {
    const u32 classSize = memSize;
    // The container part begins at the class size that PrepareOffsets left.
    containerOffset = classSize;
    // The container part is the list, tree or array of the container kind
    // that the canonic container builds there.
    memSize = classSize + CanonicPadding(static_cast<int>(classSize)) +
              CanonicContainerSize(static_cast<u32>(_SetType));
  } else {
    containerOffset = 0;
  }
  diskSizeKind = NxVARIABLE_DISK_SIZE;
  diskSize = 0;
  // The container is ready before its element is prepared, so an element that leads back to it
  // finds it done. An error of the element is returned although the container stays ready.
  state = NxREADYFORWORK;
  NxMetaType* element = Loaded(elemHandle);
  return element != nullptr ? element->Prepare() : 0;
}

// Members.

int NxMember::Prepare() {
  NxBase* base = GetBase();
  if (base == nullptr || base->cast2NxClassDict() == nullptr) return ERR_NX_NOT_ASSIGNED;
  if (state == NxREADYFORWORK) return 0;
  if (state != NxLINKED) return ERR_NX_CLASSDESC_NOT_LINKED;
  const u32 n = NumArrItems;
  NxTypeMember* typed = cast2NxTypeMember();
  const bool container = cast2NxContainerMember() != nullptr;
  const bool persContainer = cast2NxPersContainerMember() != nullptr;
  // A persistent container counts as embedded whatever its access method. Being embedded decides
  // that the target is prepared first and that its sizes are used.
  const bool embedded = accmeth == NxDIRECT || persContainer;
  NxMetaType* target = nullptr;
  if (typed == nullptr) {
    target = Loaded(handle);
    if (target == nullptr) return ERR_NX_NO_CLASSDESC;
    // A member that merely refers to its class does not prepare it, so classes can refer to one
    // another without being prepared together.
    if (embedded && target->GetState() != NxREADYFORWORK) {
      const int rc = target->Prepare();
      if (rc < 0) {
        // A container needs its description; an embedded class or
        // reference stays linked and the class goes on without it.
        if (container) return rc;
        return 0;
      }
    }
  }
  const char type = typed != nullptr ? static_cast<char>(typed->GetTypeId()) : 0;
  if (IsTransient() || IsStatic()) {
    diskSizeKind = NxNO_DISK_SIZE;
    diskSize = 0;
  } else if (typed != nullptr) {
    if (accmeth != NxDIRECT) {
      diskSizeKind = NxFIXED_DISK_SIZE;
      // A basic value held indirectly is stored as an object id and a class id for each item, even
      // if its type is of variable size.
      diskSize = NxObjIdLen(base, n) + StoredSize(NxCLID_T, n);
    } else if (NxTypeMgr::IsValidType(type) && Types() != nullptr && Types()->IsFixed(type) != 0) {
      diskSizeKind = NxFIXED_DISK_SIZE;
      diskSize = StoredSize(type, n);
    } else {
      diskSizeKind = NxVARIABLE_DISK_SIZE;
      diskSize = 0;
    }
  } else if (embedded) {
    diskSizeKind = target->GetDiskSizeAttr();
    // A fixed target of 24 bytes with 3 items gives 72; a variable class or set has stored size 0,
    // so the product stays 0.
    diskSize = target->GetDiskSize() * n;
  } else if (cast2NxPersClassMember() != nullptr) {
    diskSizeKind = NxFIXED_DISK_SIZE;
    diskSize = NxRefLen(base, n);
  } else {
    diskSizeKind = NxFIXED_DISK_SIZE;
    diskSize = NxObjIdLen(base, n);
  }
  if (IsStatic()) {
    memSize = 0;
  } else if (!embedded) {
    // Each item held indirectly takes 8 bytes in memory, so 3 items take 24. A transient member
    // gets its memory size here too, though it has no stored one.
    memSize = 8 * n;
  } else if (typed != nullptr) {
    memSize = MemorySize(type, n);
  } else {
    memSize = target->GetMemSize() * n;
  }
  state = NxREADYFORWORK;
  return 0;
}

// Index member paths.

NxIndexMPKind NxMember::IndexMPKind(NxIndexMPType type) {
  // Picks the kind of path by member class and access method. A full-text request replaces the
  // kind wherever the member can be indexed, and also gives a path for a non-persistent class held
  // indirectly, which otherwise has none.
  if (cast2NxPersContainerMember() != nullptr) return NxIDXMP_NONE;
  const bool fulltext = type == NxIDXMP_FULLTEXT;
  if (cast2NxTypeMember() != nullptr) return fulltext ? NxIDXMP_FULLTEXT_PATH : NxIDXMP_TYPE_PATH;
  if (cast2NxPersClassMember() != nullptr) {
    if (fulltext) return NxIDXMP_FULLTEXT_PATH;
    return accmeth == NxDIRECT ? NxIDXMP_CLASS_PATH : NxIDXMP_REF_PATH;
  }
  if (cast2NxNonPersClassMember() != nullptr) {
    if (fulltext) return NxIDXMP_FULLTEXT_PATH;
    return accmeth == NxDIRECT ? NxIDXMP_CLASS_PATH : NxIDXMP_NONE;
  }
  if (cast2NxOnDemandMember() != nullptr) return fulltext ? NxIDXMP_FULLTEXT_PATH : NxIDXMP_REF_PATH;
  NxMetaType* desc = Loaded(handle);
  NxMetaContainer* set = desc != nullptr ? desc->cast2NxMetaContainer() : nullptr;
  if (set == nullptr) return NxIDXMP_NONE;
  NxIndexMPKind kind = NxIDXMP_NONE;
  if (set->cast2NxMetaTypeSet() != nullptr) {
    kind = NxIDXMP_TYPE_PATH;
  } else if (set->GetItemAccMeth() == NxDIRECT && set->cast2NxMetaClassSet() != nullptr) {
    kind = NxIDXMP_CLASS_PATH;
  } else if ((set->GetItemAccMeth() == NxINDIRECT && set->cast2NxMetaPersClassSet() != nullptr) ||
             (set->GetItemAccMeth() == NxDIRECT && set->cast2NxMetaOnDemandSet() != nullptr)) {
    kind = NxIDXMP_REF_PATH;
  }
  if (kind == NxIDXMP_NONE) return NxIDXMP_NONE;
  return fulltext ? NxIDXMP_FULLTEXT_PATH : kind;
}

// Null means either that the member allows no such path or that memory ran out; just the second
// case calls the memory handler. The caller owns the new path.
NxIndexMP* NxMember::CreateIdxMP(NxMetaClass* cls, NxIndexMP* parent, unsigned int diskOffset,
                                 NxIndexMPType type) {
  NxIndexMemberMP* path = nullptr;
  switch (IndexMPKind(type)) {
    case NxIDXMP_TYPE_PATH: {
      // A set of basic values keys its elements' type.
      NxMetaType* desc = cast2NxTypeMember() == nullptr ? Loaded(handle) : nullptr;
      NxMetaTypeSet* set = desc != nullptr ? desc->cast2NxMetaTypeSet() : nullptr;
      path = new (std::nothrow) NxIndexTypeMP(this, set != nullptr ? set->GetTypeId() : NxNO_TYPEID);
      break;
    }
    case NxIDXMP_REF_PATH:
      path = new (std::nothrow) NxIndexRefMP(this);
      break;
    case NxIDXMP_CLASS_PATH:
      path = new (std::nothrow) NxIndexClassMP(this);
      break;
    case NxIDXMP_FULLTEXT_PATH:
      path = new (std::nothrow) NxIndexFulltextMP(this);
      break;
    case NxIDXMP_NONE:
      return nullptr;
  }
  if (path == nullptr) {
    NxCallMemoryHandler(sizeof(NxIndexClassMP));
    return nullptr;
  }
  path->classHandle = cls != nullptr ? cls->GetHandle() : nullptr;
  path->parent = parent;
  // memberNumber holds the disk offset passed in, not a position among the members.
  path->memberNumber = diskOffset;
  return path;
}
