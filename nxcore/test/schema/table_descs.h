// Descriptions that tests make for description tables. A table deletes the
// descriptions its handles hold loaded when it closes; the others (refused
// by the table, replaced in their handle, or deleted from the table of one
// of the given tables) are deleted here. Declare it after the tables, so
// that it is gone before they close.
#ifndef NX_NXCORE_TEST_SCHEMA_TABLE_DESCS_H_
#define NX_NXCORE_TEST_SCHEMA_TABLE_DESCS_H_

#include <initializer_list>
#include <vector>

#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/schema/meta_classes.h"

namespace nxtest {

class TableDescs {
 public:
  explicit TableDescs(std::initializer_list<const NxMetaClasses*> tables = {})
      : tables_(tables) {}
  TableDescs(const TableDescs&) = delete;
  TableDescs& operator=(const TableDescs&) = delete;
  ~TableDescs() {
    for (NxMetaType* d : made_) {
      const NxMetaTypeHandle* h = d->GetHandle();
      if (h == nullptr || h->GetLoaded() != d || Dropped(h)) delete d;
    }
  }

  // A description of the name and id, loaded and prepared as far as a
  // table can tell.
  template <class T = NxMetaPersClass>
  T* Make(const char* name, u16 number, u16 version = 0) {
    return Keep(Named(new T(), name, number, version));
  }
  template <class T>
  static T* Named(T* d, const char* name, u16 number, u16 version) {
    d->SetTypeName(NxString(name));
    d->SetDescId(NxClassId(number, version));
    d->SetState(NxREADYFORWORK);
    return d;
  }
  // Takes a description made otherwise.
  template <class T>
  T* Keep(T* d) {
    made_.push_back(d);
    return d;
  }

 private:
  bool Dropped(const NxMetaTypeHandle* h) const {
    for (const NxMetaClasses* table : tables_) {
      // The list's reads are not const.
      auto& dropped = const_cast<NxLList&>(table->GetDroppedHandles());
      for (u32 i = 0; i < dropped.GetCount(); ++i) {
        NxMetaTypeHandle* each = nullptr;
        if (dropped.Get(i, &each) == 0 && each == h) return true;
      }
    }
    return false;
  }

  std::vector<const NxMetaClasses*> tables_;
  std::vector<NxMetaType*> made_;
};

// A persistent-class description that counts its deletions, for tests of
// what a table unloads. Handed to a table, not to TableDescs.
class CountedClass : public NxMetaPersClass {
 public:
  CountedClass(const char* name, u16 number, u16 version, int* deleted) : deleted_(deleted) {
    TableDescs::Named(this, name, number, version);
  }
  ~CountedClass() override { ++*deleted_; }

 private:
  int* deleted_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_TABLE_DESCS_H_
