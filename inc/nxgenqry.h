// Generic queries: a query on one class whose conditions name members by
// name. Before each write the member is found in the class or its base
// classes, the value's type and the kind of condition are checked against
// the member, and the record carries the declaring class and the member's
// position there. Also the form in which queries are copied with their
// chain and received from a client.
//
// Not thread-safe: a query is used by one thread at a time. The class
// descriptions and handles are the dictionary's and must outlive the query.
#ifndef NX_INC_NXGENQRY_H_
#define NX_INC_NXGENQRY_H_

#include "inc/nxexport.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "sys/nxplatform.h"

class NxBlob;
class NxBoolean;
class NxCaseIString;
class NxDate;
class NxDateTime;
class NxDateTimeN;
class NxIString;
class NxInt64;
class NxMember;
class NxMetaType;
class NxSeal;
class NxTime;
class NxTimeSpan;

// The base type id of a value type, for Set.
template <class T>
struct NxQueryTypeOf;
#define NX_QUERY_TYPE_OF(T, ID)                  \
  template <>                                    \
  struct NxQueryTypeOf<T> {                      \
    static constexpr char id = ID;               \
  };
NX_QUERY_TYPE_OF(char, NxCHAR_T)
NX_QUERY_TYPE_OF(unsigned char, NxBYTE_T)
NX_QUERY_TYPE_OF(short, NxSHORT_T)
NX_QUERY_TYPE_OF(unsigned short, NxWORD_T)
NX_QUERY_TYPE_OF(int, NxINT_T)
NX_QUERY_TYPE_OF(unsigned int, NxUNSIGNED_T)
NX_QUERY_TYPE_OF(long long, Nx8B_T)
NX_QUERY_TYPE_OF(unsigned long long, NxU8B_T)
NX_QUERY_TYPE_OF(float, NxFLOAT_T)
NX_QUERY_TYPE_OF(double, NxDOUBLE_T)
NX_QUERY_TYPE_OF(NxString, NxSTRING_T)
NX_QUERY_TYPE_OF(NxIString, NxISTRING_T)
NX_QUERY_TYPE_OF(NxCaseIString, NxCASEISTRING_T)
NX_QUERY_TYPE_OF(NxDate, NxDATE_T)
NX_QUERY_TYPE_OF(NxTime, NxTIME_T)
NX_QUERY_TYPE_OF(NxDateTime, NxDATIME_T)
NX_QUERY_TYPE_OF(NxDateTimeN, NxDATIME_N_T)
NX_QUERY_TYPE_OF(NxTimeSpan, NxTIMESPAN_T)
NX_QUERY_TYPE_OF(NxObjId, NxOBJID_T)
NX_QUERY_TYPE_OF(NxClassId, NxCLID_T)
NX_QUERY_TYPE_OF(NxRef, NxREF_T)
NX_QUERY_TYPE_OF(NxBlob, NxBLOB_T)
NX_QUERY_TYPE_OF(NxInt64, NxINT64_T)
NX_QUERY_TYPE_OF(NxBoolean, NxBOOLEAN_T)
NX_QUERY_TYPE_OF(NxSeal, NxSEAL_T)
#undef NX_QUERY_TYPE_OF

class NX_EXPORT NxGenericQuery : public NxQuery {
 public:
  // A copy of the source (see NxQuery(NxQuery*)) on the source's class;
  // with deep, every query chained after the source is copied with its id
  // and chained to the copy.
  NxGenericQuery(NxQuery* source, u16 deep);
  // A query on a class. The forms with a base and a class name or id look
  // the class up; a class the dictionary does not know is reported by the
  // first condition (ERR_NX_NO_CLASSDESC).
  NxGenericQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX, u32 id = 0);
  NxGenericQuery(NxBase* base, const NxString& className, NxQueryType type = NxINFIX,
                 u32 id = 0);
  NxGenericQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX, u32 id = 0);
  explicit NxGenericQuery(NxMetaTypeHandle* handle, NxQueryType type = NxINFIX, u32 id = 0);
  explicit NxGenericQuery(NxMetaType* desc, NxQueryType type = NxINFIX, u32 id = 0);
  ~NxGenericQuery() override;

  NxGenericQuery* cast2NxGenericQuery() override { return this; }
  // Delivers itself, bound to base when it has no base yet.
  int GetQuery(NxQuery*& query, NxBase* base, const NxClassId& cid) override;
  // A value condition on the selected member; value in memory form.
  virtual int SetValue(char type, u16 elements, const void* value, u16 cmpOp, u32 count,
                       u16 countCmpOp);

  int SetClassDesc(NxMetaTypeHandle* handle);
  int SetClassDesc(NxBase* base, const NxString& name);
  int SetClassDesc(NxBase* base, const NxClassId& cid);

  int SetMember(const NxString& name);
  template <class T>
    requires requires { NxQueryTypeOf<T>::id; }
  int Set(const NxString& name, const T& value, u16 cmpOp = NxCMP_EQ, u32 count = 1,
          u16 countCmpOp = 0) {
    const int rc = SetMember(name);
    if (rc < 0) return rc;
    return SetValue(NxQueryTypeOf<T>::id, 1, &value, cmpOp, count, countCmpOp);
  }
  int Set(const NxString& name, NxQuery* sub, u32 count, u16 countCmpOp);
  int Set(const NxString& name, const NxObject* object, u32 count, u16 countCmpOp);
  int Set(const NxString& name, const NxOnDemand& ref, u32 count, u16 countCmpOp);
  int Count(const NxString& name, u32 count, u16 countCmpOp);
  int SortBy(const NxString& name, NxSortOp op, i16 firstLength, i16 secondLength, u16 flags);
  int SetArgument(const NxString& name, const NxString& argument, const NxParameterSet* params);

  bool CheckType(char type, u16 elements);
  // Whether values of the type and element count can be compared with the
  // member (the check of CheckType, for any member).
  static bool CheckMemberType(NxMember* member, char type, u16 elements);
  bool CheckUsage(NxOpId op, u16 cmpOp, u16 countCmpOp);

  NxMember* GetSelectedMember() const { return member_; }
  u16 GetMemberIndex() const { return memberIndex_; }

 private:
  // The class's look-up result, answered by every condition.
  int classResult_ = 0;
  NxMetaTypeHandle* memberClassHandle_ = nullptr;
  NxMember* member_ = nullptr;
  u16 memberIndex_ = 0;
  // The class id records carry: the declaring class of the selection.
  NxClassId memberClassId_;
};

#endif  // NX_INC_NXGENQRY_H_
