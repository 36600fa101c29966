// Opening, creating, closing and deleting indexes of the service, the key
// descriptions built from member paths, and the check whether a stored
// index still matches its member path.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "indexservice/doz.h"
#include "indexservice/identry.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/service.h"
#include "indexservice/service_config.h"
#include "indexservice/service_section.h"
#include "indexservice/transaction_doz.h"
#include "indexservice/xobjmgr.h"

using nx_index::ReadKey;
using nx_index::Section;

namespace {

// Turns an index's member path into a flat array of key descriptors and passes it to `doz` to
// create or open an index, or sets it against the stored one. FillIndexDesc picks the handler for
// a path node, and the compound and class handlers call it again for their parts, all appending to
// one array through `allocated`, `array` and `used`. Opening and creating share OpenOrCreateIndex,
// which also reads cache and node sizes from the configuration and returns a spec that holds the
// index's position and a cursor. Filling also writes flags back into the path, so it has to run
// before those flags are used.
std::string Text(const NxString& s) { return std::string(s.StrGet()); }

// Grows the descriptor array to at least `needed` entries; new entries
// are zeroed. False when memory is short (the array stays as it was).
bool Reserve(u16& allocated, membdsc_t*& array, int needed) {
  if (needed <= allocated) return true;
  // `allocated` is a u16, so a larger count could not be recorded.
  if (needed > 0xFFFF) return false;
  void* grown = std::realloc(static_cast<void*>(array), sizeof(membdsc_t) * static_cast<size_t>(needed));
  if (grown == nullptr) return false;
  // The block may have moved: pointers and references into the old array are invalid after a
  // successful call that grew it.
  array = static_cast<membdsc_t*>(grown);
  for (int i = allocated; i < needed; ++i) new (&array[i]) membdsc_t();
  allocated = static_cast<u16>(needed);
  return true;
}

// The descriptor array of one call, freed at the end of its scope.
struct Descriptors {
  // Matches the realloc in Reserve, and covers each early return of the calling method; a null
  // array is fine for free.
  ~Descriptors() { std::free(static_cast<void*>(array)); }
  u16 allocated = 0;
  membdsc_t* array = nullptr;
  int used = 0;
};

// Looks at the ancestors only, so a compound path that has no compound above it gives false.
bool InsideCompound(const NxIndexMP* path) {
  for (const NxIndexMP* p = path->parent; p != nullptr; p = p->parent) {
    if (const_cast<NxIndexMP*>(p)->cast2NxIndexCompoundMP() != nullptr) return true;
  }
  return false;
}

// The sections an index's key is looked up in, nearest first. A section
// whose path would hold an empty name is left out: it names no section of
// its own.
std::vector<Section> IndexSections(const std::string& database, const std::string& dictionary,
                                   const std::string& index, const std::string& cls) {
  const std::vector<Section> all = {
      {"databases", database, "indexes", index, "classes", cls},
      {"schemata", dictionary, "indexes", index, "classes", cls},
      {"databases", database, "indexes", index},
      {"schemata", dictionary, "indexes", index},
      {"databases", database},
      {"schemata", dictionary},
      {},
  };
  std::vector<Section> sections;
  for (const Section& s : all) {
    // none_of is true for a section without names, so the global keys stay in the list as the last
    // resort.
    if (std::none_of(s.begin(), s.end(), [](const std::string& n) { return n.empty(); })) {
      sections.push_back(s);
    }
  }
  return sections;
}

}  // namespace

// ---- Key descriptions ------------------------------------------------------

int NxBPlusTreeIndexService::FillIndexDesc(NxIndexMP* path, u16& allocated, membdsc_t*& array,
                                           int& used) {
  // The casts return null for a path of another kind, so the first one that succeeds decides; a
  // path of none of the three kinds is an internal error.
  if (path == nullptr) return ERR_NX_INTERNAL_ERROR;
  if (NxIndexCompoundMP* compound = path->cast2NxIndexCompoundMP(); compound != nullptr) {
    return FillIndexDesc4CompoundMP(compound, allocated, array, used);
  }
  if (NxIndexClassMP* cls = path->cast2NxIndexClassMP(); cls != nullptr) {
    return FillIndexDesc4ClassMP(cls, allocated, array, used);
  }
  if (NxIndexMemberMP* member = path->cast2NxIndexMemberMP(); member != nullptr) {
    return FillIndexDesc4MemberMP(member, allocated, array, used);
  }
  return ERR_NX_INTERNAL_ERROR;
}

