// A class named across schemas: a class id (number and version) and the
// name of the schema association it belongs to. User class numbers are
// unique only within a schema, so identifiers of user classes compare their
// schema names as well; other classes ignore them.
//
// A plain value; the schema name is not owned and must outlive the
// identifier (it is a dictionary's or an association's name).
#ifndef NX_INC_NXCLASSIDENTIFIER_H_
#define NX_INC_NXCLASSIDENTIFIER_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxClassDict;
class NxString;

class NX_EXPORT NxClassIdentifier {
 public:
  // Class number and version 0, no schema.
  NxClassIdentifier() : id_(0, 0) {}
  // The version comes first, then the class number.
  NxClassIdentifier(unsigned short version, unsigned short classNumber, const NxString* schema)
      : id_(classNumber, version), schema_(schema) {}
  // The schema is the dictionary's association name (none without one).
  NxClassIdentifier(const NxClassId& id, const NxClassDict* dict);
  NxClassIdentifier(const NxClassIdentifier&) = default;
  NxClassIdentifier& operator=(const NxClassIdentifier&) = default;

  const NxClassId& GetLocalClassId() const { return id_; }
  // The schema's name, or the empty string when there is none.
  const NxString& GetSchemaName() const;
  const NxString* GetSchema() const { return schema_; }

  bool operator==(const NxClassIdentifier& other) const;
  bool operator!=(const NxClassIdentifier& other) const { return !(*this == other); }
  // Class numbers equal and, for user classes, the same schema.
  bool EqualWithoutVersion(const NxClassIdentifier& other) const;
  // The difference of the class numbers when they differ or the class is
  // not a user class; else 0 for the same schema and non-zero otherwise.
  int CompareWithoutVersion(const NxClassIdentifier& other) const;

 private:
  // Same schema: the same name pointer or equal names.
  bool SameSchema(const NxClassIdentifier& other) const;

  NxClassId id_;
  const NxString* schema_ = nullptr;
};

#endif  // NX_INC_NXCLASSIDENTIFIER_H_
