// The object-level pass of the database check. It only reads: records come
// from the data file in cluster order, objects through the read path
// without lock or watch, extent entries through the bucket's look-up.
#include <cstdio>
#include <string>

#include "inc/internal/nxblkanalyse.h"
#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxcheckanalyse.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepairbuf.h"
#include "nxcore/storage/check_report.h"
#include "nxcore/storage/walk_progress.h"

namespace {

// The kind mask the pass selects records with: data records.
constexpr u8 kRecordSelection = 20;
// A record whose kind lacks this bit is only counted in internal1; Analyse skips it before reading
// its content.
constexpr u32 kUserRecordHead = 0x4u;
constexpr u32 kRecordBufferSize = 1024;
// The section is given up for a moment after so many records.
constexpr u32 kRecordsPerSection = 4;

// The extent look-up sets at most one of these per record, because it tests them in one if-else
// chain.
constexpr u32 kExtentLetters = NxCHECK_NOT_IN_EXTENT | NxCHECK_WRONG_BLOCK | NxCHECK_WRONG_CLASS | NxCHECK_WRONG_VERSION;
// A finding needs one of these letters. A conflict alone, or a scan that fails without proven
// damage, adds none and shows only in counters and report lines.
constexpr u32 kFindingLetters = BLK_ANA_CHECKSUM | BLK_ANA_UNREADABLE | NxCHECK_NO_CLASS | NxCHECK_NO_VERSION | kExtentLetters;

// Constructing a std::string from a null pointer is undefined, so a null text becomes an empty one
// here.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Both counters move together, so withConflict stays the subset of counter whose records had a
// conflict.
void Count(u32& counter, bool conflict, u32& withConflict) {
  ++counter;
  if (conflict) ++withConflict;
}

// The class description of a class id, the last one found kept.
class ClassCache {
 public:
  explicit ClassCache(NxClassDict* dict) : dict_(dict) {}
  int Find(const NxClassId& id, NxMetaPersClass*& cls) {
    // The null test keeps the default lastId_ from matching before a first success. Only successes
    // are kept, so an id that failed is looked up again each time.
    if (last_ != nullptr && (id != lastId_) == 0) {
      cls = last_;
      return 0;
    }
    // The result stays null on failure; Analyse relies on that to skip the object scan for a
    // record without a class description.
    cls = nullptr;
    NxMetaType* type = nullptr;
    int rc = dict_ != nullptr ? dict_->GetWithVersion(&type, id) : ERR_NX_NO_DICTIONARY;
    if (rc >= 0) {
      cls = type != nullptr ? type->cast2NxMetaPersClass() : nullptr;
      if (cls == nullptr) rc = ERR_NX_NO_CLASSDESC;
    }
    if (rc < 0) return rc;
    last_ = cls;
    lastId_ = id;
    return 0;
  }
  // Whether a persistent class of the number exists in another version.
  bool KnowsNumber(u16 classNumber, std::string& name) const {
    // Asked after Find has failed for the full id, so a hit by number alone means that the class
    // is known but not in the record's version. The name is set only when the result is true.
    NxMetaType* type = nullptr;
    if (dict_ == nullptr || dict_->Get(&type, static_cast<unsigned int>(classNumber)) < 0 || type == nullptr ||
        type->cast2NxMetaPersClass() == nullptr) {
      return false;
    }
    name = Text(type->GetTypeName());
    return true;
  }

 private:
  NxClassDict* dict_;
  NxMetaPersClass* last_ = nullptr;
  NxClassId lastId_;
};

// The scan of one object at level 40 and above: the read path without
// lock or watch, every offset of its table inside the record, and at level
// 50 every member and reference walked.
int ScanObject(NxLocalAdmin* admin, NxTransactionResource* resource, NxRef& ref, const NxRecordHeader& header,
               NxMetaPersClass* cls, unsigned level, bool& damaged) {
  // Tells proven damage of the content from other failures, such as a missing bucket, which also
  // come back as negative codes.
  damaged = false;
  NxBase* base = admin->GetBase();
  NxMgr* objects = base != nullptr ? base->GetNxMgr() : nullptr;
  if (objects == nullptr) return ERR_NX_NOT_OPENED;
  NxBucket* bucket = nullptr;
  int rc = objects->GetBucket(ref.clid, bucket, 1);
  if (rc < 0) return rc;
  u16 ok = 0;
  u16 found = 0;
  NxObjId id = ref.oid;
  NxPersClassBuffer buffer(ok, resource, id, found, NxBC_MODE_READ, NxDEEP);
  if (ok == 0 || buffer.GetBufInfo() == nullptr) return ERR_NX_ALREADY_DELETED;
  NxRecordHeader fresh(ref, header.GetProps());
  (void)buffer.WriteHeader(fresh);  // the read replaces the record anyway
  rc = admin->GetBuffer(resource, &buffer, ref, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, bucket, 0, nullptr,
                        nullptr, nullptr, cls);
  if (rc >= 0) {
    // The walk runs only after the offset table has passed, since it goes through the same buffer.
    // Either failure is reported as the one code ERR_NX_BUFFER_CORRUPTED.
    int checked = buffer.CheckVarTab(cls);
    if (checked >= 0 && level >= NxCHECK_LEVEL_OBJECT_WALK) {
      checked = NxCheckWalkRecord(base, resource, buffer, ref);
    }
    if (checked < 0) {
      damaged = true;
      rc = ERR_NX_BUFFER_CORRUPTED;
    }
  }
  // Reached after a failed read as well as a good one, so a registration made by the read does not
  // outlive the scan. The earlier returns leave before the read.
  NxObjMgr* registry = admin->GetObjMgr();
  // Nothing is left to take back when the read registered nothing.
  if (registry != nullptr) (void)registry->UnregisterClient(resource, nullptr, nullptr, ref, 0, 1);
  return rc;
}

}  // namespace

