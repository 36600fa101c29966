// The kernel benchmark's database of canonic objects: the example's
// descriptions (Item, its reference type, Link) in a dictionary of their
// own without any factory table (such a dictionary is generic: it allows
// generic access), so that every Item is made, stored and loaded from its
// description alone, as a program without the class's compiled code does.
#ifndef NX_BENCH_GENERIC_ITEMS_H_
#define NX_BENCH_GENERIC_ITEMS_H_

#include "bench/bench_dictionary.h"
#include "examples/local_database/classes.h"
#include "inc/nxbase.h"
#include "inc/nxclassbyname.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxstring.h"

namespace generic {

inline const NxString& SchemaName() {
  static const NxString name("bench_generic_dict");
  return name;
}
inline const char* const kDatabase = "bench_generic_db";

// Creates the dictionary with the example's descriptions, then its
// database, and opens it. 0 or the first failing call's
// code with its name in `failed`.
inline int CreateDatabase(NxRoot* root, NxClassDict*& dict, NxBase*& base, const char*& failed) {
  return bench::CreateDictionaryAndDatabase(root, SchemaName(), nullptr,
                                            &example::MakeDescriptions, kDatabase, dict, base,
                                            failed);
}

// The members of Item reached through its description.
class ItemMembers {
 public:
  // False when the base's dictionary does not describe Item.
  bool Find(NxBase* base) {
    NxMetaPersClass* cls = GetMetaPersClass(base, NxString("Item"));
    if (cls == nullptr) return false;
    number_ = NxMemberAccessor(cls, NxString("number"));
    text_ = NxMemberAccessor(cls, NxString("text"));
    return true;
  }
  // Gives a canonic item the values of Item::Fill(seed).
  int Fill(NxObject* object, u32 seed) const {
    int rc = On(number_, object).Set(static_cast<i32>(seed));
    if (rc >= 0) rc = On(text_, object).Set(NxString(example::Item::TextFor(seed).c_str()));
    return rc;
  }
  // True when the item holds the values of Fill(its number); the number in
  // `number`.
  bool Matches(NxObject* object, u32& number) const {
    i32 n = -1;
    NxString text;
    if (On(number_, object).Get(n) < 0 || On(text_, object).Get(text) < 0) return false;
    number = static_cast<u32>(n);
    return text.StrGet() != nullptr && example::Item::TextFor(number) == text.StrGet();
  }

 private:
  static NxMemberAccessor On(const NxMemberAccessor& member, NxObject* object) {
    NxMemberAccessor accessor(member);
    accessor.Of(object->GetBaseAddress());
    return accessor;
  }

  NxMemberAccessor number_;
  NxMemberAccessor text_;
};

}  // namespace generic

#endif  // NX_BENCH_GENERIC_ITEMS_H_
