// The OQL type system: the type objects that every node of an OQL syntax
// tree carries (NxOqlType and its kinds), the built-in basic types that all
// OQL processors of a process share (NxOqlStaticTypes), the per-query
// registry that owns the types made while one query is parsed and checked
// (NxOqlTypeSys with NxOqlTypeList), the mapping between OQL basic types and
// the type manager's ids, and the process-wide formats of dates, times and
// identities (NxOqlFormat).
//
// Two type objects are the same type exactly when their typeIds are equal.
// The built-in types always have the ids 1 to 47.
//
// The registry, the creation and release of the built-in types and
// AddBaseType run inside critical section 19 (the OQL section). Type
// objects are used by one query at a time.
#ifndef NX_OQL_NXOQLTYP_H_
#define NX_OQL_NXOQLTYP_H_

#include <atomic>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "oql/oqlvlist.h"
#include "sys/nxplatform.h"

class NxClassId;
class NxMember;
class NxMetaClass;
class NxMetaContainer;
class NxOqlArray;
class NxOqlBag;
class NxOqlBasic;
class NxOqlClass;
class NxOqlCollection;
class NxOqlConsole;
class NxOqlList;
class NxOqlMember;
class NxOqlSet;
class NxOqlStaticTypes;
class NxOqlStruct;
class NxOqlTree;
class NxOqlTuple;
class NxOqlTypeSys;
class NxSymTab;

// The typeIds of the built-in types, in the order they are made.
enum NxOqlBasicTypeId : i32 {
  OQL_T_INT = 1,
  OQL_T_FLOAT,
  OQL_T_STRING,
  OQL_T_CHAR,
  OQL_T_VOID,
  OQL_T_UNKNOWN,
  OQL_T_TYPEERROR,
  OQL_T_DOUBLE,
  OQL_T_BYTE,
  OQL_T_SHORT,
  OQL_T_WORD,       // "word", type manager id 5
  OQL_T_UNSIGNED,
  OQL_T_DWORD,      // also "word", type manager id 6
  OQL_T_LONG,
  OQL_T_8B,
  OQL_T_U8B,
  OQL_T_NXDATE,
  OQL_T_NXTIME,
  OQL_T_NXBLOB,
  OQL_T_NXDATETIME,
  OQL_T_BLOCKID,
  OQL_T_NXOBJID,
  OQL_T_NXCLASSID,
  OQL_T_NXREF,
  OQL_T_NXISTRING,
  OQL_T_NXCASEISTRING,
  OQL_T_D_DATE,
  OQL_T_D_TIME,
  OQL_T_D_TIMESTAMP,
  OQL_T_D_INTERVAL,
  OQL_T_NXINT64,
  OQL_T_NXBOOLEAN,
  OQL_T_NULL_CHAR,
  OQL_T_NULL_UCHAR,
  OQL_T_NULL_SHORT,
  OQL_T_NULL_USHORT,
  OQL_T_NULL_INT,
  OQL_T_NULL_UNSIGNED,
  OQL_T_NULL_LONG,
  OQL_T_NULL_ULONG,
  OQL_T_NULL_FLOAT,
  OQL_T_NULL_DOUBLE,
  OQL_T_NULL_NXINT64,
  OQL_T_NULL_8B,
  OQL_T_NULL_U8B,
  OQL_T_NXDATETIMEN,
  OQL_T_NXTIMESPAN,
};
inline constexpr int kOqlBasicTypeCount = 47;

// One process-wide format: a default text and a user text that replaces it
// while set.
class NX_EXPORT NxOqlFormat {
 public:
  explicit NxOqlFormat(const char* defaultFormat);
  NxOqlFormat(const NxOqlFormat&) = delete;
  NxOqlFormat& operator=(const NxOqlFormat&) = delete;
  ~NxOqlFormat();

  // The user text when set, else the default.
  const char* Get() const;
  // 0 and the text becomes the user text; 1 (wrong number of fields), 2 (a
  // character that is not allowed) or 3 (a format without fields) leave the
  // format as it was.
  int Set(const NxString& text, int typeId);
  void Reset();
  int CheckFormat(const NxString& text, int typeId);
  // 0 for an empty text; else the number of "%", and 1 for a text without.
  static int CountParams(const NxString& text);

