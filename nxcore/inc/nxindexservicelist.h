// The index services a local administration has loaded, one entry per
// service name with the service it got from the service's module. The
// list owns its entries; the services belong to their modules and are
// handed back by the administration (UnloadIndexService) before an entry
// goes.
//
// Not thread-safe: the administration's callers hold the base's locks.
#ifndef NX_NXCORE_INC_NXINDEXSERVICELIST_H_
#define NX_NXCORE_INC_NXINDEXSERVICELIST_H_

#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxIndexFileInformation;
class NxIndexService;

struct NX_EXPORT NxIndexServiceListEntry {
  NxString name;
  NxIndexService* service = nullptr;  // not owned
};

class NX_EXPORT NxIndexServiceList {
 public:
  NxIndexServiceList();
  // Frees the entries that are left (not their services).
  ~NxIndexServiceList();
  NxIndexServiceList(const NxIndexServiceList&) = delete;
  NxIndexServiceList& operator=(const NxIndexServiceList&) = delete;

  u32 GetCount() const { return list_.GetCount(); }
  // The entry at a position: 0, or the list's error past the end.
  int Get(u32 position, NxIndexServiceListEntry*& entry) const;
  // The entry's service (null when there is none) or name (empty); Get's
  // result.
  int GetIndexService(u32 position, NxIndexService*& service) const;
  int GetIndexServiceName(u32 position, NxString& name) const;
  // The position of the entry of that name that has a service, else -1.
  int FindIndexService(const NxString& name, NxIndexService*& service) const;
  // Appends the entry, which the list owns from now on.
  int Append(NxIndexServiceListEntry* entry);
  // ERR_NX_INDEX_SERVICE_ALREADY_IN_LIST when the name is listed.
  int AppendIndexService(const NxString& name, NxIndexService* service);
  // Frees the entry and removes it; the name form answers 0 for a name
  // that is not listed.
  int DeleteIndexService(u32 position);
  int DeleteIndexService(const NxString& name);
  // The first service's index-file information (status type 5); services
  // that answer ERR_NX_NOT_IMPL are passed over. 0 and null for an empty
  // list. The caller deletes the information.
  int GetIndexFileInformation(NxIndexFileInformation*& information) const;

 private:
  // Of owned NxIndexServiceListEntry*; mutable because the container's
  // reads are not const, though they change nothing.
  mutable NxCList list_;
};

#endif  // NX_NXCORE_INC_NXINDEXSERVICELIST_H_