_CheckEvent::~_CheckEvent() {
  // The successors go one by one: a long list must not recurse.
  _CheckEvent* rest = next;
  next = nullptr;
  while (rest != nullptr) {
    _CheckEvent* after = rest->next;
    // Unlinked before the delete, so the destructor of this event finds no successor. With A, B,
    // C, deleting A deletes B and then C from this one loop, never nested deeper than one level.
    rest->next = nullptr;
    delete rest;
    rest = after;
  }
}

ObjectLevelAnalyse::ObjectLevelAnalyse(NxLocalAdmin* adminIn, std::FILE* logIn) : admin(adminIn), log(logIn) {}

ObjectLevelAnalyse::~ObjectLevelAnalyse() = default;

// The caller must hold the check section, since the loop leaves it before entering it again, and
// text must have room for kTextSize bytes. The counters are not reset here, so a second call on
// the same object adds to them. Reaching the end of the file returns 0; a stop returns
// ERR_NX_BREAK and keeps the findings made so far.
int ObjectLevelAnalyse::Analyse(ZIRO* file, BlkStateParam* state, unsigned char kind, BlkAnalyseObj* analysis,
                                unsigned level, _CheckEvent*& events, char* text) {
  (void)kind;  // the records are always selected as data records
  if (level == 0) return 0;
  NxBase* base = admin != nullptr ? admin->GetBase() : nullptr;
  if (base == nullptr || file == nullptr || state == nullptr || analysis == nullptr || text == nullptr) {
    return ERR_NX_NOT_OPENED;
  }
  NxClassDict* dict = base->GetDictionary();
  NxTransactionResource* resource = base->CurrentTransactionResource();
  NxTransactionContext* context = resource;
  NxThreadMgr* sections = nx_storage::CheckSections(base);
  NxBucket* extent = nullptr;
  // Below this level extent stays null: no extent letter is set, and the counts of possibly
  // fixable and probably good objects do not move.
  if (level >= NxCHECK_LEVEL_SYSTEM_INDEX) {
    NxMgr* objects = base->GetNxMgr();
    const int rc = objects != nullptr ? objects->GetBucket(NxClassId(0, 0), extent, 1) : ERR_NX_NOT_OPENED;
    if (rc < 0) return rc;
  }
  ClassCache classes(dict);
  nx_storage::WalkProgress progress(base->GetExcept(), state->used);
  MemFile record(static_cast<int>(kRecordBufferSize), static_cast<int>(kRecordBufferSize));
  ZIROIterator it(context, file, kRecordSelection);
  u32 walked = 0;
  int rc = 0;
  for (;;) {
    rc = it.Next();
    if (rc < 0) break;
    const u32 id = it.cluster;
    if (progress.Stop(id) || NIXO_Service_hasStopped() != 0) {
      rc = ERR_NX_BREAK;
      break;
    }
    // Happens before the 4th, 8th, 12th record is read, so no record content is held in use across
    // the gap.
    if (++walked % kRecordsPerSection == 0) {
      _ExitCS(sections, base, nx_storage::kCheckSectionName);
      _BeginCS(sections, base, nx_storage::kCheckSectionName);
    }
    const u32 tail = it.GetTailNumCluster();
    BlkAnalyseItem* known = nullptr;
    u32 at = 0;
    // A conflict is not detected here; it is taken from an item that the analysis already holds
    // for this cluster.
    const bool listed = analysis->Search(id, known, at) == 0 && known != nullptr;
    const bool conflict = listed && (known->kind & BLK_ANA_CONFLICT) != 0;
    u32 letters = 0;
    if ((it.kind & kUserRecordHead) == 0) {
      ++internal1;
      continue;
    }

    // The record itself.
    u32 length = 0;
    // Reaching the end of the record while filling the buffer is a normal result and is turned
    // into 0 below. A record that is too short is caught later by ReadRecordHeader.
    int read = file->Read(context, id, length, &record, nullptr);
    if (read < 0 && read != SEC_ERR_END_OF_FILE) {
      read = NxSecMapErrorCodes(read);
      std::snprintf(text, kTextSize, "unable to read record : #%u", id);
      (void)admin->Trace(NxString(text), read);
      if (log != nullptr) std::fprintf(log, "\n%s --> %d", text, read);
      // Other read errors are traced and logged but set no letter, so they leave no finding in the
      // analysis.
      if (read == ERR_NX_CHECKSUM_ERROR) letters |= BLK_ANA_CHECKSUM;
    } else {
      read = 0;
    }
    NxRecordHeader header;
    unsigned recordLength = 0;
    NxRef ref;
    ref.oid.B = id;
    // Internal records stay out of the object counters. A checksum error in one is dispatched only
    // if a listener is interested.
    if (admin->IsInternalRecord(id) != 0) {
      if (read == ERR_NX_CHECKSUM_ERROR && admin->InterestedListener(1, NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD) != 0) {
        u16 slot = 0;
        // The search starts at slot 1, so a slot of 0 in the event means that no internal record
        // id matched.
        for (int s = 1; s < admin->NumInternalRecord() && slot == 0; ++s) {
          if (admin->GetInternalRecordId(static_cast<u32>(s)) == id) slot = static_cast<u16>(s);
        }
        const NxCorruptedRecordEventInt event(base, ERR_NX_CHECKSUM_ERROR, id, slot, &record);
        (void)admin->Dispatch(&event);  // a report; the pass goes on
      }
    } else if (read < 0) {
      // Counted as defect but not in totalObjects, because no header could be read.
      ++defectObjects;
      if (read == ERR_NX_CHECKSUM_ERROR) events = new _CheckEvent(ref, id, read, events);
    } else if (admin->ReadRecordHeader(record, header, recordLength) < 0) {
      // Too short to hold a header: nothing of it can be trusted.
      ++totalObjects;
      Count(corruptObjects, conflict, corruptWithConflict);
      ++defectObjects;
      letters |= BLK_ANA_UNREADABLE;
      events = new _CheckEvent(ref, id, ERR_NX_BUFFER_CORRUPTED, events);
    } else {
      ++totalObjects;
      ref = header.GetRef();
      // The cluster the record was found at replaces the number stored in its header, so the
      // extent entry is compared with the real place.
      ref.oid.B = id;

      // The extent of all objects.
      bool inExtent = false;
      u32 extentBlock = 0;
      NxClassId extentClass;
      if (extent != nullptr) {
        // The look-up writes what the extent holds into its argument. It gets a copy, so that ref
        // keeps the record's own values for the comparisons.
        NxRef entry = ref;
        const int lookup = extent->RefreshObjRef(resource, entry);
        if (lookup < 0) {
          letters |= NxCHECK_NOT_IN_EXTENT;
          // A failed look-up always sets the letter, but only a damaged index counts as a
          // mismatch. A plain miss is counted further down as valid or corrupt outside the extent.
          if (lookup == ERR_NX_CHECKSUM_ERROR || lookup == ERR_NX_INDEX_LOGICAL_CORRUPTED) ++extentMismatches;
        } else if (entry.oid.B != id) {
          // For a record at cluster 120 whose entry names 95, the letter is set and 95 is kept for
          // the report.
          letters |= NxCHECK_WRONG_BLOCK;
          extentBlock = entry.oid.B;
          ++extentMismatches;
        } else if ((entry.clid != ref.clid) != 0) {
          // With a record of class 7 version 2, an entry 7v1 gives the wrong version and an entry
          // 9v2 the wrong class.
          letters |= entry.clid.classNumber == ref.clid.classNumber ? NxCHECK_WRONG_VERSION : NxCHECK_WRONG_CLASS;
          extentClass = entry.clid;
          ++extentMismatches;
        } else {
          inExtent = true;
        }
      }

      // The class of the record.
      NxMetaPersClass* cls = nullptr;
      int classError = 0;
      std::string className;
      const char* classKind = "class :";
      if (level >= NxCHECK_LEVEL_SCHEMA) {
        classError = classes.Find(ref.clid, cls);
        if (classError < 0) {
          if (classes.KnowsNumber(ref.clid.classNumber, className)) {
            letters |= NxCHECK_NO_VERSION;
            classKind = "no version :";
            Count(noVersionObjects, conflict, noVersionWithConflict);
          } else {
            letters |= NxCHECK_NO_CLASS;
            classKind = "no class";
            Count(noClassObjects, conflict, noClassWithConflict);
          }
          events = new _CheckEvent(ref, id, classError, events);
          // cls is null here, so the scan below is skipped and the object enters defectObjects
          // only once.
          ++defectObjects;
        } else {
          className = Text(cls->GetTypeName());
        }
      }

      // The object's members and references.
      int scan = 0;
      bool unchecked = false;
      if (level >= NxCHECK_LEVEL_OBJECT_SCAN && cls != nullptr) {
        bool damaged = false;
        NxRef scanned = ref;
        scan = ScanObject(admin, resource, scanned, header, cls, level, damaged);
        if (damaged) {
          letters |= BLK_ANA_UNREADABLE;
          events = new _CheckEvent(ref, 0, ERR_NX_BUFFER_CORRUPTED, events);
        }
        if (scan == ERR_NX_NO_PERMISSION) {
          // Not looked at: it must not pass for a sound object.
          unchecked = true;
          ++uncheckedObjects;
        } else if (scan < 0) {
          // Failures other than a missing permission count as corrupt, even when ScanObject did
          // not set damaged.
          Count(corruptObjects, conflict, corruptWithConflict);
          ++defectObjects;
        }
      }
      const bool corrupt = (letters & BLK_ANA_UNREADABLE) != 0 || (scan < 0 && !unchecked);
      // An entry with the wrong class or version still leads to this block, so it does not put the
      // object outside the extent.
      const bool outside = (letters & (NxCHECK_NOT_IN_EXTENT | NxCHECK_WRONG_BLOCK)) != 0;
      if (outside) {
        // An object that lacks only its class version still counts as valid here.
        if ((letters & (BLK_ANA_UNREADABLE | NxCHECK_NO_CLASS)) != 0) {
          ++corruptNotInExtent;
        } else {
          ++validNotInExtent;
        }
      }
      const bool fixable = (conflict || corrupt) && outside;
      if (fixable) ++possibleFixable;
      // Of records in conflict, this is one that the extent points to with the same block and
      // class, and that shows no corruption.
      if (conflict && inExtent && !corrupt) ++probablyGood;

      // The report of the object.
      if (conflict || corrupt || classError < 0 || scan < 0 || (extent != nullptr && !inExtent)) {
        NxString printed;
        (void)ref.PrintToNxString(printed);
        // The temporary string from Text lives until the call ends, so its c_str stays valid;
        // longer output is cut at kTextSize.
        std::snprintf(text, kTextSize, "%s, %s %s (v%d)", Text(printed).c_str(), classKind, className.c_str(),
                      static_cast<int>(header.classVersion));
        nx_storage::CheckLine(admin, log, text, 0);
        std::string second = "   ";
        // The line starts as three blanks, so a size above 3 means that a part is already there: a
        // blank goes before the first part, a comma before the later ones.
        const auto part = [&](const std::string& what) { second += (second.size() > 3 ? ", " : " ") + what; };
        if (conflict) part("has conflicts");
        if (corrupt) part("is corrupt");
        char where[96];
        if (extent != nullptr) {
          if (inExtent) {
            part("is in AllSet");
          } else if ((letters & NxCHECK_WRONG_BLOCK) != 0) {
            std::snprintf(where, sizeof where, "is in AllSet but with secid : %u", extentBlock);
            part(where);
          } else if ((letters & (NxCHECK_WRONG_CLASS | NxCHECK_WRONG_VERSION)) != 0) {
            std::snprintf(where, sizeof where, "is in AllSet but with class id : %uv%u",
                          static_cast<unsigned>(extentClass.classNumber), static_cast<unsigned>(extentClass.version));
            part(where);
          } else {
            part("is NOT in AllSet");
          }
        }
        if (fixable) part("could be cleaned");
        if (unchecked) part("is not checked");
        if (scan < 0) second += " --> " + std::to_string(scan);
        nx_storage::CheckLine(admin, log, second.c_str(), 0);
      }
    }

    // The finding, when the pass found something a letter shows.
    if ((letters & kFindingLetters) != 0) {
      const u32 shape = tail == 0 ? NxCHECK_COMPACT : NxCHECK_DISTRIBUTED;
      if (listed) {
        // The bits are added, so a conflict noted earlier stays in the item.
        known->kind |= letters | shape;
      } else {
        // The item covers the clusters without the tail: 5 clusters with a tail of 2 give 3.
        auto* finding = new BlkAnalyseItem(id, it.GetNumCluster() - tail, kRecordSelection | letters | shape);
        u32 index = 0;
        if (analysis->SortInsert(finding, index, false) < 0) delete finding;  // the count lines still tell
      }
    }
  }
  if (rc == SEC_ERR_END_OF_FILE) return 0;
  // ERR_NX_BREAK is already a code of the upper layer, so it bypasses the mapping meant for
  // storage errors.
  return rc == ERR_NX_BREAK ? rc : NxSecMapErrorCodes(rc);
}