  i32 paramCount;
  NxString defaultText;
  NxString* userText = nullptr;  // owned; null while none is set
};

class NX_EXPORT NxOqlType : public VListObj {
 public:
  static constexpr int OqlTypeClassId = 0;

  // Takes the next typeId.
  NxOqlType(const NxString& typeName, const NxString& kind);
  ~NxOqlType() override;

  virtual int GetTypeClassId() const { return OqlTypeClassId; }
  // Links a non-null type into the base types: directive 0 first, 1 last.
  virtual void AddBaseType(NxOqlType* type, VListDirective directive);
  virtual void AddType(NxOqlType* type);
  // The built-in typeerror here.
  virtual NxOqlType* FindMemberType(const NxString& memberName);
  virtual int GetMemberData(const NxString& memberName, NxClassId& queriedClass,
                            NxClassId& declaringClass, int& memberIndex);
  virtual int GetAbsoluteMemberId(const NxString& memberName, int& id);
  virtual int GetNumberOfSuperClasses() const { return 0; }
  virtual NxOqlClass* GetSuperClass(int i) const;
  virtual int GetNumberOfDerivedClasses() const { return 0; }
  virtual NxOqlClass* GetDerivedClass(int i) const;
  virtual int isBasic() const { return 0; }
  virtual int isString() const { return 0; }
  virtual int isBoolean() const { return 0; }
  virtual int isInteger() const { return 0; }
  virtual int isFloatingPoint() const { return 0; }
  virtual int isArithmetic() const { return 0; }
  virtual int isNixoTyp() const;
  virtual int isDateOrTime() const;
  virtual int isIdentity() const;
  virtual int isVoid() const { return typeId == OQL_T_VOID; }
  virtual int isScalar() const { return 0; }
  virtual int isCollection() const { return 0; }
  virtual int isSet() const { return 0; }
  virtual int isBag() const { return 0; }
  virtual int isList() const { return 0; }
  virtual int isArray() const { return 0; }
  virtual int isTuple() const { return 0; }
  virtual int isStruct() const { return 0; }
  virtual int isClass() const { return 0; }
  virtual int isMember() const { return 0; }
  // Whether the two types match where a type is required; a pair of
  // structs already under comparison counts as equivalent, so two classes
  // whose members refer to each other end the comparison.
  virtual int isEquivalent(const NxOqlType* other) const;
  virtual int isSuperClassOf(const NxOqlType* other) const;
  virtual int isSubClassOf(const NxOqlType* other) const;
  virtual int isReadyToUse() const { return 1; }
  virtual NxOqlBasic* cast2NxOqlBasic() { return nullptr; }
  virtual const NxOqlBasic* cast2NxOqlBasic() const { return nullptr; }
  virtual NxOqlCollection* cast2NxOqlCollection() { return nullptr; }
  virtual const NxOqlCollection* cast2NxOqlCollection() const { return nullptr; }
  virtual NxOqlSet* cast2NxOqlSet() { return nullptr; }
  virtual const NxOqlSet* cast2NxOqlSet() const { return nullptr; }
  virtual NxOqlBag* cast2NxOqlBag() { return nullptr; }
  virtual const NxOqlBag* cast2NxOqlBag() const { return nullptr; }
  virtual NxOqlList* cast2NxOqlList() { return nullptr; }
  virtual const NxOqlList* cast2NxOqlList() const { return nullptr; }
  virtual NxOqlArray* cast2NxOqlArray() { return nullptr; }
  virtual const NxOqlArray* cast2NxOqlArray() const { return nullptr; }
  virtual NxOqlTuple* cast2NxOqlTuple() { return nullptr; }
  virtual const NxOqlTuple* cast2NxOqlTuple() const { return nullptr; }
  virtual NxOqlStruct* cast2NxOqlStruct() { return nullptr; }
  virtual const NxOqlStruct* cast2NxOqlStruct() const { return nullptr; }
  virtual NxOqlClass* cast2NxOqlClass() { return nullptr; }
  virtual const NxOqlClass* cast2NxOqlClass() const { return nullptr; }
  virtual NxOqlMember* cast2NxOqlMember() { return nullptr; }
  virtual const NxOqlMember* cast2NxOqlMember() const { return nullptr; }
  // name, " with id ", typeId and a line break.
  virtual void PrintOn(NxOqlConsole& console) const;

