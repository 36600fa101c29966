// The list of the index services a local administration has loaded.
#include "nxcore/inc/nxindexservicelist.h"

#include "inc/internal/nxindexservice.h"
#include "inc/nxerror.h"

// Keeps named index services in list order, each in a heap-allocated entry that the list owns. The
// underlying list stores pointers to entries, which is why its calls are given the address of a
// pointer variable. Lookups by position go through Get, and both the removal by name and the
// destructor end in the removal by position, the one place where a listed entry is freed.
// Positions are not lasting handles, since a removal changes the count.
NxIndexServiceList::NxIndexServiceList() : list_(sizeof(NxIndexServiceListEntry*), 4, nullptr) {}

// Removes from the end, so no remaining entry has to change its position.
NxIndexServiceList::~NxIndexServiceList() {
  while (GetCount() > 0) (void)DeleteIndexService(GetCount() - 1);
}

int NxIndexServiceList::Get(u32 position, NxIndexServiceListEntry*& entry) const {
  entry = nullptr;
  return list_.Get(position, &entry);
}

// On failure service is set to null as well, so the caller never keeps an old pointer.
int NxIndexServiceList::GetIndexService(u32 position, NxIndexService*& service) const {
  NxIndexServiceListEntry* entry = nullptr;
  const int rc = Get(position, entry);
  service = entry != nullptr ? entry->service : nullptr;
  return rc;
}

int NxIndexServiceList::GetIndexServiceName(u32 position, NxString& name) const {
  NxIndexServiceListEntry* entry = nullptr;
  const int rc = Get(position, entry);
  name = entry != nullptr ? entry->name : NxString();
  return rc;
}

// Answers the position, or -1 both for an unknown name and for an entry that cannot be read. An
// entry without a service does not match, even if its name does.
int NxIndexServiceList::FindIndexService(const NxString& name, NxIndexService*& service) const {
  service = nullptr;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxIndexServiceListEntry* entry = nullptr;
    if (Get(i, entry) != 0) return -1;
    if (entry != nullptr && entry->service != nullptr && entry->name == name) {
      service = entry->service;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int NxIndexServiceList::Append(NxIndexServiceListEntry* entry) {
  return list_.Insert(GetCount(), &entry);
}

int NxIndexServiceList::AppendIndexService(const NxString& name, NxIndexService* service) {
  NxIndexService* listed = nullptr;
  if (FindIndexService(name, listed) >= 0) return ERR_NX_INDEX_SERVICE_ALREADY_IN_LIST;
  auto* entry = new NxIndexServiceListEntry;
  entry->name = name;
  entry->service = service;
  const int rc = Append(entry);
  // A refused entry is not in the list, so nothing else would free it.
  if (rc < 0) delete entry;
  return rc;
}

int NxIndexServiceList::DeleteIndexService(u32 position) {
  NxIndexServiceListEntry* entry = nullptr;
  const int rc = Get(position, entry);
  if (rc != 0) return rc;
  // The pointer was fetched beforehand, because the slot that holds it is dropped next.
  delete entry;
  return list_.Delete(position, 0);
}

int NxIndexServiceList::DeleteIndexService(const NxString& name) {
  for (u32 i = 0; i < GetCount(); ++i) {
    NxIndexServiceListEntry* entry = nullptr;
    const int rc = Get(i, entry);
    if (rc != 0) return rc;
    // Returns at once after the first match, so the loop never goes on with positions that the
    // removal has shifted. A name that is not listed gives 0.
    if (entry != nullptr && entry->name == name) return DeleteIndexService(i);
  }
  return 0;
}

// The first service that implements the file status decides the result; later ones are not asked.
// On success the caller receives the record itself, which is not freed here. With no such service
// the result is 0 and information stays null, so callers must test both.
int NxIndexServiceList::GetIndexFileInformation(NxIndexFileInformation*& information) const {
  information = nullptr;
  for (u32 i = 0; i < GetCount(); ++i) {
    NxIndexService* service = nullptr;
    const int got = GetIndexService(i, service);
    if (got != 0) return got;
    if (service == nullptr) continue;
    NxIndexStatus* status = nullptr;
    const int rc = service->GetStatus(nullptr, NxIndexStatus::NxIS_FILE, status, nullptr);
    // Tested ahead of the general failure check, so that a service without this status passes the
    // question on to the next one.
    if (rc == ERR_NX_NOT_IMPL) {
      delete status;
      continue;
    }
    if (rc < 0) {
      delete status;
      return rc;
    }
    // The kind is compared before the cast, as static_cast does not verify the record's real type.
    if (status != nullptr && status->kind == NxIndexStatus::kFileInformation) {
      information = static_cast<NxIndexFileInformation*>(status);
      return rc;
    }
    delete status;  // a service that answers another kind of record has no file to tell
    return rc;
  }
  return 0;
}
