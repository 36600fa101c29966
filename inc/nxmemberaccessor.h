// Member accessors: one member of an object read and written generically,
// from the class description alone. NxMemberAccessor works on an instance
// in memory (an application object, a canonic object or a raw address with
// its class description); NxBufferMemberAccessor on the stored record of
// an object. An accessor designates a class, one member parameter of it
// (the current member) and an instance; it steps from member to member,
// descends into embedded members and converts between the member and the
// caller's typed value under a type check.
//
// Not thread-safe: an accessor belongs to one thread. The class
// description must outlive the accessor; an NxMemberAccessor does not own
// the instance it points into.
#ifndef NX_INC_NXMEMBERACCESSOR_H_
#define NX_INC_NXMEMBERACCESSOR_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxtypmgr.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBlob;
class NxCaseIString;
class NxClassBuffer;
class NxDate;
class NxDateTime;
class NxIString;
class NxInt64;
class NxMember;
class NxMemberParam;
class NxMetaClass;
class NxMetaNonPersClass;
class NxObject;
class NxObjectSet;
class NxOnDemand;
class NxPersClassBuffer;
class NxSet;
class NxString;
class NxTime;
class d_Date;
class d_Interval;
class d_Time;
class d_Timestamp;

// The type id a typed access with the code 'd' checks against.
template <class T>
struct NxAccessorTypeId;
#define NX_ACCESSOR_TYPE_ID(T, id)            \
  template <>                                 \
  struct NxAccessorTypeId<T> {                \
    static constexpr char value = id;         \
  }
NX_ACCESSOR_TYPE_ID(char, Nx1B_T);
NX_ACCESSOR_TYPE_ID(i16, Nx2B_T);
NX_ACCESSOR_TYPE_ID(i32, Nx4B_T);
NX_ACCESSOR_TYPE_ID(double, NxDOUBLE_T);
NX_ACCESSOR_TYPE_ID(float, NxFLOAT_T);
NX_ACCESSOR_TYPE_ID(u16, NxU2B_T);
NX_ACCESSOR_TYPE_ID(u32, NxU4B_T);
NX_ACCESSOR_TYPE_ID(u8, NxU1B_T);
NX_ACCESSOR_TYPE_ID(NxString, NxSTRING_T);
NX_ACCESSOR_TYPE_ID(NxDate, NxDATE_T);
NX_ACCESSOR_TYPE_ID(NxTime, NxTIME_T);
NX_ACCESSOR_TYPE_ID(NxObjId, NxOBJID_T);
NX_ACCESSOR_TYPE_ID(NxClassId, NxCLID_T);
NX_ACCESSOR_TYPE_ID(NxRef, NxREF_T);
NX_ACCESSOR_TYPE_ID(NxBlob, NxBLOB_T);
NX_ACCESSOR_TYPE_ID(NxDateTime, NxDATIME_T);
NX_ACCESSOR_TYPE_ID(NxIString, NxISTRING_T);
NX_ACCESSOR_TYPE_ID(NxCaseIString, NxCASEISTRING_T);
NX_ACCESSOR_TYPE_ID(d_Date, D_DATE_T);
NX_ACCESSOR_TYPE_ID(d_Time, D_TIME_T);
NX_ACCESSOR_TYPE_ID(d_Timestamp, D_TIMESTAMP_T);
NX_ACCESSOR_TYPE_ID(d_Interval, D_INTERVAL_T);
NX_ACCESSOR_TYPE_ID(NxInt64, NxINT64_T);
#undef NX_ACCESSOR_TYPE_ID

// The code that asks for no particular type (and, in _Get, for no check).
inline constexpr char NxACC_ANY_TYPE = 'd';

class NX_EXPORT NxMemberAccessor {
 public:
  // Everything null; typed access checked.
  NxMemberAccessor();
  // An instance with its class and current member; typed access is not
  // checked unless typeSafe is given.
  NxMemberAccessor(void* address, NxMemberParam* member, NxMetaClass* cls, u16 typeSafe = 0);
  // An instance of a non-persistent class, the member chosen as by the
  // matching operator[].
  NxMemberAccessor(void* address, NxMetaNonPersClass* cls, unsigned index);
  NxMemberAccessor(void* address, NxMetaNonPersClass* cls, NxMember* desc);
  NxMemberAccessor(void* address, NxMetaNonPersClass* cls, const NxString& name);
  // A class to be bound with Of.
  NxMemberAccessor(NxMetaClass* cls, unsigned index);
  NxMemberAccessor(NxMetaClass* cls, NxMember* desc);
  NxMemberAccessor(NxMetaClass* cls, const NxString& name);
  // An object, bound as Of(NxObject*) binds it.
  NxMemberAccessor(NxObject* object, unsigned index);
  NxMemberAccessor(NxObject* object, NxMember* desc);
  NxMemberAccessor(NxObject* object, const NxString& name);
  NxMemberAccessor(const NxMemberAccessor& other) = default;
  NxMemberAccessor& operator=(const NxMemberAccessor& other) = default;

  // Virtual operations in this order.
  virtual ~NxMemberAccessor();
  // The address of the current member's value. ERR_NX_MBACC_NO_MEMBER,
  // ERR_NX_MBACC_NO_OBJECT, or ERR_NX_MBACC_TYPE_MISMATCH when a code
  // other than 'd' is checked and does not fit the member.
  virtual int _Get(void** address, char typeCode) const;

  // Member selection: by index, by description (first match), by name
  // (last match: a derived class's member hides the base's).
  NxMemberAccessor& operator[](unsigned index);
  NxMemberAccessor& operator[](NxMember* desc);
  NxMemberAccessor& operator[](const NxString& name);
  // Stepping; a null member after the last and before the first. Without
  // a class the member becomes null (Next leaves it).
  NxMemberAccessor& Reset();
  NxMemberAccessor& operator++();
  NxMemberAccessor operator++(int);
  NxMemberAccessor& operator--();
  NxMemberAccessor operator--(int);
  NxMemberAccessor& Next(int n);

