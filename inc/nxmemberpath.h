// A member path: the resolved form of a dotted member name (an index key, a
// query operand), the chain of member descriptions from a root class to the
// addressed member, first element nearest to the root. The members are
// borrowed from their class descriptions, which outlive the path.
//
// Not thread-safe.
#ifndef NX_INC_NXMEMBERPATH_H_
#define NX_INC_NXMEMBERPATH_H_

#include <vector>

#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxMember;
class NxMetaClass;
class NxMetaType;

class NX_EXPORT NxMemberPath {
 public:
  NxMemberPath();
  NxMemberPath(const NxMemberPath& other);
  NxMemberPath& operator=(const NxMemberPath& other);
  virtual ~NxMemberPath();

  virtual unsigned int GetNumElements() const;
  // Null past the end.
  virtual NxMember* GetElement(unsigned int position) const;
  // ERR_NX_RANGE past the end.
  virtual int GetElementName(unsigned int position, NxString& name) const;
  // A basic member's type name ("unknown type" when the type manager has
  // none), else the member's link name; ERR_NX_RANGE past the end.
  virtual int GetElementTypeName(unsigned int position, NxString& name) const;
  // The element's linked description; null past the end or when none.
  virtual NxMetaType* GetElementType(unsigned int position) const;
  // True, with the base type id, when the element is a basic member.
  virtual bool ElementIsBasicType(unsigned int position, char& typeId) const;
  // True when cls is the path's root and `path` resolved from it gives an
  // equal path.
  virtual bool IsSameAs(const NxString& path, NxMetaClass* cls) const;

  // ERR_NX_ILLEGAL_PARAMETER for a null member.
  int AppendElement(NxMember* member);
  // Same root, same members position by position.
  bool operator==(const NxMemberPath& other) const;

  NxMetaClass* GetRootClass() const { return root_; }
  void SetRootClass(NxMetaClass* cls) { root_ = cls; }

 private:
  NxMetaClass* root_ = nullptr;
  std::vector<NxMember*> elements_;
};

#endif  // NX_INC_NXMEMBERPATH_H_
