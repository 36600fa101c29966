// Records of copies in another base: CopyBuffer writes the stored forms of
// StoreBuffer, but objects reached through references are copied by the
// target base's object manager, objects copied already are found through
// the footprint list, and references to objects that stay behind point
// into the source database.
//
// A warning is remembered and returned when nothing fails afterwards; the
// first error ends the copy.

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::EachItem;
using nxrecord::EachLinkedItem;
using nxrecord::Outcome;

namespace {

// Copy-mode bits.
constexpr u16 kKeepUncopiedRefs = 0x0002;
// Softens results in NxMetaOnDemand::CopyBuffer: the foreign-reference warning and, for a
// reference whose D is 0, the already-deleted error both become WRN_NX_OBJECT_NOT_COPIED, so such
// a target does not end the copy.
constexpr u16 kUpdateOfSource = 0x0020;
// With this bit the NxOnDemand in memory is neither assigned to the target base nor given the new
// reference.
constexpr u16 kReturnToSource = 0x0080;
// Skips the question whether the target base disables new cross-database references.
constexpr u16 kIgnoreCrossDatabaseSetting = 0x0200;

// An object reached through a pointer or a set: copied along by the target
// base's object manager when the depth asks for it; its reference (that of
// the copy after a copy) is written.
int CopyReferenced(NxObject* object, NxBuffer* buffer, u32 modifier, NxFootPrintList& list,
                   u16 mode, u16* lockMode, NxCheckOutSpec* spec) {
  Outcome out;
  // When the depth does not reach the object, it is neither assigned nor copied and just its
  // present reference goes into the buffer.
  if (nxrecord::ReachesAlong(buffer->GetDepthMode(), modifier)) {
    NxBase* target = buffer->GetBase();
    // An object without a base or an id is bound to the target first; if that fails, nothing has
    // been written to the buffer yet.
    if (object->GetBase() == nullptr || object->GetObjId().IsNull()) {
      const int rc = object->_Assign(target, nullptr);
      if (rc < 0) return rc;
    }
    NxMgr* mgr = target != nullptr ? target->GetNxMgr() : nullptr;
    // A missing target base or object manager counts as an error here, so no reference is written
    // for an object that should have been copied.
    out.Add(mgr != nullptr ? mgr->Copy(object, buffer->GetDepthMode(), list, mode, lockMode, spec)
                           : ERR_NX_NOT_IMPL);
    if (out.Result() < 0) return out.Result();
  }
  NxRef ref;
  (void)object->GetRef(ref);
  // Only a negative result joins the outcome, so a warning from the copy above survives a
  // successful write.
  const int put = nxrecord::PutRef(buffer, ref);
  if (put < 0) out.Add(put);
  return out.Result();
}

}  // namespace

// Copies an object member by member through its own NxClassBuffer. The loop ends at paramCount, at
// the first null entry or at the first error, whichever comes first.
int NxMetaClass::CopyBuffer(void* object, NxBuffer* buffer, unsigned int, NxFootPrintList& list,
                            u16 mode, u16* lockMode, NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  Outcome out;
  NxClassBuffer part(buffer, varParams, fixedParamSize, 0);
  for (u32 k = 0; k < paramCount && params[k] != nullptr; ++k) {
    if (!out.Add(params[k]->CopyBuffer(object, &part, list, mode, lockMode, spec))) break;
  }
  // SaveEnd also runs after the loop broke off on an error, and its own failure goes into the same
  // outcome.
  const int end = part.SaveEnd();
  if (end < 0) out.Add(end);
  return out.Result();
}

