// Visitors over descriptions, members and index entries, and the object
// walker. Code that acts on a description by its concrete kind derives from
// a functor and applies it; each description's CallHandler calls the
// handler of its own kind, whose default forwards to the next more general
// kind. The walker visits an object's data member by member along its class
// description. Handlers answer 0 to go on; anything else stops the visit
// and is passed back (ERR_NX_RANGE, the end of a set or member list, counts
// as 0).
//
// The walker's default handlers skip an object already on the current
// path, so a walk through a cyclic object graph ends.
//
// Not thread-safe: one functor or walker per walk.
#ifndef NX_INC_NXSCHEMAFUNCTOR_H_
#define NX_INC_NXSCHEMAFUNCTOR_H_

#include <vector>

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxIdxClassEntry;
class NxIdxCompoundEntry;
class NxIdxEntry;
class NxIdxFulltextEntry;
class NxIdxMemberEntry;
class NxIndexMP;
class NxMember;
class NxMemberParam;
class NxClassMember;
class NxContainerMember;
class NxNonPersClassMember;
class NxOnDemandMember;
class NxPersClassMember;
class NxPersContainerMember;
class NxTypeMember;
class NxMetaType;
class NxMetaClass;
class NxMetaPersClass;
class NxMetaNonPersClass;
class NxMetaPersContainer;
class NxMetaOnDemand;
class NxMetaContainer;
class NxMetaSet;
class NxMetaClassSet;
class NxMetaPersClassSet;
class NxMetaNonPersClassSet;
class NxMetaTypeSet;
class NxMetaOnDemandSet;
class NxMetaContainerSet;
class NxMetaBasicType;
class NxObject;
class NxObjectSet;
class NxOnDemand;
class NxOnDemandSet;
class NxSet;
class NxTypeMgr;

class NX_EXPORT NxMetaTypeFunctor {
 public:
  NxMetaTypeFunctor() = default;
  NxMetaTypeFunctor(const NxMetaTypeFunctor&) = delete;
  NxMetaTypeFunctor& operator=(const NxMetaTypeFunctor&) = delete;
  virtual ~NxMetaTypeFunctor();
  // The description's CallHandler with this functor.
  virtual int operator()(NxMetaType* type);
  virtual int HandleNxMetaType(NxMetaType* type);
  virtual int HandleNxMetaClass(NxMetaClass* type);
  virtual int HandleNxMetaPersClass(NxMetaPersClass* type);
  virtual int HandleNxMetaNonPersClass(NxMetaNonPersClass* type);
  virtual int HandleNxMetaPersContainer(NxMetaPersContainer* type);
  virtual int HandleNxMetaOnDemand(NxMetaOnDemand* type);
  virtual int HandleNxMetaContainer(NxMetaContainer* type);
  virtual int HandleNxMetaSet(NxMetaSet* type);
  virtual int HandleNxMetaClassSet(NxMetaClassSet* type);
  virtual int HandleNxMetaPersClassSet(NxMetaPersClassSet* type);
  virtual int HandleNxMetaNonPersClassSet(NxMetaNonPersClassSet* type);
  virtual int HandleNxMetaTypeSet(NxMetaTypeSet* type);
  virtual int HandleNxMetaOnDemandSet(NxMetaOnDemandSet* type);
  virtual int HandleNxMetaContainerSet(NxMetaContainerSet* type);
  virtual int HandleNxMetaBasicType(NxMetaBasicType* type);
};

class NX_EXPORT NxMemberFunctor {
 public:
  NxMemberFunctor() = default;
  NxMemberFunctor(const NxMemberFunctor&) = delete;
  NxMemberFunctor& operator=(const NxMemberFunctor&) = delete;
  virtual ~NxMemberFunctor();
  virtual int operator()(NxMember* member);
  virtual int HandleNxMember(NxMember* member);
  virtual int HandleNxClassMember(NxClassMember* member);
  virtual int HandleNxPersClassMember(NxPersClassMember* member);
  virtual int HandleNxNonPersClassMember(NxNonPersClassMember* member);
  virtual int HandleNxOnDemandMember(NxOnDemandMember* member);
  virtual int HandleNxTypeMember(NxTypeMember* member);
  virtual int HandleNxContainerMember(NxContainerMember* member);
  virtual int HandleNxPersContainerMember(NxPersContainerMember* member);

  // The member parameter being visited (set by CallHandlerForMembers).
  NxMemberParam* param = nullptr;
};

class NX_EXPORT NxIdxEntryFunctor {
 public:
  NxIdxEntryFunctor() = default;
  NxIdxEntryFunctor(const NxIdxEntryFunctor&) = delete;
  NxIdxEntryFunctor& operator=(const NxIdxEntryFunctor&) = delete;
  virtual ~NxIdxEntryFunctor();
  virtual int operator()(NxIdxEntry* entry);
  virtual int HandleNxIdxEntry(NxIdxEntry* entry);
  virtual int HandleNxIdxMemberEntry(NxIdxMemberEntry* entry);
  virtual int HandleNxIdxClassEntry(NxIdxClassEntry* entry);
  // Applies the functor to each component in order.
  virtual int HandleNxIdxCompoundEntry(NxIdxCompoundEntry* entry);
  virtual int HandleNxIdxFulltextEntry(NxIdxFulltextEntry* entry);

  // The index member path being visited (set by CallHandlerForIndices).
  NxIndexMP* path = nullptr;
};

class NX_EXPORT NxObjectWalker {
 public:
  explicit NxObjectWalker(NxTypeMgr* types = nullptr) : typeMgr(types) {}
  NxObjectWalker(const NxObjectWalker&) = delete;
  NxObjectWalker& operator=(const NxObjectWalker&) = delete;
  virtual ~NxObjectWalker();

  // Visits the member parameters first to end-1 at every class level.
  virtual void SetRange(unsigned short first, unsigned short end);
  // Walks raw class data.
  virtual int operator()(NxMetaClass* cls, void* data);
  // Walks a persistent object (ERR_NX_ILLEGAL_PARAMETER for a class that
  // is not persistent).
  virtual int operator()(NxMetaClass* cls, NxObject* object);
  virtual int HandleMember(void* data, NxMember* member);
  virtual int HandleArrayElement(void* data, NxMember* member, unsigned int index);
  virtual int HandleBaseType(void* data, char typeCode, unsigned int inSet);
  virtual int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls);
  virtual int HandleEmbeddedObject(void* data, NxMetaClass* cls);
  virtual int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc);
  virtual int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc);
  virtual int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc);
  virtual int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc);
  virtual int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc);
  virtual int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc);

  unsigned short GetFirst() const { return first; }
  unsigned short GetEnd() const { return end; }
  NxTypeMgr* GetTypeMgr() const { return typeMgr; }

 protected:
  // Whether the data is on the current path of the walk.
  bool OnPath(const void* data) const;

  NxTypeMgr* typeMgr;
  unsigned short first = 0;
  unsigned short end = 0xFFFF;
  // The instances the walk is inside of, outermost first.
  std::vector<const void*> path;
};

#endif  // NX_INC_NXSCHEMAFUNCTOR_H_
