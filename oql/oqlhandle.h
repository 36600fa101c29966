// NxOqlHandle: the holder of every value the analyser, the query creator
// and the result object pass around (a persistent object, a buffer, a
// basic value, a reference or a collection), with the database it belongs
// to and whether it frees what it holds. The kinds derive from it and add
// their operations after the destructor; every kind answers the same
// questions (is it a collection, how many elements, the element at a
// position, print yourself, make a projection set of yourself).
//
// Ownership follows `responsible`: a responsible handle frees what it holds
// and its association when it is destroyed. Copies (Clone) are never
// responsible. Element handles made by Get of an object collection hold a
// link on their object and give it back when destroyed.
//
// Not thread-safe: a handle belongs to one query object.
#ifndef NX_OQL_OQLHANDLE_H_
#define NX_OQL_OQLHANDLE_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxAllSet;
class NxBase;
class NxBasicContainer;
class NxExtractionSet;
class NxMetaClass;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaPersContainer;
class NxMetaSet;
class NxMetaType;
class NxObject;
class NxObjectForm;
class NxObjectSet;
class NxOnDemand;
class NxOnDemandSet;
class NxOqlAllSetHandle;
class NxOqlBaseTypeHandle;
class NxOqlBasicContainerHandle;
class NxOqlConsole;
class NxOqlNPObjectHandle;
class NxOqlObjectHandle;
class NxOqlObjectSetHandle;
class NxOqlOnDemandHandle;
class NxOqlOnDemandSetHandle;
class NxOqlSetHandle;
class NxQueryCreatorAssociation;
class NxSet;

class NX_EXPORT NxOqlHandle {
 public:
  NxOqlHandle(const NxOqlHandle&) = delete;
  NxOqlHandle& operator=(const NxOqlHandle&) = delete;
  // A responsible handle destroys its association.
  virtual ~NxOqlHandle();

  virtual NxOqlHandle* Clone() = 0;
  virtual int Print(NxOqlConsole* console) = 0;
  // A new projection set bound to the handle's database, handed out
  // through `set` (the caller's), and the result of filling it.
  // ERR_OQL_ILL_EXTR_SET_TYPE for kinds without one.
  virtual int CreateExtractSet(NxExtractionSet*& set, unsigned flags);
  // The element at `index`, counted from 0, handed back with Unget.
  virtual int Get(NxOqlHandle*& element, int index) = 0;
  virtual int Unget(NxOqlHandle* element) = 0;
  // The number of elements: 1 for a single value (error gets 0).
  virtual int GetNum(int* error);
  virtual void* GetVoidPtr();
  virtual NxObject* cast2NxObject();
  virtual NxOnDemand* cast2NxOnDemand();
  virtual NxObjectSet* cast2NxObjectSet();
  virtual NxAllSet* cast2NxAllSet();
  virtual NxSet* cast2NxSet();
  virtual NxOnDemandSet* cast2NxOnDemandSet();
  virtual NxBasicContainer* cast2NxBasicContainer();
  virtual NxOqlObjectHandle* cast2NxOqlObjectHandle();
  virtual NxOqlNPObjectHandle* cast2NxOqlNPObjectHandle();
  virtual NxOqlBaseTypeHandle* cast2NxOqlBaseTypeHandle();
  virtual NxOqlOnDemandHandle* cast2NxOqlOnDemandHandle();
  virtual NxOqlObjectSetHandle* cast2NxOqlObjectSetHandle();
  virtual NxOqlAllSetHandle* cast2NxOqlAllSetHandle();
  virtual NxOqlSetHandle* cast2NxOqlSetHandle();
  virtual NxOqlOnDemandSetHandle* cast2NxOqlOnDemandSetHandle();
  // Null for every kind: the container handle answers through
  // cast2NxOqlBasicContainerHandle.
  virtual NxOqlBasicContainerHandle* cast2NxBasicContainerHandle();
  virtual int isNxObject();
  virtual int isNxOnDemand();
  virtual int isNxObjectSet();
  virtual int isNxAllSet();
  virtual int isNxSet();
  virtual int isNxOnDemandSet();
  virtual int isNxBasicContainer();
  virtual int isBaseType();
  virtual int isCollection();
  virtual int isNonPersistentObject();
  // The description of what the handle holds; null for basic values and
  // extents.
  virtual NxMetaType* GetDesc() = 0;
  // The type manager id of a basic value; 100 for the other kinds.
  virtual int GetTypeId();
  virtual void DeleteThis(u16 flag);

  // Takes a link on a held persistent object.
  void Remember();
  // For a held persistent object: with more than one link the object is
  // forgotten, else this handle is destroyed. Other handles are unchanged.
  void Forget();
  // Destroys the association (removing the query creator's entry) and
  // clears it.
  void UnsetAssociation();