  // The i-th base type, or null.
  NxOqlType* GetBaseType(int i) const;
  int GetBaseTypeCount() const { return static_cast<int>(baseTypes.size()); }
  // The element class of a collection of a class, else this type.
  NxOqlType* GetPossBaseClassType();

  // Whether the two operands of a comparison of kind operatorKind match,
  // one of them possibly void (nil). The NIL errors go to the tree's error
  // list.
  static int isEquivalentOrVoid(const NxOqlType* a, const NxOqlType* b, NxOqlTree* tree,
                                int operatorKind);

  // The process-wide formats (the user text when set, else the default).
  static const char* GetDateFormatString();
  static const char* GetTimeFormatString();
  static const char* GetIntervalFormatString();
  static const char* GetOidFormatString();
  static const char* GetRefFormatString();
  static const char* GetDateTimeFormatString(int ctr);
  static const char* GetDateTimeNFormatString(int ctr);
  static const char* GetTimeSpanFormatString(int ctr);
  static int SetDateFormatString(const NxString& text);
  static int SetTimeFormatString(const NxString& text);
  static int SetIntervalFormatString(const NxString& text);
  static int SetOidFormatString(const NxString& text);
  static int SetRefFormatString(const NxString& text);
  static int SetDateTimeFormatString(const NxString& text, int ctr);
  static int SetDateTimeNFormatString(const NxString& text, int ctr);
  static int SetTimeSpanFormatString(const NxString& text, int ctr);
  static void ResetDateFormatString();
  static void ResetTimeFormatString();
  static void ResetIntervalFormatString();
  static void ResetOidFormatString();
  static void ResetRefFormatString();
  static void ResetDateTimeFormatString(int ctr);
  static void ResetDateTimeNFormatString(int ctr);
  static void ResetTimeSpanFormatString(int ctr);
  // The effective format of a type manager id, or null for an id without.
  static const char* GetFormat(int typeManagerId, int ctr);
  // Replaces an alias by the type manager's name (0); 1 leaves the name.
  static int GetMappedName(NxString& name);

  static NxOqlFormat dateFormat;
  static NxOqlFormat timeFormat;
  static NxOqlFormat dateTimeFormat;
  static NxOqlFormat intervalFormat;
  static NxOqlFormat dateTimeNFormat;
  static NxOqlFormat timeSpanFormat;
  static NxOqlFormat oidFormat;
  static NxOqlFormat refFormat;
  static NxOqlFormat dateTimeFormatCtr;
  static NxOqlFormat dateTimeNFormatCtr;
  static NxOqlFormat timeSpanFormatCtr;

  // The next typeId; set to 1 when the built-in types are made.
  static std::atomic<i32> actTypeId;

  i32 typeId;
  NxString name;      // the full name shown to users
  NxString kindName;  // the kind word given to the constructor
  // The element type of a collection, the member type of a tuple, the
  // member tuples of a struct. Not owned. A plain array of pointers, so one
  // type may be the element of any number of other types.
  std::vector<NxOqlType*> baseTypes;
};

// One built-in basic type.
class NX_EXPORT NxOqlBasic : public NxOqlType {
 public:
  static constexpr int OqlTypeClassId = 1;

  explicit NxOqlBasic(const NxString& typeName) : NxOqlType(typeName, NxString()) {}
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isBasic() const override { return 1; }
  int isString() const override;
  int isBoolean() const override;
  int isInteger() const override;
  int isFloatingPoint() const override;
  int isArithmetic() const override { return isInteger() || isFloatingPoint(); }
  int isScalar() const override;
  NxOqlBasic* cast2NxOqlBasic() override { return this; }
  const NxOqlBasic* cast2NxOqlBasic() const override { return this; }
  void PrintOn(NxOqlConsole& console) const override;
};

// One named member: a member name and one member type. Named
// "member : type" (the class name for a class).
class NX_EXPORT NxOqlTuple : public NxOqlType {
 public:
  static constexpr int OqlTypeClassId = 2;

