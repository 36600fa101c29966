// The object-level pass of the database check: every object record of the
// data file is read, its class looked up, its entry in the extent of all
// objects compared and, at the higher levels, its members and references
// read; what is wrong becomes a finding in the data file's findings list, a
// report line and, for damaged records, a check event.
//
// Not thread-safe: one pass runs on the check's thread, which holds the
// administration's section (the pass leaves and re-enters it every four
// records).
#ifndef NX_NXCORE_INC_NXCHECKANALYSE_H_
#define NX_NXCORE_INC_NXCHECKANALYSE_H_

#include <cstdio>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class BlkAnalyseObj;
class BlkStateParam;
class NxLocalAdmin;
class ZIRO;

// Object levels of the check; each does what the lower ones do.
inline constexpr unsigned NxCHECK_LEVEL_CHECKSUMS = 10;
inline constexpr unsigned NxCHECK_LEVEL_SCHEMA = 20;
inline constexpr unsigned NxCHECK_LEVEL_SYSTEM_INDEX = 30;
inline constexpr unsigned NxCHECK_LEVEL_OBJECT_SCAN = 40;
inline constexpr unsigned NxCHECK_LEVEL_OBJECT_WALK = 50;

// Finding bits the object pass sets beyond the block analysis's own.
inline constexpr u32 NxCHECK_NO_VERSION = 0x4000000u;
inline constexpr u32 NxCHECK_NO_CLASS = 0x2000000u;
inline constexpr u32 NxCHECK_WRONG_CLASS = 0x100000u;
inline constexpr u32 NxCHECK_WRONG_BLOCK = 0x400000u;
inline constexpr u32 NxCHECK_NOT_IN_EXTENT = 0x200000u;
inline constexpr u32 NxCHECK_WRONG_VERSION = 0x800000u;
inline constexpr u32 NxCHECK_COMPACT = 0x100u;
inline constexpr u32 NxCHECK_DISTRIBUTED = 0x200u;

// One problem the object pass found, in a list it fills at the head. The
// list's owner deletes the head, which deletes every successor.
struct NX_EXPORT _CheckEvent {
  _CheckEvent(const NxRef& refIn, u32 blockIn, i32 resultIn, _CheckEvent* nextIn)
      : next(nextIn), ref(refIn), block(blockIn), result(resultIn) {}
  ~_CheckEvent();
  _CheckEvent(const _CheckEvent&) = delete;
  _CheckEvent& operator=(const _CheckEvent&) = delete;

  _CheckEvent* next;
  NxRef ref;   // as far as known
  u32 block;   // 0 when found after the record was read and converted
  i32 result;
};

class NX_EXPORT ObjectLevelAnalyse {
 public:
  // admin is borrowed for the pass; log may be null.
  ObjectLevelAnalyse(NxLocalAdmin* admin, std::FILE* log);
  ~ObjectLevelAnalyse();
  ObjectLevelAnalyse(const ObjectLevelAnalyse&) = delete;
  ObjectLevelAnalyse& operator=(const ObjectLevelAnalyse&) = delete;

  // Walks every object record of file (whose status is state) at level;
  // findings go into analysis, problem records to the head of events, and
  // text is the caller's scratch line (at least kTextSize bytes). kind is
  // not used. 0 at the end of the file, ERR_NX_BREAK when the event
  // receiver or a service stop ends it, or the first error that stops it
  // (the extent's bucket, an unreadable file).
  int Analyse(ZIRO* file, BlkStateParam* state, unsigned char kind, BlkAnalyseObj* analysis,
              unsigned level, _CheckEvent*& events, char* text);

  static constexpr unsigned kTextSize = 1024;

  NxLocalAdmin* admin;
  std::FILE* log;
  u32 deletedObjects = 0;
  u32 defectObjects = 0;
  u32 convertedObjects = 0;
  u32 refreshedObjects = 0;
  u32 totalObjects = 0;
  u32 corruptObjects = 0;
  u32 corruptWithConflict = 0;
  u32 noClassObjects = 0;
  u32 noClassWithConflict = 0;
  u32 noVersionObjects = 0;
  u32 noVersionWithConflict = 0;
  u32 internal1 = 0;
  u32 internal2 = 0;
  u32 validNotInExtent = 0;
  u32 corruptNotInExtent = 0;
  u32 corruptInExtent = 0;
  u32 possibleFixable = 0;
  u32 probablyGood = 0;
  u32 extentMismatches = 0;  // between the data file and the extent of all objects
  // Objects the reader had no right to read: never looked at.
  u32 uncheckedObjects = 0;
};

#endif  // NX_NXCORE_INC_NXCHECKANALYSE_H_