NxTypeMgr* NxBPlusTreeIndexService::OwnerTypeMgr(const NxIndexMP* path) const {
  // The class's dictionary owns it; a description without one names its
  // base through its binding.
  const NxMetaTypeHandle* handle = path->classHandle;
  NxBase* owner = handle != nullptr ? handle->GetDictionary() : nullptr;
  if (owner == nullptr && handle != nullptr && handle->GetLoaded() != nullptr) {
    owner = handle->GetLoaded()->GetBase();
  }
  NxTypeMgr* types = owner != nullptr ? owner->GetTypeMgr() : nullptr;
  // Without an owner, or with one that has no type manager, the service's own is used.
  return types != nullptr ? types : TypeMgr();
}

// Appends one descriptor. The flag bits add up: 1 for descending, 4 for a codeset on the top
// path's schema entry, 2 for a variable value inside a compound, so a descending variable member
// with all three gets 7. For a variable value the path itself is changed too: a zero significance
// becomes the maximum key length, and NxIMP_VARIABLE is set for the compound and class handlers to
// pass upwards.
int NxBPlusTreeIndexService::FillIndexDesc4MemberMP(NxIndexMemberMP* path, u16& allocated,
                                                    membdsc_t*& array, int& used) {
  if (!Reserve(allocated, array, used + 1)) return ERR_NX_MEMORY;
  // This reference holds because nothing below in this method grows the array.
  membdsc_t& d = array[used];
  d.flags = path->IsDescending() ? 1 : 0;
  const NxIndexMP* top = path->GetTopPath();
  if (top != nullptr && top->schemaEntry != nullptr && top->schemaEntry->UseCodeset()) d.flags |= 4;
  if (path->fixedKeyLength != 0) {
    d.length = static_cast<u8>(std::min<u16>(path->fixedKeyLength, NxINDEX_MAX_KEYLEN));
  } else {
    // A value without a fixed stored length takes its significance, all
    // of a key without one.
    if (path->significance == 0) path->significance = NxINDEX_MAX_KEYLEN;
    d.length = static_cast<u8>(std::min<u16>(path->significance, NxINDEX_MAX_KEYLEN));
    path->flags |= NxIMP_VARIABLE;
    if (InsideCompound(path)) d.flags |= 2;
  }
  const u8 type = path->GetTypeId();
  d.typeId = static_cast<i8>(type);
  d.BindCompare(OwnerTypeMgr(path));
  u32 items = path->GetNumArrayItems();
  // The count is capped by the significance and is at least 1: 10 items with significance 4 give
  // 4, and 0 items give 1. For a variable value the zero significance was already replaced above,
  // so the cap is then the full key length.
  if (items > path->significance) items = path->significance;
  d.count = static_cast<u8>(items == 0 ? 1 : items);
  ++used;
  return 0;
}

