// The local bucket's member-path index entries of one object: the keys of
// its record against the key image its descriptor keeps.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "inc/nxbuffer.h"
#include "inc/nxdictset.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsecref.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/objlayout/local_bucket_internal.h"

namespace {

// A new image, first as large as the old one (else 16 bytes per path) so
// that one allocation serves the whole record; null without memory.
std::unique_ptr<NxKeyReg> NewImage(const NxKeyReg* old, u32 paths) {
  // The extra one in the count keeps the size above zero for a class without paths: none gives 16
  // bytes, three give 64.
  const int size = old != nullptr && old->SizeGet() > 0 ? old->SizeGet()
                                                        : static_cast<int>(16 * (paths + 1));
  auto* made = new (std::nothrow) NxKeyReg(size);
  // The memory handler hears of the failure, but the null still goes back: Index and Extract turn
  // it into ERR_NX_MEMORY.
  if (made == nullptr) NxCallMemoryHandler(sizeof(NxKeyReg));
  return std::unique_ptr<NxKeyReg>(made);
}

// Runs fn on the class part of the record, a read-only view on the stack
// for the length of the call; the record is positioned after its header
// before and after.
template <class Fn>
int WithPart(NxMetaPersClass* cls, NxPersClassBuffer* record, Fn&& fn) {
  record->ResetPosition();
  int rc;
  {
    // The inner block ends the view's life before the record is positioned again, so nothing works
    // on the record through it after that.
    NxClassBuffer part(record, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
    rc = fn(&part);
  }
  record->ResetPosition();
  return rc;
}

// The image trimmed to what the paths wrote, kept by the descriptor.
void Keep(NxObjDesc* desc, std::unique_ptr<NxKeyReg> image) {
  (void)image->SetLogicalSize(static_cast<int>(image->Position()));  // inside its size
  // release gives up the pointer's ownership, so from here on the image belongs to the descriptor.
  desc->keyRegs.Adopt(image.release());
}

}  // namespace

int NxLocalBucket::Index(NxTransactionResource* resource, NxMetaPersClass* cls,
                         NxPersClassBuffer* record, NxObjDesc* desc) {
  resource = Resource(resource);
  if (record == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxIndexMPCSetIndirect* paths = GetIdxParms(cls);
  if (paths == nullptr) return ERR_NX_NO_CLASSDESC;
  NxSecRef secondary;
  (void)secondary.Init(nxbucket::Types(), desc->ref);  // always 0
  // Null for an object that has no image yet; the paths then get no old keys to compare with.
  NxKeyReg* old = desc->keyRegs.GetKeyReg();
  std::unique_ptr<NxKeyReg> image = NewImage(old, paths->GetNum());
  if (image == nullptr) return ERR_NX_MEMORY;
  const int rc = WithPart(cls, record, [&](NxClassBuffer* part) {
    return paths->Index(resource, part, old, image.get(), &secondary, desc->GetRoot(), 0, 0);
  });
  // On an error the new image dies with its pointer and the descriptor goes on holding the old
  // one.
  if (rc < 0) return rc;
  Keep(desc, std::move(image));
  return rc;
}

// Works from the kept image alone, so no record has to be read to take an object's entries out.
int NxLocalBucket::UnIndex(NxTransactionResource* resource, NxMetaPersClass* cls,
                           NxObjDesc* desc) {
  resource = Resource(resource);
  if (desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxIndexMPCSetIndirect* paths = GetIdxParms(cls);
  if (paths == nullptr) return ERR_NX_NO_CLASSDESC;
  NxKeyReg* image = desc->keyRegs.GetKeyReg();
  if (image == nullptr) return ERR_NX_ALREADY_DELETED;
  NxSecRef secondary;
  (void)secondary.Init(nxbucket::Types(), desc->ref);  // always 0
  const int rc = paths->UnIndex(resource, image, &secondary, desc->GetRoot(), 0, 0);
  // The image and its flag stay after an error: they are the only note here of which keys the
  // object had.
  if (rc < 0) return rc;
  desc->keyRegs.Clear();
  desc->flags = static_cast<u16>(desc->flags & ~NxOD_HAS_KEYS);
  return rc;
}

int NxLocalBucket::Extract(NxTransactionResource* resource, NxMetaPersClass* cls,
                           NxPersClassBuffer* record, NxObjDesc* desc) {
  resource = Resource(resource);
  if (record == nullptr || desc == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxIndexMPCSetIndirect* paths = GetIdxParms(cls);
  if (paths == nullptr) return ERR_NX_NO_CLASSDESC;
  // The old image only lends its size here. Unlike Index, Extract hands the paths neither the old
  // keys nor a secondary reference, and just writes the record's keys into the new image.
  std::unique_ptr<NxKeyReg> image = NewImage(desc->keyRegs.GetKeyReg(), paths->GetNum());
  if (image == nullptr) return ERR_NX_MEMORY;
  const int rc = WithPart(cls, record, [&](NxClassBuffer* part) {
    return paths->Extract(resource, part, image.get());
  });
  if (rc < 0) return rc;
  Keep(desc, std::move(image));
  // The keys are announced only once the image is kept, so NxOD_HAS_KEYS is not set by a failed
  // extraction.
  desc->flags = static_cast<u16>((desc->flags | NxOD_HAS_KEYS) & ~NxOD_STATE_2000);
  return rc;
}

int NxLocalBucket::GetKey(NxTransactionResource* resource, NxMetaPersClass* cls, u16 classNumber,
                          short indexId, u32& length, void* key, NxPersClassBuffer* record,
                          NxObjDesc* desc) {
  resource = Resource(resource);
  const u32 room = length;
  // length is the room on entry and the result on return. It is cleared first so that the early
  // returns report no key, with the room saved beforehand.
  length = 0;
  NxIndexMPCSetIndirect* paths = GetIdxParms(cls);
  if (paths == nullptr) return ERR_NX_NO_CLASSDESC;
  auto* at = static_cast<u8*>(key);
  u32 remaining = room;
  // A record takes precedence over the descriptor: with both given, the key comes from the record
  // and the kept image is not looked at.
  if (record != nullptr) {
    const int rc = WithPart(cls, record, [&](NxClassBuffer* part) {
      return paths->GetKey(resource, classNumber, indexId, remaining, at, part, nullptr);
    });
    length = remaining;
    return rc;
  }
  // With neither source the answer is 0 and a length of 0, so a caller has to look at the length
  // as well as the code.
  if (desc == nullptr) return 0;
  NxKeyReg* image = desc->keyRegs.GetKeyReg();
  if (image == nullptr) return ERR_NX_INTERNAL_ERROR;
  const int rc = paths->GetKey(resource, classNumber, indexId, remaining, at, nullptr, image);
  length = remaining;
  return rc;
}

int NxLocalBucket::GetKeys(NxTransactionResource* resource, NxMetaPersClass* cls, u16 classNumber, short indexId,
                           NxPersClassBuffer* record, NxObjDesc* desc, std::vector<std::string>& keys) {
  keys.clear();
  resource = Resource(resource);
  NxIndexMPCSetIndirect* paths = GetIdxParms(cls);
  if (paths == nullptr) return ERR_NX_NO_CLASSDESC;
  // The record comes first here too, but a call with neither record nor descriptor is an error,
  // where GetKey answers 0.
  if (record != nullptr) {
    return WithPart(cls, record, [&](NxClassBuffer* part) {
      return paths->GetKeys(resource, classNumber, indexId, part, nullptr, keys);
    });
  }
  NxKeyReg* image = desc != nullptr ? desc->keyRegs.GetKeyReg() : nullptr;
  if (image == nullptr) return ERR_NX_INTERNAL_ERROR;
  // The image stays with the descriptor, so its position is saved, the keys are read from the
  // start, and the position is put back even when reading failed.
  const u32 at = image->Position();
  (void)image->Seek(0, NxMF_START, nullptr);  // inside the image
  const int rc = paths->GetKeys(resource, classNumber, indexId, nullptr, image, keys);
  (void)image->Seek(static_cast<int>(at), NxMF_START, nullptr);
  return rc;
}

bool NxLocalBucket::IndexOverCollection(short indexId) {
  // Numbers below 1 are keyed by the object id and have no member path that could run over a
  // collection.
  if (indexId <= 0) return false;
  NxMetaPersClass* cls = LinkedClass();
  NxIndexMPCSetIndirect* paths = cls != nullptr ? GetIdxParms(cls) : nullptr;
  return paths != nullptr && paths->OverCollection(cls->GetDescId().classNumber, indexId);
}