  // Binding.
  NxMemberAccessor& Of(void* address);
  // The other accessor's instance and class.
  NxMemberAccessor& Of(const NxMemberAccessor& other);
  // The object's class and base address, after loading it; an object that
  // cannot be loaded leaves no instance.
  NxMemberAccessor& Of(NxObject* object);
  void SetNotTypeSafe() { typeSafe_ = 0; }

  // The base type id of the current member, or 100 when it is no member
  // of a base type.
  char GetTypeId() const;
  NxMember* GetMemberDesc() const;
  NxMemberParam* GetMemberParam() const { return member_; }
  void* GetCurrentObject() const { return object_; }
  NxMetaClass* GetClassDesc() const { return class_; }
  NxString& GetMemberName(NxString& name) const;

  // Typed values: the code 'd' checks against T's own type id, any other
  // code as given. The result is _Get's.
  template <class T>
  int Set(const T& value, char code = NxACC_ANY_TYPE) {
    void* address = nullptr;
    const int rc = _Get(&address, code == NxACC_ANY_TYPE ? NxAccessorTypeId<T>::value : code);
    if (rc == 0) *static_cast<T*>(address) = value;
    return rc;
  }
  template <class T>
  int Get(T& value, char code = NxACC_ANY_TYPE) const {
    void* address = nullptr;
    const int rc = _Get(&address, code == NxACC_ANY_TYPE ? NxAccessorTypeId<T>::value : code);
    if (rc == 0) value = *static_cast<const T*>(address);
    return rc;
  }

  // Object-valued members.
  int Get(NxObject*& object) const;
  int Set(NxObject* object, NxDepthMode depth);
  int Get(NxOnDemand& ref) const;
  int Set(NxOnDemand& ref);
  int GetReference(NxRef& ref) const;
  int Get(NxSet*& set);
  int Get(NxObjectSet*& set);
  // The embedded class member as an accessor of its own.
  int Get(NxMemberAccessor& inner) const;

  static bool CheckType(NxMember* member, char code);
  static bool CheckTypeForEqualTypes(NxMember* member, char code);
  static bool IsBaseClass(NxMetaClass* base, NxMetaClass* derived);

 protected:
  // The index of the current member in the class's array; -1 (and the
  // member cleared) when it is not there.
  int SyncMemberParam();
  // The type check of a typed access.
  int CheckCode(char code) const;
  // Where the current member lives in the instance.
  void* MemberAddress() const;
  // The class of the current member when it is an embedded class member:
  // 0, ERR_NX_NO_MEMBER, ERR_NX_MBACC_TYPE_MISMATCH or ERR_NX_NO_CLASSDESC.
  // REQUIRES: a current member.
  int EmbeddedClass(NxMetaClass*& embedded) const;

  void* object_ = nullptr;
  NxMetaClass* class_ = nullptr;
  NxMemberParam* member_ = nullptr;
  u16 typeSafe_ = 1;
};

class NX_EXPORT NxBufferMemberAccessor : public NxMemberAccessor {
 public:
  NxBufferMemberAccessor();
  NxBufferMemberAccessor(void* address, NxMemberParam* member, NxMetaClass* cls);
  NxBufferMemberAccessor(void* address, NxMetaNonPersClass* cls, unsigned index);
  NxBufferMemberAccessor(void* address, NxMetaNonPersClass* cls, NxMember* desc);
  NxBufferMemberAccessor(void* address, NxMetaNonPersClass* cls, const NxString& name);
  NxBufferMemberAccessor(NxMetaClass* cls, unsigned index);
  NxBufferMemberAccessor(NxMetaClass* cls, NxMember* desc);
  NxBufferMemberAccessor(NxMetaClass* cls, const NxString& name);
  // Owns its view and its value: not copied.
  NxBufferMemberAccessor(const NxBufferMemberAccessor&) = delete;
  NxBufferMemberAccessor& operator=(const NxBufferMemberAccessor&) = delete;

  // Frees the value and the view.
  ~NxBufferMemberAccessor() override;
  // Reads the current member's stored value into a value of the member's
  // own type and count (made on first need, remade when the member
  // changes) and answers its address. ERR_NX_MBACC_NO_MEMBER,
  // ERR_NX_MBACC_NO_OBJECT without a view, ERR_NX_MBACC_TYPE_MISMATCH,
  // ERR_NX_NOT_IMPL for a member of no base type, ERR_NX_MEMORY when no
  // value can be made, ERR_NX_BUFFER_CORRUPTED when the record holds none.
  int _Get(void** address, char typeCode) const override;
  // A pointer to the stored value inside the record.
  virtual int _GetPtr(void*& pointer, char typeCode) const;

  using NxMemberAccessor::Get;
  using NxMemberAccessor::operator[];
  // The embedded class member as a view of its own over this one's.
  int Get(NxBufferMemberAccessor& inner) const;

  // A view of the record's class part after its header (the record's read
  // position is reset); the record must outlive the view.
  NxBufferMemberAccessor& Of(NxPersClassBuffer* record);
  void Off();

 private:
  void FreeValue() const;

  NxClassBuffer* view_ = nullptr;  // owned
  // The value read out of the record, made for valueMember_ by its type
  // and count and freed as made; owned.
  mutable void* value_ = nullptr;
  mutable NxMemberParam* valueMember_ = nullptr;
  mutable char valueType_ = NxRES_T;
  mutable u32 valueCount_ = 0;
};

#endif  // NX_INC_NXMEMBERACCESSOR_H_
