// The typed queries over the stored users, and the run of one over the
// user extent that the login's look-up and the store hooks use.
#include "inc/nxerror.h"
#include "inc/nxuser.h"
#include "nxcore/dbapi/extent_refs_query.h"
#include "nxcore/dbapi/user_extent_query.h"

namespace {

// Ties the typed setters to the stored attributes: each Set and SortBy call hands the attribute's
// name as a string to the generic query, and the constructors fix the class the query is for. The
// individual and group queries send their own class id through the user query, so they keep its
// criteria and add theirs. A filled query goes to NxQueryUsers, and NxLoadUser turns a reference
// it found into an object.
const NxClassId& IdOf(const NxClassIdentifier& id) { return id.GetLocalClassId(); }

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
  // The cast alone would let a null sub-query through to the generic Set, so it is refused first.
  if (sub == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return Set(NxString("members"), static_cast<NxQuery*>(sub), count, countCmpOp);
}
int NxGroupQuery::Setmembers(u32 count, u16 countCmpOp, const NxUserOnDemand* user) {
  // Must come before the dereference below; the cast to NxOnDemand then chooses the Set overload
  // that takes a single object.
  if (user == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  return Set(NxString("members"), static_cast<const NxOnDemand&>(*user), count, countCmpOp);
}

int NxQueryUsers(NxUserAllSet& extent, NxUserQuery& query, std::vector<NxRef>& found) {
  return NxQueryExtentRefs(extent, query, found);
}

int NxLoadUser(NxBase* base, const NxRef& ref, NxUser*& user) {
  user = nullptr;
  NxObject* object = nullptr;
  const int rc = NxLoadRef(base, ref, object);
  if (rc < 0) return rc;
  // The cast gives null for a null object as well as for one of another class, and both end in
  // ERR_NX_ILLEGAL_PARAMETER.
  user = dynamic_cast<NxUser*>(object);
  // The caller gets only a null user in this case and could not give the link back itself.
  if (user == nullptr && object != nullptr) (void)object->Forget();
  return user != nullptr ? 0 : ERR_NX_ILLEGAL_PARAMETER;
}