  // REQUIRES: type is not null (the type system puts typeerror in).
  NxOqlTuple(const NxString& member, NxOqlType* type);
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isTuple() const override { return 1; }
  NxOqlTuple* cast2NxOqlTuple() override { return this; }
  const NxOqlTuple* cast2NxOqlTuple() const override { return this; }
  void PrintOn(NxOqlConsole& console) const override;

  NxString memberName;
};

// An ordered list of member tuples, each made for this struct. Named
// "struct(a : long, b : string)"; the name follows every AddBaseType.
class NX_EXPORT NxOqlStruct : public NxOqlType {
 public:
  static constexpr int OqlTypeClassId = 3;

  NxOqlStruct();
  int GetTypeClassId() const override { return OqlTypeClassId; }
  // A null tuple stands as typeerror; the name takes the member in.
  void AddBaseType(NxOqlType* tuple, VListDirective directive) override;
  // Moves the member tuples of another struct, in order, to the end.
  void AddType(NxOqlType* type) override;
  // The member type of that name, typeerror when there is none.
  NxOqlType* FindMemberType(const NxString& memberName) override;
  int isStruct() const override { return 1; }
  NxOqlStruct* cast2NxOqlStruct() override { return this; }
  const NxOqlStruct* cast2NxOqlStruct() const override { return this; }
  void PrintOn(NxOqlConsole& console) const override;

  // The first member tuple of that name, or null.
  NxOqlTuple* FindMember(const NxString& memberName) const;
  // Every member of other has a member here of that name and an
  // equivalent type (this struct may have more); an empty other always.
  int isCompatibleTo(const NxOqlType* other) const;

 protected:
  // A struct under another kind word (a class).
  NxOqlStruct(const NxString& typeName, const NxString& kind) : NxOqlType(typeName, kind) {}
};

// A collection of one element type. The generic collection (of no given
// kind) matches every kind of collection on the left of isEquivalent.
class NX_EXPORT NxOqlCollection : public NxOqlType {
 public:
  static constexpr int OqlTypeClassId = 6;

  // Named word<element>. REQUIRES: element is not null.
  NxOqlCollection(const NxString& word, NxOqlType* element);
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isCollection() const override { return 1; }
  NxOqlCollection* cast2NxOqlCollection() override { return this; }
  const NxOqlCollection* cast2NxOqlCollection() const override { return this; }
  void PrintOn(NxOqlConsole& console) const override;
};

class NX_EXPORT NxOqlSet : public NxOqlCollection {
 public:
  static constexpr int OqlTypeClassId = 7;
  explicit NxOqlSet(NxOqlType* element) : NxOqlCollection(NxString("set"), element) {}
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isSet() const override { return 1; }
  NxOqlSet* cast2NxOqlSet() override { return this; }
  const NxOqlSet* cast2NxOqlSet() const override { return this; }
};

class NX_EXPORT NxOqlList : public NxOqlCollection {
 public:
  static constexpr int OqlTypeClassId = 8;
  explicit NxOqlList(NxOqlType* element) : NxOqlCollection(NxString("list"), element) {}
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isList() const override { return 1; }
  NxOqlList* cast2NxOqlList() override { return this; }
  const NxOqlList* cast2NxOqlList() const override { return this; }
};

class NX_EXPORT NxOqlBag : public NxOqlCollection {
 public:
  static constexpr int OqlTypeClassId = 9;
  explicit NxOqlBag(NxOqlType* element) : NxOqlCollection(NxString("bag"), element) {}
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isBag() const override { return 1; }
  NxOqlBag* cast2NxOqlBag() override { return this; }
  const NxOqlBag* cast2NxOqlBag() const override { return this; }
};

class NX_EXPORT NxOqlArray : public NxOqlCollection {
 public:
  static constexpr int OqlTypeClassId = 10;
  explicit NxOqlArray(NxOqlType* element) : NxOqlCollection(NxString("array"), element) {}
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isArray() const override { return 1; }
  NxOqlArray* cast2NxOqlArray() override { return this; }
  const NxOqlArray* cast2NxOqlArray() const override { return this; }
};

// A class of the dictionary: a struct whose members are NxOqlMember tuples
// typed from the class description. Made empty by the type system and
// filled once by Create; each description gives one class per query,
// found again by name through the query's symbol table.
class NX_EXPORT NxOqlClass : public NxOqlStruct {
 public:
  static constexpr int OqlTypeClassId = 4;