  u16 responsible = 0;  // the handle frees what it holds
  NxBase* base = nullptr;
  // The tie of a result set to the query creator's entry that made it;
  // owned, null while no query creator made one.
  NxQueryCreatorAssociation* association = nullptr;

  // The type id GetTypeId answers for kinds that are not basic values.
  static constexpr int kNoTypeId = 100;

 protected:
  NxOqlHandle() = default;
  NxOqlHandle(NxBase* db, u16 owns, NxQueryCreatorAssociation* tie)
      : responsible(owns), base(db), association(tie) {}
};

class NX_EXPORT NxOqlObjectHandle : public NxOqlHandle {
 public:
  // A responsible handle takes a link on the object.
  NxOqlObjectHandle(NxObject* obj, NxMetaPersClass* desc, NxBase* db, u16 owns);
  // The description is the object's class.
  NxOqlObjectHandle(NxObject* obj, NxBase* db, u16 owns);
  // A responsible handle forgets the object.
  ~NxOqlObjectHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  void* GetVoidPtr() override;
  NxObject* cast2NxObject() override { return object; }
  NxOqlObjectHandle* cast2NxOqlObjectHandle() override { return this; }
  int isNxObject() override { return 1; }
  NxMetaType* GetDesc() override;
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);

  NxObject* object = nullptr;
  NxMetaPersClass* description = nullptr;
};

class NX_EXPORT NxOqlNPObjectHandle : public NxOqlHandle {
 public:
  NxOqlNPObjectHandle(void* bytes, u32 length, NxMetaClass* desc, NxBase* db, u16 owns);
  // A responsible handle destroys the buffer (through its class when it
  // has one).
  ~NxOqlNPObjectHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  void* GetVoidPtr() override { return data; }
  NxOqlNPObjectHandle* cast2NxOqlNPObjectHandle() override { return this; }
  int isNonPersistentObject() override { return 1; }
  NxMetaType* GetDesc() override;
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);

  // A buffer for an instance of the class, made by its description (laid
  // out from the description alone for a non-persistent class without
  // compiled code; the raw zeroed bytes without a class); free with
  // FreeBuffer.
  static void* MakeBuffer(NxMetaClass* cls, NxBase* db, u32 length);
  static void FreeBuffer(NxMetaClass* cls, void* bytes);

  void* data = nullptr;
  NxMetaClass* description = nullptr;
  u32 size = 0;
};

class NX_EXPORT NxOqlBaseTypeHandle : public NxOqlHandle {
 public:
  // `valueName` null gives "no_name".
  NxOqlBaseTypeHandle(void* valueAddress, char id, NxBase* db, const char* valueName, u16 owns);
  // A responsible handle deletes the value through the type manager.
  ~NxOqlBaseTypeHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  void* GetVoidPtr() override { return value; }
  NxOqlBaseTypeHandle* cast2NxOqlBaseTypeHandle() override { return this; }
  int isBaseType() override { return 1; }
  NxMetaType* GetDesc() override { return nullptr; }
  int GetTypeId() override { return static_cast<u8>(typeId); }

  // The type manager's memory length of the type; 0 without a base.
  u32 GetSizeOfType() const;

  void* value = nullptr;
  char typeId = 0;
  NxString name;
};

class NX_EXPORT NxOqlOnDemandHandle : public NxOqlHandle {
 public:
  // A responsible handle pins the reference.
  NxOqlOnDemandHandle(NxOnDemand* ref, NxMetaOnDemand* desc, NxBase* db, u16 owns);
  // A responsible handle unpins the reference; a loaded object is given
  // back.
  ~NxOqlOnDemandHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  // The base address of the object the reference loads; null when none.
  // The handle keeps a link on that object until it is destroyed, so the
  // address stays valid while the handle lives.
  void* GetVoidPtr() override;
  NxOnDemand* cast2NxOnDemand() override { return reference; }
  NxOqlOnDemandHandle* cast2NxOqlOnDemandHandle() override { return this; }
  int isNxOnDemand() override { return 1; }
  NxMetaType* GetDesc() override;
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);

  NxOnDemand* reference = nullptr;
  NxMetaOnDemand* description = nullptr;

 private:
  NxObject* loaded_ = nullptr;  // the object GetVoidPtr answered, with a link of ours
};