// Writes a header descriptor followed by those of the components, then completes the header once
// their sizes are known. Two plain members of lengths 4 and 20 give three descriptors, the header
// with length 24 and flags 3. On an error `used` may already have advanced, so the array is only
// good for being freed.
int NxBPlusTreeIndexService::FillIndexDesc4CompoundMP(NxIndexCompoundMP* path, u16& allocated,
                                                      membdsc_t*& array, int& used) {
  if (!Reserve(allocated, array, used + static_cast<int>(path->GetNumComponents()) + 1)) {
    return ERR_NX_MEMORY;
  }
  // Kept as an index, not a reference, because filling a component may reallocate the array.
  const int header = used;
  array[header] = membdsc_t();
  array[header].typeId = static_cast<i8>(kCompoundHeaderTypeId);
  array[header].count = 1;
  ++used;
  u32 keyLength = 0;
  // The loop has no count of its own: GetComponent ends it with ERR_NX_RANGE, which is not passed
  // on as an error.
  for (int i = 0;; ++i) {
    NxIndexMP* component = nullptr;
    int rc = path->GetComponent(component, i, NxSTART);
    if (rc == ERR_NX_RANGE) break;
    if (rc < 0) return rc;
    // A compound inside a compound would give a header the index compares
    // with a null compare function.
    if (component == nullptr || component->cast2NxIndexCompoundMP() != nullptr) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
    const int first = used;
    rc = FillIndexDesc(component, allocated, array, used);
    if (rc < 0) return rc;
    if (component->IsVariable()) path->flags |= NxIMP_VARIABLE;
    // A class component without a sub-path adds no descriptor, so there is no length to read at
    // `first`.
    if (used > first) keyLength += array[first].length;
  }
  // The header's key length is one byte: a longer key would wrap it.
  if (keyLength > NxINDEX_MAX_KEYLEN) return ERR_IDX_KEY_TOO_LONG;
  array[header].length = static_cast<u8>(keyLength);
  // In a header this field is not a set of bits but the number of descriptors in the compound, the
  // header included.
  array[header].flags = static_cast<u8>(used - header);
  return 0;
}

int NxBPlusTreeIndexService::FillIndexDesc4ClassMP(NxIndexClassMP* path, u16& allocated,
                                                   membdsc_t*& array, int& used) {
  // A class without a sub-path is described by no descriptors at all, which is a valid result and
  // leaves `array` possibly null.
  if (path->subPath == nullptr) return 0;
  int rc = FillIndexDesc(path->subPath, allocated, array, used);
  if (rc >= 0 && path->subPath->IsVariable()) path->flags |= NxIMP_VARIABLE;
  return rc;
}

// ---- Open and create ---------------------------------------------------------

int NxBPlusTreeIndexService::OpenIndex(const NxString& name, const NxIndexOpenContext* context,
                                       NxIndexSpec*& spec) {
  return OpenOrCreateIndex(name, context, spec, 0);
}

int NxBPlusTreeIndexService::CreateIndex(const NxString& name, const NxIndexOpenContext* context,
                                         NxIndexSpec*& spec) {
  return OpenOrCreateIndex(name, context, spec, 1);
}