int NxMemberParam::CopyBuffer(void* object, NxClassBuffer* buffer, NxFootPrintList& list,
                              u16 mode, u16* lockMode, NxCheckOutSpec* spec) {
  if (buffer == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Members that are not stored succeed without touching the buffer, so they leave no trace in the
  // record.
  if (!IsStored()) return 0;
  // The two offsets are independent: diskOffset places the member in the record, memOffset finds
  // it in the object. The start must be written before the member's value.
  const int rc = buffer->WriteMemberStart(diskOffset);
  if (rc < 0) return rc;
  return member->CopyBuffer(static_cast<char*>(object) + memOffset, buffer, list, mode, lockMode,
                            spec);
}

int NxTypeMember::CopyBuffer(void* data, NxBuffer* buffer, NxFootPrintList&, u16, u16*,
                             NxCheckOutSpec*) {
  // Values are the same in every base.
  return StoreBuffer(data, buffer);
}

int NxMetaBasicType::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                                NxFootPrintList&, u16, u16*, NxCheckOutSpec*) {
  return StoreBuffer(object, buffer, flags);
}

int NxNonPersClassMember::CopyBuffer(void* data, NxBuffer* buffer, NxFootPrintList& list,
                                     u16 mode, u16* lockMode, NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  // Without a class descriptor nothing can be written, which is harmless for zero items and an
  // error for one or more.
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return EachItem(this, data, [&](void* item) {
    return cls->CopyBuffer(item, buffer, modifier, list, mode, lockMode, spec);
  });
}

int NxPersClassMember::CopyBuffer(void* data, NxBuffer* buffer, NxFootPrintList& list, u16 mode,
                                  u16* lockMode, NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = GetLinkedDesc();
  NxMetaPersClass* cls = desc != nullptr ? desc->cast2NxMetaPersClass() : nullptr;
  if (cls == nullptr) return NumArrItems == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  // Embedded objects are part of the owner's data, so their members are written in place. They do
  // not go through the object manager or the footprint list here.
  if (accmeth != NxINDIRECT) {
    return EachItem(this, data, [&](void* item) {
      return cls->CopyBuffer(item, buffer, modifier, list, mode, lockMode, spec);
    });
  }
  return EachItem(this, data, [&](void* item) {
    // For indirect access the item is a slot holding a pointer, hence the extra dereference.
    void* start = *static_cast<void**>(item);
    // A null pointer still writes a default-constructed reference, so the number of stored
    // references equals the number of items visited.
    if (start == nullptr) {
      NxRef zero;
      return nxrecord::PutRef(buffer, zero);
    }
    // The slot holds the start of the class instance; the cast turns it into the NxObject pointer
    // that CopyReferenced needs.
    return CopyReferenced(cls->Cast2NxObject(start), buffer, modifier, list, mode, lockMode,
                          spec);
  });
}

int NxContainerMember::CopyBuffer(void* data, NxBuffer* buffer, NxFootPrintList& list, u16 mode,
                                  u16* lockMode, NxCheckOutSpec* spec) {
  // Containers reached through a pointer are refused before anything is written. A null buffer
  // passes this test and goes on to EachLinkedItem.
  if (buffer != nullptr && accmeth == NxINDIRECT) return ERR_NX_NOT_IMPL;
  return EachLinkedItem(this, data, buffer, [&](NxMetaType* desc, void* item) {
    return desc->CopyBuffer(item, buffer, modifier, list, mode, lockMode, spec);
  });
}

int NxOnDemandMember::CopyBuffer(void* data, NxBuffer* buffer, NxFootPrintList& list, u16 mode,
                                 u16* lockMode, NxCheckOutSpec* spec) {
  // The member's modifier travels on as the flags argument; for an on-demand type,
  // NxMetaOnDemand::CopyBuffer looks there for NxDEPENDQUALIFIER when it decides whether to copy
  // the target.
  return EachLinkedItem(this, data, buffer, [&](NxMetaType* desc, void* item) {
    return desc->CopyBuffer(item, buffer, modifier, list, mode, lockMode, spec);
  });
}

int NxMetaContainerSet::CopyBuffer(void*, NxBuffer*, unsigned int, NxFootPrintList&, u16, u16*,
                                   NxCheckOutSpec*) {
  return -1;  // container sets cannot be copied
}

