// Factories of descriptions: small value objects that hold the parameters
// of one description (a class, a member, a base entry, a set or reference
// type, an index) and make it, assigned to a dictionary. The kernel adds
// the system classes of a new dictionary through them
// (MakeDefaultTypeDescs); generated schema code can describe application
// classes with them.
//
// Each factory owns copies of its strings and holds the factories it
// refers to by pointer, without owning them. Not thread-safe.
#ifndef NX_INC_NXMETATYPEFACTORY_H_
#define NX_INC_NXMETATYPEFACTORY_H_

#include <string>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjid.h"
#include "inc/nxset.h"

class NxClassDict;
class NxIdxDesc;
class NxIdxEntry;
class NxIndexDesc;
class NxInherit;
class NxMember;
class NxMetaClass;
class NxMetaOnDemand;
class NxMetaSet;

// Kinds of class-typed members and of set elements.
inline constexpr u32 NxFACTORY_ONDEMAND = 1;
inline constexpr u32 NxFACTORY_NONPERSCLASS = 2;
inline constexpr u32 NxFACTORY_PERSCLASS = 4;
inline constexpr u32 NxFACTORY_CONTAINER = 8;
// Bit of a class factory's kind flags: a non-persistent class.
inline constexpr u32 NxFACTORY_NONPERSISTENT = 0x2;

class NX_EXPORT NxMemberFactory {
 public:
  // A class-typed member of the kind (NxFACTORY_ONDEMAND ... CONTAINER).
  NxMemberFactory(u32 accspec, NxStorageClass storage, u32 modifier, u32 kind,
                  const char* typeName, NxAccessMethod method, const char* name, u32 items);
  // A basic member of the base type.
  NxMemberFactory(u32 accspec, NxStorageClass storage, u32 modifier, char typeId,
                  const char* name, u32 items);
  virtual ~NxMemberFactory();
  // The member, or null for a class-typed kind the factory does not know.
  virtual NxMember* NewMember(NxClassDict* dict);

 private:
  u32 accspec_;
  NxStorageClass storage_;
  u32 modifier_;
  u32 kind_;
  u8 typeId_;
  std::string typeName_;
  NxAccessMethod method_;
  std::string name_;
  u32 items_;
};

class NX_EXPORT NxInheritFactory {
 public:
  NxInheritFactory(u32 attr, const char* baseName);
  virtual ~NxInheritFactory();
  virtual NxInherit* NewInherit(NxClassDict* dict);

 private:
  u32 attr_;
  std::string baseName_;
};

class NX_EXPORT NxIndexMemberFactory {
 public:
  // A path of `count` member names (at least one), the last carrying the
  // significance.
  NxIndexMemberFactory(u16 count, const char* const* names, u16 significance);
  virtual ~NxIndexMemberFactory();
  virtual NxIdxEntry* NewIndexMember(NxClassDict* dict);

 private:
  std::vector<std::string> names_;
  u16 significance_;
};

class NX_EXPORT NxIndexFactory {
 public:
  NxIndexFactory(const char* indexName, const char* className, u32 count,
                 NxIndexMemberFactory** members);
  virtual ~NxIndexFactory();
  // A new index description of the class; every call shares the index
  // definition the first one made.
  virtual NxIndexDesc* NewIndex(NxClassDict* dict);
  NxIdxDesc* GetIdxDesc() const { return made_; }

 private:
  std::string indexName_;
  std::string className_;
  std::vector<NxIndexMemberFactory*> members_;
  NxIdxDesc* made_ = nullptr;  // shared by the index descriptions made
};

class NX_EXPORT NxMetaTypeFactory {
 public:
  NxMetaTypeFactory(const NxClassId& id, const char* typeName);
  virtual ~NxMetaTypeFactory();
  // The description with the factory's class id and type name, assigned
  // to the dictionary; null when the factory makes none.
  virtual NxMetaType* NewType(NxClassDict* dict) = 0;

  // Adds the default system type descriptions to a dictionary that has
  // none yet (nothing happens otherwise).
  static int MakeDefaultTypeDescs(NxClassDict* dict);

  const NxClassId& GetClassId() const { return classId_; }
  const std::string& GetTypeName() const { return typeName_; }

 protected:
  NxMetaType* Named(NxMetaType* desc) const;

  NxClassId classId_;
  std::string typeName_;
};

class NX_EXPORT NxClassFactory : public NxMetaTypeFactory {
 public:
  NxClassFactory(const NxClassId& id, u32 kindFlags, u32 classType, const char* typeName,
                 u32 classAttr, u32 numInherits, NxInheritFactory** inherits, u32 numMembers,
                 NxMemberFactory** members, u32 numIndexes, NxIndexFactory** indexes);
  ~NxClassFactory() override;
  NxMetaType* NewType(NxClassDict* dict) override;
  virtual NxMetaClass* NewClass(NxClassDict* dict);

 private:
  u32 kindFlags_;
  u32 classType_;
  u32 classAttr_;
  std::vector<NxInheritFactory*> inherits_;
  std::vector<NxMemberFactory*> members_;
  std::vector<NxIndexFactory*> indexes_;
};

class NX_EXPORT NxMetaSetFactory : public NxMetaTypeFactory {
 public:
  // A set of class elements or references (kind 1, 2 or 4).
  NxMetaSetFactory(const NxClassId& id, NxSetType type, NxAccessMethod method, u32 kind,
                   const char* elementName, const char* setName);
  // A set of basic values; the name is not kept.
  NxMetaSetFactory(const NxClassId& id, NxSetType type, char typeId, const char* name,
                   const char* setName);
  ~NxMetaSetFactory() override;
  NxMetaType* NewType(NxClassDict* dict) override;
  virtual NxMetaSet* NewMetaSet(NxClassDict* dict);

 private:
  NxSetType setType_;
  NxAccessMethod method_;
  u32 kind_;
  u8 typeId_;
  std::string elementName_;
};

class NX_EXPORT NxMetaOnDemandFactory : public NxMetaTypeFactory {
 public:
  NxMetaOnDemandFactory(const NxClassId& id, const char* className);
  ~NxMetaOnDemandFactory() override;
  NxMetaType* NewType(NxClassDict* dict) override;
  virtual NxMetaOnDemand* NewMetaOnDemand(NxClassDict* dict);

 private:
  std::string className_;
};

#endif  // NX_INC_NXMETATYPEFACTORY_H_
