// Extraction sets: a projection collects the values of one path member,
// taken from every object of a query result, into a new set of the right
// kind (values, embedded or persistent objects, objects, references) and
// hands that set out as a value handle. The first value's handle chooses
// the kind (NxOqlHandle::CreateExtractSet).
//
// A set owns its target until Convert2Printable hands it to the new handle.
// Not thread-safe: an extraction set belongs to one query.
#ifndef NX_OQL_OQLEXTRACT_H_
#define NX_OQL_OQLEXTRACT_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "oql/oqldynreg.h"
#include "sys/nxplatform.h"

class NxBase;
class NxMetaClass;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClassSet;
class NxMetaType;
class NxMetaPersClass;
class NxMetaSet;
class NxObjectSet;
class NxOnDemandSet;
class NxOqlBaseTypeHandle;
class NxOqlHandle;
class NxSet;

class NX_EXPORT NxExtractionSet {
 public:
  explicit NxExtractionSet(NxBase* db);
  virtual ~NxExtractionSet();
  NxExtractionSet(const NxExtractionSet&) = delete;
  NxExtractionSet& operator=(const NxExtractionSet&) = delete;

  // Makes the target suited to the handle, once (later calls answer 0).
  virtual int Create(NxOqlHandle* handle) = 0;
  // Appends the handle's value or values; ERR_OQL_EXTR_SET_NOT_CREATED
  // before Create.
  virtual int Add(NxOqlHandle* handle) = 0;
  // A new owning handle over the target (null without one).
  virtual NxOqlHandle* Convert2Printable() = 0;

  NxBase* base = nullptr;
  i16 created = 0;
  NxDynamicReg registrar;
};

// A set of values or of class objects, with the name of its member.
class NX_EXPORT NxExtractSet : public NxExtractionSet {
 public:
  NxExtractSet(NxBase* db, const char* memberName);
  ~NxExtractSet() override;

  NxOqlHandle* Convert2Printable() override;

  NxSet* target = nullptr;           // owned until converted
  NxMetaSet* targetDesc = nullptr;   // the target's description
  NxString name;

 protected:
  // Makes the target with the set description: ERR_NX_CANNOT_CREATE_OBJECT
  // when it makes none.
  int MakeTarget(NxMetaSet* desc);
};

class NX_EXPORT NxExtractTypeSet : public NxExtractSet {
 public:
  NxExtractTypeSet(NxBase* db, const char* memberName) : NxExtractSet(db, memberName) {}

  int Create(NxOqlHandle* handle) override;
  int Add(NxOqlHandle* handle) override;
  virtual int CreateFromTypeId(char typeId, const NxString& memberName);
  virtual int AddObj(NxOqlHandle* handle);

 private:
  char typeId_ = 0;
};

class NX_EXPORT NxExtractClassSet : public NxExtractSet {
 public:
  NxExtractClassSet(NxBase* db, const char* memberName) : NxExtractSet(db, memberName) {}

  int Create(NxOqlHandle* handle) override;
  virtual int CreateFromDesc(NxMetaClass* cls) = 0;
  virtual int RegisterSetDesc(NxMetaSet*& setDesc, const NxString& className) = 0;
};

class NX_EXPORT NxExtractNonPersSet : public NxExtractClassSet {
 public:
  NxExtractNonPersSet(NxBase* db, const char* memberName) : NxExtractClassSet(db, memberName) {}

  int Add(NxOqlHandle* handle) override;
  int CreateFromDesc(NxMetaClass* cls) override;
  int RegisterSetDesc(NxMetaSet*& setDesc, const NxString& className) override;
};

class NX_EXPORT NxExtractPersSet : public NxExtractClassSet {
 public:
  NxExtractPersSet(NxBase* db, const char* memberName) : NxExtractClassSet(db, memberName) {}

  // Embedded persistent objects are not collected: ERR_NX_NOT_IMPL.
  int Add(NxOqlHandle* handle) override;
  int CreateFromDesc(NxMetaClass* cls) override;
  int RegisterSetDesc(NxMetaSet*& setDesc, const NxString& className) override;
};

class NX_EXPORT NxExtractObjectSet : public NxExtractionSet {
 public:
  explicit NxExtractObjectSet(NxBase* db) : NxExtractionSet(db) {}
  ~NxExtractObjectSet() override;

  int Create(NxOqlHandle* handle) override;
  int Add(NxOqlHandle* handle) override;
  NxOqlHandle* Convert2Printable() override;
  virtual int CreateFromDesc(NxMetaClass* cls);

  NxObjectSet* target = nullptr;  // owned until converted
  NxMetaPersClassSet* targetDesc = nullptr;
};

class NX_EXPORT NxExtractOnDemandSet : public NxExtractionSet {
 public:
  explicit NxExtractOnDemandSet(NxBase* db) : NxExtractionSet(db) {}
  ~NxExtractOnDemandSet() override;

  int Create(NxOqlHandle* handle) override;
  int Add(NxOqlHandle* handle) override;
  NxOqlHandle* Convert2Printable() override;
  // A persistent class, or a reference description (its class is taken).
  virtual int CreateFromDesc(NxMetaType* desc);

  NxOnDemandSet* target = nullptr;  // owned until converted
  NxMetaOnDemandSet* targetDesc = nullptr;
};

#endif  // NX_OQL_OQLEXTRACT_H_
