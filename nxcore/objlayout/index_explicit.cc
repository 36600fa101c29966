// Explicit member indexing: an application names a member path of one
// object, and every explicit path of the object's class over that member
// path receives the keys its key extractor makes (from the live object or
// from its stored record), or loses the object's keys. Ordinary stores and
// deletes never touch these paths.
#include <functional>
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxobject.h"
#include "inc/nxsecref.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace {

// Makes a path's keys into a new stream (owned by the caller).
using ExtractKeys = std::function<int(NxIndexMP*, NxIndexDataStream*&)>;
// Hands one matching path the stream of its index (null when unindexing).
using ApplyKeys = std::function<int(NxIndexMP*, NxIndexDataStream*)>;

// What one explicit-indexing call works on: the class's paths, the member
// path the text names, the resource and the object's secondary reference.
struct Target {
  NxIndexMPCSetIndirect* paths = nullptr;
  NxMemberPath resolved;
  NxTransactionResource* resource = nullptr;
  NxSecRef secondary;
};

NxTypeMgr* TypesOf(const NxBase* base) {
  NxTypeMgr* types = base != nullptr ? base->GetTypeMgr() : nullptr;
  return types != nullptr ? types : DefaultTypeMgr(nullptr);
}

// Resolves the text in the class and takes the class's paths.
int Resolve(NxMetaPersClass* cls, const NxString& memberPath, Target& target) {
  if (cls == nullptr) return ERR_NX_NO_CLASSDESC;
  target.paths = NxBucket::GetIdxParms(cls);
  if (target.paths == nullptr) return ERR_NX_NO_CLASSDESC;
  return cls->ResolveMember(memberPath, target.resolved, 0, nullptr);
}

