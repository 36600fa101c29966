// An instance of a generic class for record tests: zeroed memory of the
// class's size with the members that need construction (strings, one
// on-demand reference) built in place.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_CLASS_INSTANCE_H_
#define NX_NXCORE_TEST_OBJLAYOUT_CLASS_INSTANCE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxondemand.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

namespace nxtest {

// Builds raw storage for one object of a class known only by its description and gives typed
// access to its members. The constructor places the strings and the optional reference at the
// offsets found in the class's member parameters, and the destructor ends those objects before it
// frees the storage. The class description is not owned and must outlive the accessors' use.
// Copying is disabled because two copies would destroy the same members twice.
class Instance {
 public:
  Instance(NxMetaClass* cls, std::vector<NxMember*> texts, NxMember* ref)
      : bytes_(new (std::align_val_t{16}) char[cls->GetMemSize()]()), cls_(cls) {
    std::memset(bytes_, 0, cls->GetMemSize());
    // The pointers are kept because the storage itself does not know which members were
    // constructed.
    for (NxMember* text : texts) texts_.push_back(new (At(text)) NxString());
    if (ref != nullptr) ref_ = new (At(ref)) NxOnDemand();
  }
  ~Instance() {
    if (ref_ != nullptr) ref_->~NxOnDemand();
    for (NxString* text : texts_) text->~NxString();
    ::operator delete[](bytes_, std::align_val_t{16});
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The string members of a class, for an instance without a reference.
  static std::vector<NxMember*> Strings(NxMetaClass* cls) {
    std::vector<NxMember*> texts;
    for (u32 k = 0; k < cls->GetNumMemberParams(); ++k) {
      NxMember* m = cls->GetMemberParamAt(k)->GetMember();
      // Members without a type form are skipped, as the type id can be read only from a type
      // member.
      NxTypeMember* typed = m != nullptr ? m->cast2NxTypeMember() : nullptr;
      if (typed != nullptr && typed->GetTypeId() == NxSTRING_T) texts.push_back(m);
    }
    return texts;
  }

  void* Data() { return bytes_; }
  template <class T>
  T& Field(NxMember* m) {
    // The cast is unchecked; the caller has to name the member's real type.
    return *static_cast<T*>(At(m));
  }
  template <class T>
  T& Field(const char* name) {
    for (u32 k = 0; k < cls_->GetNumMemberParams(); ++k) {
      NxMember* m = cls_->GetMemberParamAt(k)->GetMember();
      if (m->GetMemberName() == name) return Field<T>(m);
    }
    ADD_FAILURE() << "no member " << name;
    // A failed look-up is reported, but a reference must still refer to something, so the start of
    // the storage stands in.
    return *static_cast<T*>(static_cast<void*>(bytes_));
  }

 private:
  void* At(NxMember* m) {
    for (u32 k = 0; k < cls_->GetNumMemberParams(); ++k) {
      NxMemberParam* p = cls_->GetMemberParamAt(k);
      // Matched by pointer, not by name: a member of another class fails here even if its name is
      // the same.
      if (p->GetMember() == m) return bytes_ + p->GetMemOffset();
    }
    ADD_FAILURE() << "no parameter for " << m->GetMemberName().StrGet();
    return bytes_;
  }

  char* bytes_;
  NxMetaClass* cls_;
  std::vector<NxString*> texts_;
  NxOnDemand* ref_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_CLASS_INSTANCE_H_