// Sets `spec` only when both the index and its cursor were obtained; on each failure the caller's
// pointer stays as it was. The steps depend on each other: the names choose the configuration
// sections, the descriptors go to the index manager, and the position that comes back is needed
// for the cursor.
int NxBPlusTreeIndexService::OpenOrCreateIndex(const NxString& name,
                                               const NxIndexOpenContext* context,
                                               NxIndexSpec*& spec, u16 create) {
  if (context == nullptr || context->keyDescription == nullptr) {
    return ERR_NX_INDEX_OPEN_CONTEXT_INVALID;
  }
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  NxIndexMP* path = context->keyDescription;

  // The names the configuration is read by.
  std::string indexName = Text(name), className;
  // Stands for a path without an owning persistent class, whose sections are named after the class
  // it describes. An index with an owning class switches to the other key and adds the class level
  // to its sections.
  const char* cacheKey = "extentCacheCount";
  NxMetaPersClass* owner =
      path->owningClassHandle != nullptr ? path->owningClassHandle->cast2NxMetaPersClass() : nullptr;
  if (owner != nullptr) {
    cacheKey = "indexCacheCount";
    className = Text(owner->GetTypeName());
    indexName = Text(path->GetIndexName());
  } else if (path->classHandle != nullptr) {
    if (NxMetaClass* cls = path->classHandle->cast2NxMetaClass(); cls != nullptr) {
      indexName = Text(cls->GetTypeName());
    }
  }
  const std::vector<Section> sections = IndexSections(
      database->GetLogicalName().StrGet(), database->GetLogicalDictName().StrGet(), indexName,
      className);
  // ReadKey leaves the value alone when it finds nothing, so the assignment here is the default.
  int cacheCount = context->expectedSize;
  (void)ReadKey(sections, cacheKey, cacheCount);  // the context's count without one
  int nodeSize = kDefaultNodeMinSize, dupNodeSize = kDefaultNodeMinSize;
  // Node sizes are passed only to ImCreate, so a plain open does not read them; the duplicate size
  // is read only for an index that allows duplicates.
  if (create != 0) {
    (void)ReadKey(sections, "indexNodeMinSize", nodeSize);  // the defaults without one
    if ((path->flags & NxIMP_NOT_UNIQUE) != 0) {
      (void)ReadKey(sections, "indexDuplicateNodeMinSize", dupNodeSize);
    }
  }

  Descriptors descriptors;
  // Has to precede ImCreate for the path's flags as well: it may add NxIMP_VARIABLE to them, and
  // they are passed along with the array.
  int rc = FillIndexDesc(path, descriptors.allocated, descriptors.array, descriptors.used);
  if (rc < 0) {
    // A key that cannot be described keeps its own reason; anything else
    // is a shortage.
    if (rc == ERR_IDX_KEY_TOO_LONG || rc == ERR_NX_ILLEGAL_PARAMETER) return MapErrorCodes(rc);
    return ERR_NX_MEMORY;
  }
  auto* own = new (std::nothrow) NxDOZIndexSpec(this);
  if (own == nullptr) return ERR_NX_MEMORY;

  NxTransactionResource* resource = database->CurrentTransactionResource();
  NxTransactionContext* ctx = CallContext();
  i16 position = -1;
  u16 count = static_cast<u16>(descriptors.used);
  const std::string fileName = Text(name);
  // A transaction that may not modify turns a create into an open of the existing index; having no
  // current transaction resource does not prevent creating.
  if (create != 0 && (resource == nullptr || resource->MayModify())) {
    rc = doz->ImCreate(ctx, fileName.c_str(), static_cast<u16>(nodeSize),
                       static_cast<u16>(dupNodeSize), path->flags,
                       static_cast<u8>(context->dataLength & 0xFF), count, descriptors.array,
                       &position, static_cast<u32>(cacheCount));
  } else {
    rc = doz->ImOpen(ctx, 0, fileName.c_str(), count, descriptors.array, &position,
                     static_cast<u32>(cacheCount));
    // The index is absent and this transaction may not make it, so the caller learns of the
    // missing right and not of a missing index.
    if (create != 0 && rc == ERR_IDX_NO_SUCH_INDEX) rc = ERR_IDX_NO_ACCESS;
  }
  *own->SetIM_Id() = static_cast<u16>(position);
  // An index that is already open is as good as a fresh one here. The cursor's result replaces
  // `rc`, so that warning does not reach the caller.
  if (rc == 0 || rc == WRN_IDX_ALREADY_OPEN) {
    rc = doz->CruCreate(resource, own->GlobalCRU(), position);
    if (rc >= 0) {
      spec = own;
      return MapErrorCodes(rc);
    }
  }
  // No spec is handed out.
  if (*own->GlobalCRU() != nullptr) (void)doz->CruDelete(own->GlobalCRU());
  delete own;
  return MapErrorCodes(rc);
}

// ---- Close and delete --------------------------------------------------------

int NxBPlusTreeIndexService::CloseIndex(NxIndexSpec*& spec) {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  // Entered after the argument and session checks and kept to the end of the method, across the
  // release of the cursors and the spec.
  nx_index::SessionSection section(database, "NxBPlusTreeIndexService::CloseIndex");
  auto* own = static_cast<NxDOZIndexSpec*>(spec);
  if (*own->GlobalCRU() != nullptr) (void)doz->CruDelete(own->GlobalCRU());  // always 0
  // The spec may hold a second cursor besides the global one; it is taken out and deleted while
  // the spec still exists.
  NxDOZCursor* cached = own->TakeCachedCRU();
  if (cached != nullptr) (void)doz->CruDelete(&cached);
  delete own;
  spec = nullptr;
  IdxNoteChange();  // no run of a cursor of the index stands any longer
  return 0;
}

