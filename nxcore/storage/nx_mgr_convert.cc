// Record version conversion: a record read under another version of its
// class, or written back in the version it was read in, is converted
// between the two layouts as the application's conversion decision says;
// the application may convert the object itself.
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxcanonic.h"
#include "inc/nxbufinfo.h"
#include "inc/nxcallback.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/nxversioninfo.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxmgr.h"

namespace {

// Room the converted record gets beyond the source's data.
constexpr u32 kConversionSlack = 64;
// The read mode bit of filling a source-layout object for a handler.
constexpr int kHandlerSourceMode = 0x4;

// The application's decision: 0 default conversion, 6 none, 2 failure,
// anything else is passed back.
int Decide(NxBase* base, NxVersionInfo& note) {
  NxExcMgr* decider = base != nullptr ? base->GetExcMgr(1) : nullptr;
  return decider != nullptr ? decider->DetermineObjectConversion(note)
                            : NxDefaultExceptionCallback().DetermineObjectConversion(note);
}

// The converted data replaces the source buffer's, which is then read
// from its first member. The buffer's length counts the record's prefix
// in front of the data: without it the last bytes of the converted record,
// a variable member's as a rule, would lie past the buffer's end.
void TakeConverted(NxPersClassBuffer* source, NxPersClassBuffer& converted) {
  MemFile* from = converted.GetBIData();
  MemFile* to = source->GetBIData();
  if (from == nullptr || to == nullptr || source->GetBufInfo() == nullptr) return;
  to->Exchange(from);
  source->SetDataLen(converted.GetKnownDataLen() + source->GetBufInfo()->GetPrefixSize());
  source->ResetPosition();
}

}  // namespace

int NxMgr::ConvertBuffer(NxTransactionResource* resource, NxObject* obj, NxRef& ref,
                         NxMetaPersClass* target, NxPersClassBuffer* buffer, unsigned short reason,
                         int mode) {
  if (target == nullptr || buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxBase* base = resource != nullptr && resource->GetBase() != nullptr ? resource->GetBase() : base_;
  NxClassDict* dictionary = base != nullptr ? base->GetDictionary() : nullptr;

  // 1. The description of the stored version and the decision.
  NxMetaType* type = nullptr;
  int decision =
      dictionary != nullptr ? dictionary->GetWithVersion(&type, ref.clid) : ERR_NX_NO_DICTIONARY;
  NxMetaPersClass* source = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
  if (decision == 0 && source == nullptr) decision = ERR_NX_NO_CLASSDESC;
  if (decision == 0 && source->GetState() != NxREADYFORWORK) decision = source->Prepare();
  NxVersionInfo note;
  if (decision == 0) {
    note.stored = source->GetHandle();
    note.current = target->GetHandle();
    note.conversionKind = reason;
    note.ref = ref;
    decision = Decide(base, note);
  }

  // 2. A temporary id for the records and objects made here.
  const NxObjId temp = NextTempSurr();
  int rc = 0;
  if (temp.IsNull()) rc = ERR_NX_OUT_OF_OBJECT_IDENTIFIERS;

  // 3. and 4. The default conversion into a record of the target layout.
  NxObjId tempId = temp;
  u16 found = 0;
  NxPersClassBuffer converted(resource, tempId, target->GetNumVarParams(),
                              target->GetFixedParamSize(), found, buffer->GetDepthMode());
  bool convertedReady = false;
  if (rc == 0 && decision == NxCONVERSION_DEFAULT) {
    NxRecordHeader sourceHeader;
    (void)buffer->ReadHeader(sourceHeader);
    const u32 sourceLen = buffer->GetBufInfo() != nullptr ? buffer->GetBufInfo()->GetDataLen() : 0;
    (void)converted.ResizeBIData(sourceLen + kConversionSlack);
    buffer->ResetPosition();
    converted.ResetPosition();
    rc = target->ConvertBuffer(buffer, &converted, source);
    if (rc < 0) {
      const bool passOn = base != nullptr && (base->GetRunningMode() & NxRM_FAILED) != 0;
      rc = passOn ? rc : ERR_NX_CONVERSION_FAILED;
    } else {
      rc = 0;
      ref.clid.version = target->GetDescId().version;
      NxRecordHeader header(ref, NxProperties(sourceHeader.flags));
      (void)converted.WriteHeader(header);
      if (note.handler == nullptr) {
        TakeConverted(buffer, converted);
      } else {
        convertedReady = true;
      }
    }
  }

  // 5. The decision's outcome.
  if (rc == 0) {
    if (decision == NxCONVERSION_FAIL) {
      rc = ERR_NX_BREAK;
    } else if (decision != NxCONVERSION_DEFAULT && decision != NxCONVERSION_SUPPRESS) {
      rc = decision;
    }
  }

  // 6. The application's handler converts the object itself.
  if (rc == 0 && note.handler != nullptr && source != nullptr) {
    NxObjectSpace* space = resource != nullptr ? resource->GetObjectSpace() : nullptr;
    NxObjId sourceId = temp;
    NxPtr2SurrTuple* sourceEntry = nullptr;
    // The stored version seldom has code in the program: its object is
    // canonic then, whether or not the dictionary allows generic access.
    NxObject* sourceObject =
        source->Cast2NxObject(source->_Make(base, &sourceId, sourceEntry, nullptr, 1));
    NxObject* targetObject = obj;
    NxObjId targetId = NextTempSurr();  // the source object holds the first
    if (sourceObject == nullptr || sourceEntry == nullptr) rc = ERR_NX_CANNOT_CREATE_OBJECT;
    if (rc == 0) {
      buffer->ResetPosition();
      rc = source->GetBuffer(source->Cast2Base(sourceObject), buffer, 0, mode | kHandlerSourceMode);
      sourceObject->oid = ref.oid;
    }
    bool targetMade = false;
    if (rc >= 0 && targetObject == nullptr) {
      NxPtr2SurrTuple* targetEntry = nullptr;
      targetObject = target->Cast2NxObject(target->Make(base, &targetId, targetEntry, nullptr));
      targetMade = targetObject != nullptr;
      if (targetObject == nullptr || targetEntry == nullptr) rc = ERR_NX_CANNOT_CREATE_OBJECT;
    }
    if (rc >= 0 && convertedReady) {
      TakeConverted(buffer, converted);
      rc = target->GetBuffer(target->Cast2Base(targetObject), buffer, 0, mode);
    }
    if (rc >= 0) {
      note.sourceObject = sourceObject;
      note.targetObject = targetObject;
      rc = note.handler->HandleObjectConversion(note);
      if (rc >= 0 && obj == nullptr) {
        buffer->ResetPosition();
        rc = target->StoreBuffer(target->Cast2Base(targetObject), buffer, NX_FORMAT_MEMORY);
      }
    }
    // The objects made here go again, out of the object space first.
    if (sourceObject != nullptr) {
      sourceObject->oid = temp;
      if (space != nullptr) (void)space->nts_UnRegister(temp, sourceObject);
      source->DestroyObject(MadeInstanceOf(source, sourceObject));
    }
    if (targetMade) {
      if (space != nullptr) (void)space->nts_UnRegister(targetId, targetObject);
      target->DestroyObject(MadeInstanceOf(target, targetObject));
    }
    tempSurr_.fetch_sub(1);
    if (rc >= 0) {
      ref.clid.version = target->GetDescId().version;
      rc = obj != nullptr ? NxCONVERSION_SUPPRESS : 0;
    }
  }

  // 7. The temporary id goes back.
  tempSurr_.fetch_sub(1);
  return rc;
}
