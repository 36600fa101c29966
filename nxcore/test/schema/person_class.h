// An application class as generated schema code binds it: class 100 of
// the schema "app.dict" with the stored members age (o_4b) and name
// (NxString), its make, offsets and destroy functions.
#ifndef NX_NXCORE_TEST_SCHEMA_PERSON_CLASS_H_
#define NX_NXCORE_TEST_SCHEMA_PERSON_CLASS_H_

#include "inc/nxclassidentifier.h"
#include "inc/nxfactorytab.h"
#include "inc/nxobject.h"
#include "inc/nxstring.h"

namespace nxtest {

inline const NxString& PersonSchema() {
  static const NxString schema("app.dict");
  return schema;
}

class Person : public NxObject {
 public:
  Person() = default;
  Person(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }

  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, 100, &PersonSchema());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void*) {
    if (id == nullptr || *id != Identifier()) return 0xFFFFFFFF;
    if (index < 0 || index > 1) return 0xFFFFFFFF;
    return FieldOffset(index);
  }
  // The byte offset of stored member 0 (age) or 1 (name) in an instance.
  static u32 FieldOffset(int index) {
    static const Person sample;
    const char* start = reinterpret_cast<const char*>(&sample);
    const char* field = index == 0 ? reinterpret_cast<const char*>(&sample.age)
                                   : reinterpret_cast<const char*>(&sample.name);
    return static_cast<u32>(field - start);
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    ++made;
    return new Person(base, id, tuple);
  }
  static void Destroy(void* p) {
    ++destroyed;
    delete static_cast<Person*>(p);
  }

  i32 age = 0;
  NxString name;
  static inline int made = 0;
  static inline int destroyed = 0;
};

inline constexpr NxFactoryTab kFactoryEnd{nullptr, nullptr, nullptr, nullptr, nullptr,
                                          {0, 0, 0, 0, 0}, 0, 0, nullptr};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_PERSON_CLASS_H_
