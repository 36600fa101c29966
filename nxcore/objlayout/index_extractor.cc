// The index key extractor base and the built-in "generic" extractor, which
// walks a live object along a member path and writes the text of the
// values it selects, each followed by an item holding a single blank.
#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "inc/nxblob.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexstream.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxparamset.h"
#include "inc/nxschemafunctor.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/objlayout/index_mp_internal.h"

NxIndexKeyExtractor::~NxIndexKeyExtractor() = default;

int NxIndexKeyExtractor::CreateKeyStream(NxIndexDataStream*& stream) {
  stream = new (std::nothrow) NxMultipleIndexDataStream(1);
  if (stream == nullptr) {
    NxCallMemoryHandler(sizeof(NxMultipleIndexDataStream));
    return ERR_NX_MEMORY;
  }
  return 0;
}

int NxIndexKeyExtractor::FillKeyStream(NxObject*, NxMetaTypeHandle*, NxMemberPath*,
                                       NxIndexDataStream*, NxParameterSet*, NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexKeyExtractor::FillKeyStream(NxPersClassBuffer*, NxMetaTypeHandle*, NxMemberPath*,
                                       NxIndexDataStream*, NxParameterSet*, NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

namespace {

const char kBlank = ' ';
// The references a walk remembers before its list grows.
constexpr size_t kVisitedCapacity = 20;

// "genericIndexExtractor" of the section "debug": each fill and the walk
// are traced to the console.
std::atomic<int> traceFills{nxindexmp::kDebugSwitchUnread};

bool Tracing() { return nxindexmp::DebugSwitch(traceFills, "genericIndexExtractor"); }

// Every value of each occurrence of the name in the set.
std::vector<std::string> ValuesOf(const NxParameterSet* parameters, const char* name) {
  std::vector<std::string> values;
  if (parameters == nullptr) return values;
  unsigned int index = 0;
  const std::string* value = nullptr;
  while (parameters->Find(name, value, &index) >= 0 && value != nullptr) {
    values.push_back(*value);
    value = nullptr;
  }
  return values;
}

std::string NameOf(const NxMember* member) {
  const char* text = member != nullptr ? member->GetMemberName().StrGet() : nullptr;
  return text != nullptr ? text : "";
}

// Walks an object along a member path: at each depth only the path's
// member is entered (every member once the path is exhausted) unless its
// name is excluded; each referenced object is entered once. The selected
// basic values go into the stream as text, each followed by a blank item.
class GenericIndexExtractorWalker : public NxObjectWalker {
 public:
  GenericIndexExtractorWalker(NxTypeMgr* types, NxMemberPath* memberPath,
                              NxIndexDataStream* stream, smp_io* console)
      : NxObjectWalker(types), path_(memberPath), stream_(stream), console_(console) {
    visited_.reserve(kVisitedCapacity);
  }

  // Reads the filters of the persistent parameters: excluded and included
  // member names, and the included basic types (strings when none names a
  // known type).
  void SetFilters(const NxParameterSet* parameters) {
    for (const std::string& name : ValuesOf(parameters, "excludeMembers")) excluded_.insert(name);
    for (const std::string& name : ValuesOf(parameters, "includeMembers")) included_.insert(name);
    for (const std::string& name : ValuesOf(parameters, "includeType")) {
      char id = 0;
      if (typeMgr != nullptr && typeMgr->Name2NxTypeId(name.c_str(), id) == 0) {
        includedTypes_.push_back(static_cast<u8>(id));
      }
    }
    if (includedTypes_.empty()) includedTypes_.push_back(static_cast<u8>(NxSTRING_T));
  }

  int Walk(NxMetaClass* cls, NxObject* object) {
    (void)Seen(object);  // the start is walked once, also through a cycle
    return (*this)(cls, object);
  }

  int HandleMember(void* data, NxMember* member) override {
    if (member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    const bool onPath = path_ == nullptr || depth_ >= path_->GetNumElements() ||
                        path_->GetElement(depth_) == member;
    const std::string name = NameOf(member);
    if (!onPath || excluded_.count(name) != 0) return 0;
    if (console_ != nullptr) *console_ << "  member " << name.c_str() << " depth " << depth_ << endl;
    NxMember* outer = current_;
    current_ = member;
    ++depth_;
    const int rc = NxObjectWalker::HandleMember(data, member);
    --depth_;
    current_ = outer;
    return rc;
  }

  int HandleBaseType(void* data, char type, unsigned int) override {
    if (data == nullptr) return 0;
    const bool wanted =
        std::find(includedTypes_.begin(), includedTypes_.end(), static_cast<u8>(type)) !=
            includedTypes_.end() ||
        (current_ != nullptr && included_.count(NameOf(current_)) != 0);
    if (!wanted) return 0;
    int rc = 0;
    if (type == NxSTRING_T) {
      const auto* text = static_cast<const NxString*>(data);
      const u32 length = static_cast<u32>(text->Len()) * static_cast<u32>(text->NullLen());
      rc = Write(text->StrGet(), length);
    } else if (type == NxBLOB_T) {
      const auto* blob = static_cast<const NxBlob*>(data);
      const u8* bytes = blob->data != nullptr ? blob->data->bytes : nullptr;
      rc = Write(bytes, static_cast<u32>(blob->Length()));
    } else {
      if (typeMgr == nullptr) return 0;
      NxString printed;
      (void)typeMgr->PrintToNxString(type, printed, data, nullptr, 1);
      rc = Write(printed.StrGet(), static_cast<u32>(printed.Len()) * printed.NullLen());
    }
    return rc;
  }

  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override {
    if (ref == nullptr || cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    if (*ref == nullptr || Seen(*ref)) return 0;
    return NxObjectWalker::HandleNxObjectPtr(ref, cls);
  }

  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override {
    if (ref == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    return WalkReference(*ref, PersClassOf(desc->GetLinkedDesc()));
  }

  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override {
    if (set == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    // The elements are described as references or by their class.
    NxMetaType* element = desc->GetLinkedDesc();
    NxMetaOnDemand* refs = element != nullptr ? element->cast2NxMetaOnDemand() : nullptr;
    NxMetaPersClass* declared = PersClassOf(refs != nullptr ? refs->GetLinkedDesc() : element);
    for (int pos = 0;; ++pos) {
      NxOnDemand ref;
      const int got = set->Get(ref, pos, NxSTART);
      if (got < 0) return got == ERR_NX_RANGE ? 0 : got;
      const int rc = WalkReference(ref, declared);
      if (rc != 0) return rc;
    }
  }

 private:
  static NxMetaPersClass* PersClassOf(NxMetaType* type) {
    return type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  }

  // Loads the referenced object and walks it with its own class (the
  // declared one when it has none), once per object; a null reference is
  // skipped, a failed load ends the walk with its error.
  int WalkReference(NxOnDemand& ref, NxMetaPersClass* declared) {
    NxRef id;
    (void)ref.GetID(id);  // copies the reference
    if (id.IsNull() || Seen(id)) return 0;
    NxObject* object = nullptr;
    int rc = ref.Get(object);
    if (rc < 0) return rc;
    if (object == nullptr) return 0;
    NxMetaPersClass* cls = PersClassOf(object->GetMetaType());
    if (cls == nullptr) cls = declared;
    if (cls == nullptr) {
      rc = ERR_NX_CLASSDESC_NOT_LINKED;
    } else if (!Seen(object)) {
      rc = NxObjectWalker::HandleNxObjectPtr(&object, cls);
    }
    (void)ref.Unget(object);  // the walk's answer counts
    return rc;
  }

  // Whether the object was entered before; remembers it.
  bool Seen(NxObject* object) {
    if (object == nullptr) return true;
    if (std::find(objects_.begin(), objects_.end(), object) != objects_.end()) return true;
    objects_.push_back(object);
    NxRef id;
    (void)object->GetRef(id);
    if (!id.IsNull()) visited_.push_back(id);
    return false;
  }
  bool Seen(const NxRef& id) {
    if (std::find(visited_.begin(), visited_.end(), id) != visited_.end()) return true;
    visited_.push_back(id);
    return false;
  }

  int Write(const void* bytes, u32 length) {
    if (console_ != nullptr) {
      const std::string text(static_cast<const char*>(bytes), bytes != nullptr ? length : 0);
      *console_ << "  value [" << length << "] " << text.c_str() << endl;
    }
    int rc = stream_->Append(bytes, length);
    if (rc == 0) rc = stream_->Append(&kBlank, 1);
    return rc;
  }

  NxMemberPath* path_;
  NxIndexDataStream* stream_;
  smp_io* console_;
  unsigned int depth_ = 0;
  NxMember* current_ = nullptr;  // the member whose values are walked
  std::vector<NxRef> visited_;
  std::vector<const NxObject*> objects_;
  std::set<std::string> excluded_;
  std::set<std::string> included_;
  std::vector<u8> includedTypes_;
};

class GenericIndexKeyExtractor : public NxIndexKeyExtractor {
 public:
  GenericIndexKeyExtractor() : NxIndexKeyExtractor("generic") {}
  using NxIndexKeyExtractor::FillKeyStream;

  int FillKeyStream(NxObject* object, NxMetaTypeHandle* handle, NxMemberPath* path,
                    NxIndexDataStream* stream, NxParameterSet* parameters,
                    NxParameterSet* options) override {
    if (object == nullptr || handle == nullptr || stream == nullptr) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
    NxMetaType* type = handle->GetClassDesc();
    NxMetaClass* cls = type != nullptr ? type->cast2NxMetaClass() : nullptr;
    if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
    smp_io* console = Tracing() ? GetConsole() : nullptr;
    if (console != nullptr) Trace(*console, object, cls, path, parameters, options);
    GenericIndexExtractorWalker walker(DefaultTypeMgr(nullptr), path, stream, console);
    walker.SetFilters(parameters);
    const int rc = walker.Walk(cls, object);
    return rc < 0 ? rc : 0;
  }
  bool FillsFromBuffer() const override { return false; }
  bool FillsFromObject() const override { return true; }

 private:
  static void Trace(smp_io& console, NxObject* object, NxMetaClass* cls, NxMemberPath* path,
                    const NxParameterSet* parameters, const NxParameterSet* options) {
    const char* className = cls->GetTypeName().StrGet();
    std::string line = std::string("GenericIndexExtractor::FillKeyStream ") +
                       (className != nullptr ? className : "");
    for (unsigned int i = 0; path != nullptr && i < path->GetNumElements(); ++i) {
      line += "." + NameOf(path->GetElement(i));
    }
    const NxObjId& id = object->GetObjId();
    line += " Object " + std::to_string(id.H) + "-" + std::to_string(id.L) +
            " PersParams: " + std::to_string(parameters != nullptr ? parameters->GetNum() : 0) +
            " TransParams: " + std::to_string(options != nullptr ? options->GetNum() : 0);
    console << line.c_str() << endl;
  }
};

}  // namespace

NxIndexKeyExtractor* GenericIndexExtractor() {
  NxIndexKeyExtractor* x = new (std::nothrow) GenericIndexKeyExtractor();
  if (x == nullptr) NxCallMemoryHandler(sizeof(GenericIndexKeyExtractor));
  return x;
}