class NX_EXPORT NxOqlObjectSetHandle : public NxOqlHandle {
 public:
  NxOqlObjectSetHandle(NxObjectSet* objects, NxMetaPersClassSet* desc, NxBase* db, u16 owns,
                       NxQueryCreatorAssociation* tie);
  // A responsible handle deletes the set.
  ~NxOqlObjectSetHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  int GetNum(int* error) override;
  int isCollection() override { return 1; }
  NxObjectSet* cast2NxObjectSet() override { return set; }
  NxOqlObjectSetHandle* cast2NxOqlObjectSetHandle() override { return this; }
  int isNxObjectSet() override { return 1; }
  NxMetaType* GetDesc() override;
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);

  NxObjectSet* set = nullptr;
  NxMetaPersClassSet* description = nullptr;
};

class NX_EXPORT NxOqlAllSetHandle : public NxOqlHandle {
 public:
  NxOqlAllSetHandle(NxAllSet* allSet, NxBase* db, u16 owns, NxQueryCreatorAssociation* tie);
  // A responsible handle deletes the extent object.
  ~NxOqlAllSetHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  int GetNum(int* error) override;
  int isCollection() override { return 1; }
  NxAllSet* cast2NxAllSet() override { return extent; }
  NxOqlAllSetHandle* cast2NxOqlAllSetHandle() override { return this; }
  int isNxAllSet() override { return 1; }
  NxMetaType* GetDesc() override { return nullptr; }
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);

  NxAllSet* extent = nullptr;

  // The class the extent's description id names in its database.
  NxMetaClass* ExtentClass();
};

class NX_EXPORT NxOqlOnDemandSetHandle : public NxOqlHandle {
 public:
  NxOqlOnDemandSetHandle(NxOnDemandSet* refs, NxMetaOnDemandSet* desc, NxBase* db, u16 owns,
                         NxQueryCreatorAssociation* tie);
  // A responsible handle deletes the set.
  ~NxOqlOnDemandSetHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  int GetNum(int* error) override;
  int isCollection() override { return 1; }
  NxOnDemandSet* cast2NxOnDemandSet() override { return set; }
  NxOqlOnDemandSetHandle* cast2NxOqlOnDemandSetHandle() override { return this; }
  int isNxOnDemandSet() override { return 1; }
  NxMetaType* GetDesc() override;
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);

  NxOnDemandSet* set = nullptr;
  NxMetaOnDemandSet* description = nullptr;
};

class NX_EXPORT NxOqlBasicContainerHandle : public NxOqlHandle {
 public:
  NxOqlBasicContainerHandle(NxBasicContainer* items, NxMetaPersContainer* desc, NxBase* db,
                            u16 owns, NxQueryCreatorAssociation* tie);
  // A responsible handle deletes the container, or destroys the object
  // holding it through the description.
  ~NxOqlBasicContainerHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  // The elements of a container are not handed out: ERR_NX_NOT_IMPL.
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  int GetNum(int* error) override;
  NxBasicContainer* cast2NxBasicContainer() override { return container; }
  int isNxBasicContainer() override { return 1; }
  int isCollection() override { return 1; }
  NxMetaType* GetDesc() override;
  virtual int Print(NxOqlConsole* console, NxObjectForm* form);
  virtual NxOqlBasicContainerHandle* cast2NxOqlBasicContainerHandle() { return this; }

  NxBasicContainer* container = nullptr;
  NxMetaPersContainer* description = nullptr;
  // The container object made from the description that holds
  // `container`; null when the container stands alone.
  void* instance = nullptr;
};

class NX_EXPORT NxOqlSetHandle : public NxOqlHandle {
 public:
  // `setName` null gives "no_name".
  NxOqlSetHandle(NxSet* values, NxMetaSet* desc, NxBase* db, const char* setName, u16 owns);
  // A responsible handle deletes the set.
  ~NxOqlSetHandle() override;

  NxOqlHandle* Clone() override;
  int Print(NxOqlConsole* console) override;
  int CreateExtractSet(NxExtractionSet*& set, unsigned flags) override;
  // A basic value (a base-type handle with the set's name) or a copy of a
  // class object (a non-persistent object handle); neither owns its value,
  // Unget frees it.
  int Get(NxOqlHandle*& element, int index) override;
  int Unget(NxOqlHandle* element) override;
  int GetNum(int* error) override;
  NxSet* cast2NxSet() override { return set; }
  NxOqlSetHandle* cast2NxOqlSetHandle() override { return this; }
  int isNxSet() override { return 1; }
  int isCollection() override { return 1; }
  NxMetaType* GetDesc() override;

  NxSet* set = nullptr;
  NxMetaSet* description = nullptr;
  NxString name;

 private:
  // The element class of a set of class objects; null for other sets.
  NxMetaClass* ElementClass();
  int PrintValues(NxOqlConsole* console, char typeId);
  int PrintObjects(NxOqlConsole* console, NxMetaClass* cls);
};

#endif  // NX_OQL_OQLHANDLE_H_
