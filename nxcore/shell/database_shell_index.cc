// The in-process database shell's member-path index entries of a
// collection: every element indexed (or its entries removed) inside one
// modification bracket, which a failure under all-or-nothing undoes; and
// the single-reference forms.
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/shell/collection_elements.h"

using nx_shell::RefOf;
using nx_shell::Skipped;

namespace {

// The reference in its stored form: 14 bytes of type NxRef.
struct StoredRef {
  explicit StoredRef(const NxRef& ref) {
    NxTypeMgr* types = DefaultTypeMgr(nullptr);
    // The array is zeroed by its initialiser before this body runs, so the two bytes beyond
    // kLength are defined and Store writes over zeroes.
    if (types != nullptr) (void)types->Store(NxREF_T, bytes, &ref, NX_FORMAT_RECORD, 1);
  }
  u8 bytes[16] = {};
  static constexpr u32 kLength = 14;
};

// The keys the element's data holds for an index-member call; null
// without.
NxIndexDataStream* KeysOf(const _NxExecutableReference& element) {
  // Missing element data and a negative GetData answer both lead to null, which IndexMember turns
  // into ERR_NX_ILLEGAL_USE for the element.
  _NxExecutableReferenceData* data = element.GetData();
  void* keys = nullptr;
  if (data == nullptr || data->GetData(NxSTREAM_INDEX_STREAM, keys) < 0) return nullptr;
  return static_cast<NxIndexDataStream*>(keys);
}

// The walk both collection forms share, inside one modification bracket:
// `one` answers for an element and its reference.
template <class One>
int EachInBracket(NxLocalDatabaseShell& shell, _NxIndexedExecutableCollection* collection,
                  NxErrorBehavior behaviour, One one) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTransactionResource* resource = collection->GetTransactionResource();
  if (resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
  // No element is marked before the bracket is open, so a refused BeginModify leaves their error
  // codes as they were. From here on each path has to end in AbortModify or CommitModify.
  const int begun = shell.BeginModify(resource, 0);
  if (begun < 0) return begun;
  int result = 0;
  const u32 count = collection->GetNum();
  for (u32 i = 0; i < count; ++i) {
    _NxExecutableReference* element = collection->GetExecElement(i);
    if (element == nullptr || Skipped(*element)) continue;
    // The result turns negative only through ERR_NX_APPLY below, so this branch belongs to
    // all-or-nothing. If the second of three elements fails, the third is marked here, and the
    // loop runs to its end so that the rest are marked too.
    if (result < 0) {
      element->SetErrCode(ERR_NX_NOT_EXECUTED);
      continue;
    }
    NxRef ref;
    int rc = RefOf(*element, ref);
    if (rc >= 0) rc = one(*element, ref);
    element->SetErrCode(rc);
    // Warnings count as partial success as well, except WRN_NX_SKIP_THIS, which stays on the
    // element without changing the overall answer. Without all-or-nothing a failed element also
    // gives just WRN_NX_APPLY, and the others are committed.
    if (rc != 0 && rc != WRN_NX_SKIP_THIS && result == 0) result = WRN_NX_APPLY;
    if (rc < 0 && behaviour == NxALL_OR_NOTHING) result = ERR_NX_APPLY;
  }
  if (result < 0) {
    (void)shell.AbortModify(resource);  // the failure is reported
    return result;
  }
  const int committed = shell.CommitModify(resource);
  // Only a negative commit answer replaces the result; a positive one is dropped in favour of what
  // the elements gave.
  return committed < 0 ? committed : result;
}

}  // namespace

int NxLocalDatabaseShell::IndexMember(NxRef& ref, NxIndexDataStream* keys,
                                      const NxString& member) {
  if (ref.IsNull()) return ERR_NX_ILLEGAL_PARAMETER;
  NxLocalAdmin* local = Local();
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  StoredRef stored(ref);
  // The stream is built on the bytes of `stored`, which is declared first and so destroyed last;
  // keep that order.
  NxSimpleIndexDataStream secondary(0, stored.bytes, StoredRef::kLength);
  return local->IndexMember(ref, member, keys, &secondary);
}

int NxLocalDatabaseShell::UnIndexMember(NxRef& ref, const NxString& member) {
  if (ref.IsNull()) return ERR_NX_ILLEGAL_PARAMETER;
  NxLocalAdmin* local = Local();
  if (local == nullptr) return ERR_NX_NOT_OPENED;
  StoredRef stored(ref);
  NxSimpleIndexDataStream secondary(0, stored.bytes, StoredRef::kLength);
  return local->UnIndexMember(ref, member, &secondary);
}

int NxLocalDatabaseShell::IndexMember(_NxIndexedExecutableCollection* collection,
                                      NxErrorBehavior behaviour, const NxString& memberName) {
  return EachInBracket(*this, collection, behaviour,
                       [&](const _NxExecutableReference& element, NxRef& ref) {
                         // Missing keys are a failure of the element, so under all-or-nothing they
                         // abort the whole bracket. Removal has no such case, as it needs no keys.
                         NxIndexDataStream* keys = KeysOf(element);
                         return keys != nullptr ? IndexMember(ref, keys, memberName)
                                                : ERR_NX_ILLEGAL_USE;
                       });
}

int NxLocalDatabaseShell::UnIndexMember(_NxIndexedExecutableCollection* collection,
                                        NxErrorBehavior behaviour, const NxString& memberName) {
  return EachInBracket(*this, collection, behaviour,
                       [&](const _NxExecutableReference&, NxRef& ref) {
                         return UnIndexMember(ref, memberName);
                       });
}