  // symbolTable: the query's; not owned, may be null.
  explicit NxOqlClass(NxSymTab* table);
  int GetTypeClassId() const override { return OqlTypeClassId; }
  // The member type here or in the superclasses; null when none has it.
  NxOqlType* FindMemberType(const NxString& memberName) override;
  int GetMemberData(const NxString& memberName, NxClassId& queriedClass,
                    NxClassId& declaringClass, int& memberIndex) override;
  // Adds the member's position counted across the first-superclass chain:
  // 0 found, 1 not found, -1 a member tuple that is no class member.
  int GetAbsoluteMemberId(const NxString& memberName, int& id) override;
  int GetNumberOfSuperClasses() const override;
  NxOqlClass* GetSuperClass(int i) const override;
  int GetNumberOfDerivedClasses() const override;
  NxOqlClass* GetDerivedClass(int i) const override;
  int isClass() const override { return 1; }
  int isSuperClassOf(const NxOqlType* other) const override;
  int isSubClassOf(const NxOqlType* other) const override;
  int isReadyToUse() const override { return readyToUse; }
  NxOqlClass* cast2NxOqlClass() override { return this; }
  const NxOqlClass* cast2NxOqlClass() const override { return this; }
  void PrintOn(NxOqlConsole& console) const override;
  // Fills the class from the description; 0.
  virtual int Create(NxMetaClass* desc);
  virtual NxMetaClass* GetClassDesc() const { return classDesc; }
  // The class id of the description's handle, or the invalid class id.
  virtual const NxClassId* GetClassId() const;

  void BuildOqlTypeFromOd();
  // The OQL class of a description within this class's query, made once.
  NxOqlClass* GetOqlClass(NxMetaClass* desc) const;
  // The element type of a container description, or null.
  NxOqlType* GetOqlClass(NxMetaContainer* desc) const;
  void AddMember(NxOqlType* type, NxMember* memberDesc, int index);
  void AddSetMember(NxOqlType* type, NxMember* memberDesc, int index);
  // 0 and where the member is declared, or -1.
  int GetMemberInfo(const NxString& memberName, NxClassId& declaringClass, int& memberIndex);
  // 0 when a class member has a type equivalent to typeerror, else 1.
  int TypeOk() const;

  u16 readyToUse = 0;
  NxMetaClass* classDesc = nullptr;  // not owned
  NxSymTab* symbolTable;             // not owned

 private:
  NxOqlTypeSys* TypeSystem() const;
  NxOqlType* MemberType(NxMember* member, bool& isContainer) const;
};

// A member of a dictionary class: its name, type, position in its own
// class description and the description.
class NX_EXPORT NxOqlMember : public NxOqlTuple {
 public:
  static constexpr int OqlTypeClassId = 5;

  NxOqlMember(NxOqlType* type, NxMember* desc, int index);
  int GetTypeClassId() const override { return OqlTypeClassId; }
  int isMember() const override { return 1; }
  NxOqlMember* cast2NxOqlMember() override { return this; }
  const NxOqlMember* cast2NxOqlMember() const override { return this; }
  void PrintOn(NxOqlConsole& console) const override;
  virtual int GetMemberIndex() const { return memberIndex; }
  virtual NxMember* GetMemberDesc() const { return memberDesc; }
  // 0 when its type is equivalent to typeerror, else 1.
  int TypeOk() const;

  i32 memberIndex;
  NxMember* memberDesc;  // not owned
};

// The built-in types, shared by every OQL processor of the process while
// at least one type system exists.
class NX_EXPORT NxOqlStaticTypes {
 public:
  NxOqlStaticTypes(const NxOqlStaticTypes&) = delete;
  NxOqlStaticTypes& operator=(const NxOqlStaticTypes&) = delete;

  // One more link to the built-in types, made when none exist.
  static NxOqlStaticTypes* MakeNxOqlStaticTypes();
  // One link less; the last one destroys the types.
  static void Forget();