// A live object's target in the bucket: its class as the bucket has it,
// its resource and its reference. Extracting keys needs the object's
// database only, changing an index its transaction resource as well.
int TargetOf(NxBucket* bucket, NxObject* object, const NxString& memberPath, bool changes,
             Target& target) {
  if (object == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  target.resource = object->GetTransactionResource();
  if (object->GetBase() == nullptr || (changes && target.resource == nullptr)) {
    return ERR_NX_INTERNAL_ERROR;
  }
  NxRef ref;
  (void)object->GetRef(ref);
  NxMetaPersClass* cls = nullptr;
  int rc = bucket->GetClassDesc(ref.clid, cls, 1);
  if (rc < 0) return rc;
  rc = Resolve(cls, memberPath, target);
  if (rc < 0) return rc;
  (void)target.secondary.Init(TypesOf(object->GetBase()), ref);  // always 0
  return 0;
}

// A stored object's target: the class of the descriptor's bucket (else of
// the descriptor) and the descriptor's reference.
int TargetOf(NxTransactionResource* resource, NxObjectDesc* descriptor,
             const NxString& memberPath, bool changes, Target& target) {
  if (descriptor == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = descriptor->GetBase();
  target.resource = resource != nullptr || base == nullptr ? resource
                                                           : base->CurrentTransactionResource();
  if (changes && target.resource == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxMetaPersClass* cls = descriptor->Desc();
  if (NxLocalBucket* bucket = descriptor->GetBucket()) {
    const int found = bucket->GetClassDesc(descriptor->ref.clid, cls, 1);
    if (found < 0) return found;
  }
  const int rc = Resolve(cls, memberPath, target);
  if (rc < 0) return rc;
  (void)target.secondary.Init(TypesOf(base), descriptor->ref);  // always 0
  return 0;
}

// Explicit paths over the resolved member path; only full-text paths are
// kept by the application.
bool Matches(NxIndexMP* path, const NxMemberPath& resolved) {
  NxIndexFulltextMP* text = path != nullptr ? path->cast2NxIndexFulltextMP() : nullptr;
  return text != nullptr && text->IsExplicit() && text->memberPath != nullptr &&
         *text->memberPath == resolved;
}

// The end of the paths from a path's own call means its index is missing.
int NoIndexFor(int rc) { return rc == ERR_NX_RANGE ? ERR_NX_NO_INDEX : rc; }

// Runs apply on every matching path in order. With extract, the keys are
// made once per index name: a path of another index than the one before
// gets a new stream. The first failure ends the walk.
int EachMatch(const Target& target, const ExtractKeys* extract, const ApplyKeys& apply) {
  std::unique_ptr<NxIndexDataStream> stream;
  const NxString* extractedFor = nullptr;
  NxIndexMP* path = nullptr;
  for (int position = 0; target.paths->Get(path, position, NxSTART) == 0; ++position) {
    if (!Matches(path, target.resolved)) continue;
    if (extract != nullptr && (extractedFor == nullptr || !(path->GetIndexName() == *extractedFor))) {
      stream.reset();
      NxIndexDataStream* made = nullptr;
      const int rc = (*extract)(path, made);
      stream.reset(made);
      if (rc < 0) return NoIndexFor(rc);
      extractedFor = &path->GetIndexName();
    }
    const int rc = apply(path, stream.get());
    if (rc < 0) return NoIndexFor(rc);
  }
  return 0;
}

// The keys of the first matching path; a later match of another index is
// ambiguous, one of the same index ends the walk.
int FirstKeys(const Target& target, const ExtractKeys& extract, NxIndexDataStream*& stream) {
  stream = nullptr;
  std::unique_ptr<NxIndexDataStream> made;
  const NxString* extractedFor = nullptr;
  NxIndexMP* path = nullptr;
  for (int position = 0; target.paths->Get(path, position, NxSTART) == 0; ++position) {
    if (!Matches(path, target.resolved)) continue;
    if (extractedFor != nullptr) {
      if (!(path->GetIndexName() == *extractedFor)) return ERR_NX_INDEX_AMBIGUOUS;
      break;
    }
    NxIndexDataStream* keys = nullptr;
    const int rc = extract(path, keys);
    made.reset(keys);
    if (rc < 0) return NoIndexFor(rc);
    extractedFor = &path->GetIndexName();
  }
  stream = made.release();
  return 0;
}

int InsertKeys(const Target& target, NxIndexMP* path, NxIndexDataStream* keys) {
  NxSecRef secondary = target.secondary;
  return path->IndexMember(target.resource, keys, &secondary);
}

int RemoveKeys(const Target& target, NxIndexMP* path) {
  NxSecRef secondary = target.secondary;
  return path->UnIndexMember(target.resource, &secondary);
}

}  // namespace

int NxBucket::IndexMember(const NxString& memberPath, NxParameterSet* parameters,
                          NxObject* object) {
  Target target;
  const int rc = TargetOf(this, object, memberPath, true, target);
  if (rc < 0) return rc;
  const ExtractKeys extract = [&](NxIndexMP* path, NxIndexDataStream*& keys) {
    return path->IndexMemberExtractKeys(object, keys, parameters);
  };
  return EachMatch(target, &extract, [&](NxIndexMP* path, NxIndexDataStream* keys) {
    return InsertKeys(target, path, keys);
  });
}

int NxBucket::UnIndexMember(const NxString& memberPath, NxParameterSet*, NxObject* object) {
  Target target;
  const int rc = TargetOf(this, object, memberPath, true, target);
  if (rc < 0) return rc;
  return EachMatch(target, nullptr,
                   [&](NxIndexMP* path, NxIndexDataStream*) { return RemoveKeys(target, path); });
}

int NxBucket::IndexMemberExtractKeys(const NxString& memberPath, NxParameterSet* parameters,
                                     NxIndexDataStream*& stream, NxObject* object) {
  stream = nullptr;
  Target target;
  const int rc = TargetOf(this, object, memberPath, false, target);
  if (rc < 0) return rc;
  return FirstKeys(
      target,
      [&](NxIndexMP* path, NxIndexDataStream*& keys) {
        return path->IndexMemberExtractKeys(object, keys, parameters);
      },
      stream);
}

int NxIndexMPCSetIndirect::IndexMember(NxTransactionResource* resource, NxClassBuffer* record,
                                       NxObjectDesc* descriptor, const NxString& memberPath,
                                       NxParameterSet* parameters) {
  Target target;
  const int rc = TargetOf(resource, descriptor, memberPath, true, target);
  if (rc < 0) return rc;
  target.paths = this;
  const ExtractKeys extract = [&](NxIndexMP* path, NxIndexDataStream*& keys) {
    return path->IndexMemberExtractKeys(record, descriptor, keys, parameters);
  };
  return EachMatch(target, &extract, [&](NxIndexMP* path, NxIndexDataStream* keys) {
    return InsertKeys(target, path, keys);
  });
}

int NxIndexMPCSetIndirect::UnIndexMember(NxTransactionResource* resource,
                                         NxObjectDesc* descriptor, const NxString& memberPath,
                                         NxParameterSet*) {
  Target target;
  const int rc = TargetOf(resource, descriptor, memberPath, true, target);
  if (rc < 0) return rc;
  target.paths = this;
  return EachMatch(target, nullptr,
                   [&](NxIndexMP* path, NxIndexDataStream*) { return RemoveKeys(target, path); });
}

int NxIndexMPCSetIndirect::IndexMemberExtractKeys(NxClassBuffer* record,
                                                  NxObjectDesc* descriptor,
                                                  const NxString& memberPath,
                                                  NxParameterSet* parameters,
                                                  NxIndexDataStream*& stream) {
  stream = nullptr;
  Target target;
  const int rc = TargetOf(nullptr, descriptor, memberPath, false, target);
  if (rc < 0) return rc;
  target.paths = this;
  return FirstKeys(
      target,
      [&](NxIndexMP* path, NxIndexDataStream*& keys) {
        return path->IndexMemberExtractKeys(record, descriptor, keys, parameters);
      },
      stream);
}
