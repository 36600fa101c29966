// Class identifiers across schemas.
#include "inc/nxclassidentifier.h"

#include "inc/nxbase.h"
#include "inc/nxstring.h"

// Compares class ids from possibly different schemas, where the schema counts just for user class
// numbers and is read through a pointer borrowed from the dictionary, whose name must therefore
// outlive the identifier.
NxClassIdentifier::NxClassIdentifier(const NxClassId& id, const NxClassDict* dict)
    : id_(id), schema_(dict != nullptr ? dict->GetAssocName() : nullptr) {}

const NxString& NxClassIdentifier::GetSchemaName() const {
  return schema_ != nullptr ? *schema_ : NxString::EmptyString();
}

bool NxClassIdentifier::SameSchema(const NxClassIdentifier& other) const {
  // Identical pointers, two nulls included, settle it without comparing text.
  if (schema_ == other.schema_) return true;
  return GetSchemaName() == other.GetSchemaName();
}

bool NxClassIdentifier::operator==(const NxClassIdentifier& other) const {
  if (id_.classNumber != other.id_.classNumber || id_.version != other.id_.version) return false;
  return !NxClassDict::IsUserClassId(id_.classNumber) || SameSchema(other);
}

bool NxClassIdentifier::EqualWithoutVersion(const NxClassIdentifier& other) const {
  if (id_.classNumber != other.id_.classNumber) return false;
  return !NxClassDict::IsUserClassId(id_.classNumber) || SameSchema(other);
}

// Class 3 against class 5 gives -2; equal user class numbers from different schemas give 1.
int NxClassIdentifier::CompareWithoutVersion(const NxClassIdentifier& other) const {
  int diff = static_cast<int>(id_.classNumber) - static_cast<int>(other.id_.classNumber);
  if (diff != 0 || !NxClassDict::IsUserClassId(id_.classNumber)) return diff;
  return SameSchema(other) ? 0 : 1;
}