int NxMetaTypeSet::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                              NxFootPrintList&, u16, u16*, NxCheckOutSpec*) {
  // The set is bound to the buffer's base before its values are stored. A null object or buffer
  // skips this step and is left to StoreBuffer.
  if (object != nullptr && buffer != nullptr) {
    (void)static_cast<NxSet*>(object)->Assign(buffer->GetBase());
  }
  return StoreBuffer(object, buffer, flags);
}

int NxMetaNonPersClassSet::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                                      NxFootPrintList& list, u16 mode, u16* lockMode,
                                      NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxSet* set = Cast2NxSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  (void)set->Assign(buffer->GetBase());
  NxMetaClass* cls = nxrecord::ClassOf(GetLinkedDesc());
  // A count of 0 is written even though the call fails, so the set's place in the buffer holds an
  // empty set.
  if (cls == nullptr) {
    (void)nxrecord::PutCount(buffer, 0);
    return ERR_NX_NO_CLASSDESC;
  }
  const u32 count = set->GetNum();
  // The count precedes the elements, so it is fixed before the loop knows whether all of them can
  // be written.
  int rc = nxrecord::PutCount(buffer, count);
  if (rc < 0) return rc;
  // With direct access Element gives the element itself; otherwise it gives a slot whose pointer
  // must be followed once more.
  const bool direct = set->GetAccMethod() == NxDIRECT;
  Outcome out;
  u32 written = 0;
  for (u32 i = 0; i < count; ++i) {
    void* element = set->Element(i);
    if (!direct && element != nullptr) element = *static_cast<void**>(element);
    // A null element ends the loop, and the shortfall against the stored count becomes an error
    // below. With count 3 and a null at index 1, written is 1 and the result is
    // ERR_NX_INTERNAL_ERROR.
    if (element == nullptr) break;
    ++written;
    if (!out.Add(cls->CopyBuffer(element, buffer, flags, list, mode, lockMode, spec))) break;
  }
  // An element's own error takes precedence over the count mismatch that breaking off early also
  // causes.
  if (out.Result() < 0) return out.Result();
  return written == count ? out.Result() : ERR_NX_INTERNAL_ERROR;
}

int NxMetaPersClassSet::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                                   NxFootPrintList& list, u16 mode, u16* lockMode,
                                   NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxObjectSet* set = Cast2NxObjectSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The elements come as objects and are given back with Unget after the copy, whether it
  // succeeded or not. The result reported is that of the copy.
  return nxrecord::PutRefSet(set, buffer, nxrecord::ObjectsOf(set), [&](NxObject* element) {
    const int copied = CopyReferenced(element, buffer, flags, list, mode, lockMode, spec);
    (void)set->Unget(element);
    return copied;
  });
}

int NxMetaOnDemandSet::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                                  NxFootPrintList& list, u16 mode, u16* lockMode,
                                  NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemandSet* set = Cast2NxOnDemandSet(object);
  if (set == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* element = GetLinkedDesc();
  if (element == nullptr) {
    (void)nxrecord::PutCount(buffer, 0);
    return ERR_NX_NO_CLASSDESC;
  }
  // The callback gets the on-demand references, not loaded objects; the element type's CopyBuffer
  // decides whether a target has to be loaded.
  return nxrecord::PutRefSet(set, buffer, nxrecord::ReferencesOf(set), [&](NxOnDemand* ref) {
    return element->CopyBuffer(ref, buffer, flags, list, mode, lockMode, spec);
  });
}

