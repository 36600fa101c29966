// The typed queries over the stored users, and the run of one over the
// user extent that the login's look-up and the store hooks use.
#include <memory>
#include <new>

#include "inc/nxbasiccontainer.h"
#include "inc/nxerror.h"
#include "inc/nxuser.h"
#include "nxcore/dbapi/user_extent_query.h"

namespace {

const NxClassId& IdOf(const NxClassIdentifier& id) { return id.GetLocalClassId(); }

// The references a query into the extent delivers, each element an
// NxOnDemand the array destroys with itself.
class FoundUsers : public NxBasicArray {
 public:
  explicit FoundUsers(NxBase* base) : NxBasicArray(sizeof(NxOnDemand), 0) { Assign(base); }
  ~FoundUsers() override {
    for (std::unique_ptr<NxBasicIterator> it(Begin()); it != nullptr && it->NotDone() != 0;
         (void)it->Next()) {
      static_cast<NxOnDemand*>(Get(it.get()))->~NxOnDemand();
    }
  }
  FoundUsers(const FoundUsers&) = delete;
  FoundUsers& operator=(const FoundUsers&) = delete;
};

}  // namespace

NxUserQuery::NxUserQuery(NxBase* base, NxQueryType type)
    : NxGenericQuery(base, IdOf(NxUser::ClassIdentifier), type) {}
int NxUserQuery::SetuserId(short value, u16 cmpOp) { return Set(NxString("userId"), value, cmpOp); }
int NxUserQuery::SortByuserId(NxSortOp op) { return SortBy(NxString("userId"), op, 0, 0, 0); }
int NxUserQuery::SetloginName(const NxString& value, u16 cmpOp) {
  return Set(NxString("loginName"), value, cmpOp);
}
int NxUserQuery::SortByloginName(NxSortOp op) {
  return SortBy(NxString("loginName"), op, 0, 0, 0);
}
int NxUserQuery::SetrealName(const NxString& value, u16 cmpOp) {
  return Set(NxString("realName"), value, cmpOp);
}
int NxUserQuery::SortByrealName(NxSortOp op) { return SortBy(NxString("realName"), op, 0, 0, 0); }

NxIndividualQuery::NxIndividualQuery(NxBase* base, NxQueryType type)
    : NxUserQuery(base, IdOf(NxIndividual::ClassIdentifier), type) {}
int NxIndividualQuery::Setpassword(const NxString& value, u16 cmpOp) {
  return Set(NxString("password"), value, cmpOp);
}
int NxIndividualQuery::SortBypassword(NxSortOp op) {
  return SortBy(NxString("password"), op, 0, 0, 0);
}

NxGroupQuery::NxGroupQuery(NxBase* base, NxQueryType type)
    : NxUserQuery(base, IdOf(NxGroup::ClassIdentifier), type) {}
int NxGroupQuery::Setmembers(u32 count, u16 countCmpOp, NxUserQuery* sub) {
  if (sub == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return Set(NxString("members"), static_cast<NxQuery*>(sub), count, countCmpOp);
}
int NxGroupQuery::Setmembers(u32 count, u16 countCmpOp, const NxUserOnDemand* user) {
  if (user == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return Set(NxString("members"), static_cast<const NxOnDemand&>(*user), count, countCmpOp);
}

int NxQueryUsers(NxUserAllSet& extent, NxUserQuery& query, std::vector<NxRef>& found) {
  FoundUsers result(extent.GetBase());
  const int rc = extent.Query(&query, &result, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, nullptr);
  if (rc < 0) return rc;
  for (std::unique_ptr<NxBasicIterator> it(result.Begin()); it != nullptr && it->NotDone() != 0;
       (void)it->Next()) {
    found.push_back(static_cast<NxOnDemand*>(result.Get(it.get()))->GetRef());
  }
  return rc;
}

int NxLoadUser(NxBase* base, const NxRef& ref, NxUser*& user) {
  user = nullptr;
  NxOnDemand reference(ref, base);
  NxObject* object = nullptr;
  const int rc = reference.Get(object, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC, 1);
  if (rc < 0) return rc;
  user = dynamic_cast<NxUser*>(object);
  if (user != nullptr) (void)user->Remember();
  (void)reference.Unget(object);
  return user != nullptr ? 0 : ERR_NX_ILLEGAL_PARAMETER;
}