  // 0 and the type manager id of a built-in type; 100 and -1 for any other
  // type (void, unknown, typeerror, constructed types).
  static int ConvertOql2NxType(const NxOqlType* type, char& typeManagerId);
  // 0 and the built-in type of a type manager id (0 to 38, 40 to 45); -1
  // and typeerror for 46 and 100; 0 and the output untouched otherwise.
  static int ConvertNxType2Oql(int typeManagerId, NxOqlType*& type);

  // The built-in type with this typeId (1 to 47), else null.
  NxOqlBasic* Get(int id) const {
    return id >= 1 && id <= kOqlBasicTypeCount ? types[id - 1] : nullptr;
  }

  // "set", "list", "array", "bag", "collection", "tuple", "struct".
  NxString setWord, listWord, arrayWord, bagWord, collectionWord, tupleWord, structWord;
  NxOqlBasic* types[kOqlBasicTypeCount] = {};

  static i32 linkCount;  // guarded by section 19

 private:
  NxOqlStaticTypes();
  ~NxOqlStaticTypes();
};

struct NX_EXPORT NxOqlTypeListElem {
  NxOqlType* type;
  NxOqlTypeListElem* previous;
  NxOqlTypeListElem* next;
};

// The registry of one query: owns the types registered in it.
class NX_EXPORT NxOqlTypeList {
 public:
  NxOqlTypeList() = default;
  NxOqlTypeList(const NxOqlTypeList&) = delete;
  NxOqlTypeList& operator=(const NxOqlTypeList&) = delete;
  ~NxOqlTypeList();

  // Registers a type at the head; null is ignored.
  void Insert(NxOqlType* type);
  // Removes the first element of the type, destroying the type too when
  // flag is set; an absent type is ignored.
  void Delete(NxOqlType* type, int flag);
  // Destroys every type.
  void DestructTypes();
  void PrintOn(NxOqlConsole& console) const;

  NxOqlTypeListElem* head = nullptr;
  NxOqlTypeListElem* tail = nullptr;
  i32 count = 0;
};

class NX_EXPORT NxOqlTypeSys {
 public:
  NxOqlTypeSys();
  NxOqlTypeSys(const NxOqlTypeSys&) = delete;
  NxOqlTypeSys& operator=(const NxOqlTypeSys&) = delete;
  ~NxOqlTypeSys();

  // Destroys the types made since the last call (after every run).
  void DestructTypes() { registry.DestructTypes(); }
  void PrintOn(NxOqlConsole& console) const;

  // The built-in type with this typeId.
  NxOqlBasic* Builtin(int id) const { return statics != nullptr ? statics->Get(id) : nullptr; }

  // Each Make registers a new type (never a shared one) and answers it;
  // the first argument only selects the kind. A null element or member
  // type stands as typeerror.
  NxOqlSet* Make(NxOqlSet*, NxOqlType* element);
  NxOqlBag* Make(NxOqlBag*, NxOqlType* element);
  NxOqlList* Make(NxOqlList*, NxOqlType* element);
  NxOqlArray* Make(NxOqlArray*, NxOqlType* element);
  NxOqlCollection* Make(NxOqlCollection*, NxOqlType* element, const NxString& word);
  NxOqlTuple* Make(NxOqlTuple*, NxOqlType* type, const NxString& memberName);
  NxOqlStruct* Make(NxOqlStruct*);
  NxOqlClass* Make(NxOqlClass*, NxSymTab* table);
  NxOqlMember* Make(NxOqlMember*, NxOqlType* type, NxMember* memberDesc, int index);
  // The class made here from that description, or null: a description
  // gives one class per query, even when its symbol was removed.
  NxOqlClass* FindClass(const NxMetaClass* desc) const;

  NxOqlTypeList registry;
  NxOqlStaticTypes* statics;

 private:
  template <class T>
  T* Register(T* type) {
    if (type == nullptr) return nullptr;
    registry.Insert(type);
    // The registry destroys what it cannot keep.
    return registry.head != nullptr && registry.head->type == type ? type : nullptr;
  }
  NxOqlType* OrTypeError(NxOqlType* t) const { return t != nullptr ? t : Builtin(OQL_T_TYPEERROR); }

 public:

  static NxOqlStaticTypes* staticTypes;  // guarded by section 19
};

#endif  // NX_OQL_NXOQLTYP_H_