// Works in three steps: copy the target or find its copy if the depth asks for it, adjust the
// reference s, then write s. The flag copied links the steps, since a reference that was not
// copied may need a database id.
int NxMetaOnDemand::CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags,
                               NxFootPrintList& list, u16 mode, u16* lockMode,
                               NxCheckOutSpec* spec) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxOnDemand* r = Cast2NxOnDemand(object);
  if (r == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* target = buffer->GetBase();
  // A reference without a base first tries to open its foreign base and falls back to the target
  // base.
  if (r->GetTargetBase() == nullptr && r->OpenForeignBase() < 0) (void)r->Assign(target);
  // The source base must be read before the Assign below replaces it, because the database id is
  // looked up with it.
  NxBase* source = r->GetTargetBase();
  NxRef s = r->GetRef();
  const NxDepthMode depth = buffer->GetDepthMode();
  // Deep copies follow every on-demand reference; NxSHALLOW and NxNO_ONDEMAND follow just those
  // with NxDEPENDQUALIFIER. A shallow copy with flags 0 therefore leaves the target behind.
  const bool along = depth == NxDEEP || ((flags & NxDEPENDQUALIFIER) != 0 &&
                                         (depth == NxSHALLOW || depth == NxNO_ONDEMAND));
  int rc = 0;
  bool copied = false;
  if (s.IsValid() && along) {
    // The warning stands unless the target is copied or found. It remains for a reference with a
    // nonzero D, which already names another database and is not followed.
    rc = WRN_NX_FOREIGN_REFERENCE;
    if (s.D == 0) {
      NxFootPrint fp;
      if (list.Get(s, fp) == 0) {
        // Copied already in this operation: the copy's id.
        s.oid = fp.copy.oid;
        copied = true;
        rc = 0;
      } else {
        NxObject* loaded = nullptr;
        // If loading succeeds but yields no object, copied stays false and the reference is
        // treated as one that stays behind.
        rc = r->Get(loaded, nullptr, nullptr, 0);
        if (rc >= 0 && loaded != nullptr) {
          NxMgr* mgr = target != nullptr ? target->GetNxMgr() : nullptr;
          rc = mgr != nullptr ? mgr->Copy(loaded, depth, list, mode, lockMode, spec)
                              : ERR_NX_NOT_IMPL;
          if (rc >= 0) {
            // After Copy the loaded object carries the copy's id, so it must be read before Unget
            // gives the object back.
            s.oid = loaded->GetObjId();
            copied = true;
          }
          (void)r->Unget(loaded, nullptr, nullptr);
        }
      }
    }
  }
  // An object that returns to its source keeps its reference to the
  // source's object (and the link it holds on it); only the record names
  // the copy.
  const bool returns = (mode & kReturnToSource) != 0;
  if (copied && !returns) (void)r->Assign(target);
  if (s.IsValid()) {
    // This comes before the cross-database check, so an ERR_NX_FOREIGN_REFERENCE set there is not
    // softened.
    if ((mode & kUpdateOfSource) != 0) {
      if (rc == WRN_NX_FOREIGN_REFERENCE) rc = WRN_NX_OBJECT_NOT_COPIED;
      if (s.D == 0 && rc == ERR_NX_ALREADY_DELETED) rc = WRN_NX_OBJECT_NOT_COPIED;
    }
    // A reference to an object that stays behind points into the source
    // database.
    if (!copied && s.D == 0 && (mode & kKeepUncopiedRefs) == 0) {
      if ((mode & kIgnoreCrossDatabaseSetting) == 0 &&
          nxrecord::DisablesNewCrossDatabaseReferences(target)) {
        rc = ERR_NX_FOREIGN_REFERENCE;
      } else if (target != nullptr && source != nullptr) {
        short id = 0;
        // The target base supplies the id under which it knows the source; if that is 5, the
        // record gets D = 5. The id starts at 0, so D is defined even if the lookup leaves it
        // unset, and a failure does not replace an earlier error.
        const int known = target->GetDatabaseId(source, id, 1);
        if (known < 0 && rc >= 0) rc = known;
        s.D = static_cast<u16>(id);
      }
    }
  }
  if (!returns) (void)r->nts_SetRef(s);
  // The reference is written even when rc is already an error. A write failure replaces success or
  // a warning, but not an earlier error.
  const int put = nxrecord::PutRef(buffer, s);
  if (put < 0 && rc >= 0) rc = put;
  return rc;
}
