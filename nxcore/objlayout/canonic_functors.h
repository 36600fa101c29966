// The walkers that construct and destroy canonic data in place, member by
// member along the class description: base values through the type
// manager, pointers cleared (and released), embedded classes descended
// into, references and sets made as their canonic classes.
//
// Not thread-safe: one walker per walk.
#ifndef NX_NXCORE_OBJLAYOUT_CANONIC_FUNCTORS_H_
#define NX_NXCORE_OBJLAYOUT_CANONIC_FUNCTORS_H_

#include "inc/nxschemafunctor.h"

class NxBase;
class NxBasicContainer;
class NxTransactionResource;

// The type manager canonic data is built with: the database's, else the
// process default; null before start-up.
NxTypeMgr* CanonicTypeMgr(NxBase* db);

// Installs the element operations of canonic value sets (done when the
// library is loaded).
void InstallCanonicSetHooks();

// Elements of canonic containers. An element takes its type's canonic
// size, but one of a persistent class without compiled code takes the
// canonic object's header (its members lie apart).
u32 ContainerElementSize(NxMetaType* element);
// Destroys an element in its node's memory (the node is not freed).
void DestroyContainerElement(NxTypeMgr* types, NxMetaType* element, void* value);
// Destroys every element of the container and empties it.
void DropElements(NxBasicContainer* container, NxMetaType* element, NxTypeMgr* types);
// Appends a copy of the source element to the container; on failure the
// new node goes again and the code is answered.
int CopyElementInto(NxBase* db, NxBasicContainer* container, NxMetaType* element,
                    const void* source);

class NxCanonicConstructor : public NxObjectWalker {
 public:
  // REQUIRES: db and resource (either may be null) outlive the walk.
  NxCanonicConstructor(NxBase* db, NxTransactionResource* resource, NxTypeMgr* types)
      : NxObjectWalker(types), db_(db), resource_(resource) {}

  int HandleMember(void* data, NxMember* member) override;
  int HandleBaseType(void* data, char typeCode, unsigned int count) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) override;

 private:
  NxBase* db_;
  NxTransactionResource* resource_;
};

class NxCanonicDestructor : public NxObjectWalker {
 public:
  explicit NxCanonicDestructor(NxTypeMgr* types) : NxObjectWalker(types) {}

  int HandleMember(void* data, NxMember* member) override;
  int HandleBaseType(void* data, char typeCode, unsigned int count) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) override;
  // Clears a value set and destroys it in place.
  virtual int HandleSet(NxSet* set, NxMetaSet* desc);
};

// The copy constructor (assign 0) and the assignment (assign 1): walks the
// source; the destination of a member is the member's address minus the
// source start plus the destination start.
class NxCanonicCopier : public NxObjectWalker {
 public:
  // REQUIRES: db outlives the walk.
  NxCanonicCopier(NxBase* db, NxTypeMgr* types, int assign)
      : NxObjectWalker(types), db_(db), assign_(assign) {}
  void SetStarts(const void* source, void* destination) {
    source_ = static_cast<const char*>(source);
    destination_ = static_cast<char*>(destination);
  }

  int HandleMember(void* data, NxMember* member) override;
  int HandleArrayElement(void* data, NxMember* member, unsigned int index) override;
  int HandleBaseType(void* data, char typeCode, unsigned int count) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) override;

 private:
  template <class T>
  T* Dest(const T* source) const {
    return reinterpret_cast<T*>(destination_ + (reinterpret_cast<const char*>(source) - source_));
  }
  // A pointer member's slot: the destination takes the source's object.
  int CopyPointer(void** slot);
  // The destination value set gets the source's elements, settings and
  // position.
  int FillValueSet(NxSet* source, NxSet* destination, char typeCode);
  int FillObjectSet(NxObjectSet* source, NxObjectSet* destination);

  NxBase* db_;
  int assign_;
  const char* source_ = nullptr;
  char* destination_ = nullptr;
};

class NxCanonicClearer : public NxObjectWalker {
 public:
  explicit NxCanonicClearer(NxTypeMgr* types) : NxObjectWalker(types) {}

  int HandleMember(void* data, NxMember* member) override;
  int HandleBaseType(void* data, char typeCode, unsigned int count) override;
  int HandleNxObjectPtr(NxObject** ref, NxMetaPersClass* cls) override;
  int HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand* desc) override;
  int HandleTypeSet(NxSet* set, NxMetaTypeSet* desc) override;
  int HandleNonPersClassSet(NxSet* set, NxMetaNonPersClassSet* desc) override;
  int HandlePersClassSet(NxObjectSet* set, NxMetaPersClassSet* desc) override;
  int HandleOnDemandSet(NxOnDemandSet* set, NxMetaOnDemandSet* desc) override;
  int HandlePersContainer(NxObject* container, NxMetaPersContainer* desc) override;
  virtual int HandleSet(NxSet* set, NxMetaSet* desc);
};

#endif  // NX_NXCORE_OBJLAYOUT_CANONIC_FUNCTORS_H_