int NxBPlusTreeIndexService::DeleteIndex(NxIndexSpec*& spec) {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  // Read before the close, which frees the spec and nulls the caller's pointer. That pointer stays
  // null even if ImDelete then fails.
  i16 position = static_cast<i16>(static_cast<NxDOZIndexSpec*>(spec)->GetIM_Id());
  int rc = CloseIndex(spec);
  if (rc < 0) return rc;
  return MapErrorCodes(doz->ImDelete(CallContext(), &position));
}

int NxBPlusTreeIndexService::DeleteIndex(const NxString& name, int) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  NxTransactionContext* ctx = CallContext();
  i16 position = -1;
  u16 count = 0;
  const std::string text = Text(name);
  // ImDelete works on a position, so the index is opened by name just to learn it, with no
  // descriptors and a cache count of 0. Any result that is not negative goes on to the delete.
  int rc = doz->ImOpen(ctx, 0, text.c_str(), count, nullptr, &position, 0);
  if (rc >= 0) rc = doz->ImDelete(ctx, &position);
  return MapErrorCodes(rc);
}

// ---- Change detection ----------------------------------------------------------

int NxBPlusTreeIndexService::IsIndexChanged(const NxString& name,
                                            const NxIndexUpdateContext* context, u16& changed) {
  // `changed` is read as well as written. When nothing differs it keeps the caller's value, so a
  // caller who wants a clear answer sets it to 0 first.
  if (context == nullptr || context->keyDescription == nullptr) {
    return ERR_NX_INDEX_UPDATE_CONTEXT_INVALID;
  }
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  Descriptors fresh;
  // Also brings the path's flags up to date with NxIMP_VARIABLE, which the comparison with the
  // stored flags below relies on. An error here is returned unmapped, with `changed` untouched.
  int rc = FillIndexDesc(context->keyDescription, fresh.allocated, fresh.array, fresh.used);
  if (rc < 0) return rc;
  // Room for more descriptors than the new description has, so that a
  // longer stored one shows as a different count.
  Descriptors stored;
  // A new description of 3 descriptors gets room for 20 stored ones, one of 25 gets room for 26.
  if (!Reserve(stored.allocated, stored.array, std::max(fresh.used + 1, 20))) return ERR_NX_MEMORY;
  char storedName[kIdxDictNameLength + 1] = {};
  int nameCapacity = kIdxDictNameLength;
  im_stat_t status;
  // Goes in as the room available and is read afterwards as the stored index's number of
  // descriptors.
  u16 storedCount = stored.allocated;
  rc = doz->ImStatus(CallContext(), context->storedIndexId, &nameCapacity, storedName, &status,
                     &storedCount, stored.array, -1);
  // A status that cannot be read counts as a change, and the error is returned with it.
  if (rc < 0) {
    changed = 1;
    return rc;
  }
  // The index under that id must be the one named; the file keeps the
  // first 29 characters of a name.
  const std::string wanted = Text(name).substr(0, kIdxDictNameLength - 1);
  // The id then belongs to some other index, which says nothing about this one's key: it is an
  // error, not a change. strnlen keeps the read inside the buffer if the name fills it.
  if (wanted != std::string(storedName, ::strnlen(storedName, kIdxDictNameLength))) {
    changed = 0;
    return ERR_NX_INTERNAL_ERROR;
  }
  if (status.indexFlags != context->keyDescription->flags || storedCount != fresh.used) {
    changed = 1;
    return rc;
  }
  // Skipped when the caller came in with a non-zero `changed`, as the answer is then already
  // settled. The counts are equal at this point, so one index serves both arrays.
  if (changed == 0) {
    for (int i = 0; i < fresh.used; ++i) {
      const membdsc_t& a = stored.array[i];
      const membdsc_t& b = fresh.array[i];
      // Only these four fields decide; the compare function bound to a descriptor is not part of
      // the check.
      if (a.length != b.length || a.typeId != b.typeId || a.flags != b.flags || a.count != b.count) {
        changed = 1;
        break;
      }
    }
  }
  return rc;
}
