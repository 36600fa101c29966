// The read path's collecting and preloading: a client's record joins its
// buffer collection, and the records it references are read along with it
// as the transaction's access pattern and the dictionary's preload limits
// allow, so that they travel with their root.
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxrefcontainers.h"
#include "inc/nxsmpio.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

// The trace level of preloading: the key "preload" of the section "debug",
// read once per process; 1 a short line per preloaded record, 2 and more
// a long one, 0 nothing.
std::atomic<int> traceLevel{-1};

int PreloadTraceLevel() {
  std::atomic<int>& level = traceLevel;
  int value = level.load(std::memory_order_acquire);
  if (value >= 0) return value;
  value = 0;
  if (NxConfig* config = DefaultConfig()) {
    const std::string path[] = {"debug", ""};
    int read = 0;
    if (config->Get(std::string("preload"), read, path) == 0 && read > 0) value = read;
  }
  level.store(value, std::memory_order_release);
  return value;
}

void Print(const char* text) {
  if (smp_io* console = GetConsole()) *console << text;
}

// Whether the entry just read is its member's last: the next entry is
// looked at for containers and members of more than one element.
u16 IsLastEntry(const NxSubObjQueue& entries, NxSubObjQueuePosition pos, NxMember* member) {
  if (member->cast2NxContainerMember() == nullptr && member->GetNumArrItems() <= 1) return 1;
  NxMember* next = nullptr;
  NxRef ref;
  u32 flags = 0;
  if (entries.GetNextEntry(pos, next, ref, flags) != 0) return 1;
  return next != member ? 1 : 0;
}

}  // namespace

void NxLocalAdminForgetPreloadTrace() { traceLevel.store(-1, std::memory_order_release); }

int NxLocalAdmin::CollectAndPreload(NxTransactionResource* resource, NxPersClassBuffer* buffer,
                                    const NxRef& ref, const NxSubObjQueue* entries,
                                    NxPCBufCollection* collection, u16 flags, bool add,
                                    u16 clientRead, u32 depth, u32* remaining, NxRef* origin,
                                    NxUniqueRefs* visited, NxMetaPersClass* cls) {
  // 1. Each object is collected and walked once per read, whatever the
  // references' cycles.
  std::optional<NxUniqueRefs> own;
  if (visited == nullptr) visited = &own.emplace();
  const int seen = visited->Add(ref);
  if (seen == ERR_NX_RANGE) return 0;
  if (seen < 0) return seen;
  // 2.
  int rc = add ? collection->Add(*buffer) : 0;
  if (rc < 0 || entries == nullptr) return rc;
  const u32 subDepth = depth + 1;
  NxClassDict* dict = base_->GetDictionary();
  _NxAccessPatternDir* patterns = dict != nullptr ? dict->GetAccessPatternDir() : nullptr;
  const u32 maxDepth = patterns != nullptr ? patterns->GetMaxPreloadDepth() : 0;
  const u16 patternId = resource->GetActiveAccessPatternId();
  const bool implicit = (resource->GetModelFlags() & NX_TXN_PROPS_NO_IMPLICIT_POINTERS) == 0;
  const int trace = PreloadTraceLevel();
  // 3.
  NxSubObjQueuePosition pos;
  rc = entries->InitR(nullptr, &pos);
  NxMember* member = nullptr;
  NxMember* previous = nullptr;
  u32 run = 0;  // consecutive entries of the member before this one
  NxRef sub;
  u32 entryFlags = 0;
  while (rc == 0 && entries->GetNextEntry(pos, member, sub, entryFlags) == 0) {
    run = member != nullptr && member == previous ? run + 1 : 0;
    previous = member;
    if (sub.IsInvalid()) continue;
    // 4. On-demand references are preloaded as the pattern and the limits
    // decide; every other reference is read (registered) implicitly.
    bool candidate = false;
    if ((entryFlags & NxSubObjQueue::kOnDemandFlag) != 0) {
      if (patternId == 0 || sub.D != 0 || member == nullptr) continue;
      if (subDepth > maxDepth) {
        if (trace > 0) Print("[preload limited by maxPreloadDepth]");
        continue;
      }
      if (*remaining == 0) {
        if (trace > 0) Print("[preload limited by maxPreloadObjects]");
        continue;
      }
      u16 visit = 0;
      rc = member->VisitMemberPredicate(dict, patternId, static_cast<int>(subDepth), run,
                                        IsLastEntry(*entries, pos, member), visit, cls);
      if (rc < 0 || visit == 0) continue;
      candidate = true;
      --*remaining;
    } else if (!implicit) {
      continue;
    }
    const unsigned before = collection->GetCount();
    // 5.
    u16 registered = 0;
    u16 found = 0;
    NxObjId id = sub.oid;
    NxPersClassBuffer subBuffer(registered, resource, id, found, NxBC_MODE_READ, NxDEEP);
    if (registered == 0) {
      if (candidate) ++*remaining;
      continue;
    }
    NxBucket* slot = nullptr;
    int read = GetBuffer(resource, &subBuffer, sub, nullptr, nullptr, clientRead, found, nullptr,
                         collection, static_cast<u16>(0x0004 | (flags & 0x0008)), slot, subDepth,
                         remaining, origin, visited, nullptr);
    // 6. A reference to an object that is gone costs nothing.
    const bool failed = read < 0;
    if (read == ERR_NX_ALREADY_DELETED) read = 0;
    if (candidate) {
      if (failed || collection->GetCount() == before) {
        ++*remaining;
      } else {
        if (trace > 0) {
          char line[96];
          if (trace == 1) {
            std::snprintf(line, sizeof line, "[preload:%d-%u#%u,%d] ", sub.oid.H, sub.oid.L,
                          sub.oid.B, sub.clid.classNumber);
          } else {
            std::snprintf(line, sizeof line, "[preload:%d-%u#%u,%d of %d-%u] ", sub.oid.H,
                          sub.oid.L, sub.oid.B, sub.clid.classNumber, origin->oid.H,
                          origin->oid.L);
          }
          Print(line);
        }
        if (NxBufInfo* info = subBuffer.GetBufInfo()) info->SetDependOID(origin->oid);
      }
    }
    if (read == ERR_NX_BUCKET_NOT_FOUND) read = 0;
    rc = read;
  }
  return rc;
}
