// The client processes of a database server, as its administration client
// lists them: one item per process and the owning list of them.
//
// Not thread-safe: a list belongs to the caller that fills it.
#ifndef NX_INC_NXPROCINFO_H_
#define NX_INC_NXPROCINFO_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NX_EXPORT NxProcessInfoItem {
 public:
  NxProcessInfoItem() = default;
  NxProcessInfoItem(const NxProcessInfoItem& other) = default;
  // Copies every field.
  NxProcessInfoItem& operator=(const NxProcessInfoItem& other) = default;
  virtual ~NxProcessInfoItem();

  u32 pid = 0;
  u32 threadCount = 0;
  u32 requestedThreadCount = 0;
  u32 messagesIn = 0;
  u32 messagesOut = 0;
  NxDateTime started;
  NxString databaseName;
  NxString information;
  NxString hostName;
};

// Pointers to items, which the list owns.
class NX_EXPORT NxProcessInfoList : public NxLList {
 public:
  NxProcessInfoList();
  ~NxProcessInfoList() override;
  NxProcessInfoList(const NxProcessInfoList&) = delete;
  NxProcessInfoList& operator=(const NxProcessInfoList&) = delete;

  // The item at pos; ERR_NX_RANGE when there is none.
  int ElementByPos(unsigned pos, NxProcessInfoItem*& item) const;
  // The first item of that process; ERR_NX_CLIENT_NOT_FOUND when none.
  int ElementByPid(unsigned pid, NxProcessInfoItem*& item) const;
  // Appends the item, which the list then owns (also when appending
  // failed); a null item is refused with ERR_NX_ILLEGAL_PARAMETER.
  int Append(const NxProcessInfoItem* item);
  // Frees every item and empties the list.
  int Clear() override;
};

#endif  // NX_INC_NXPROCINFO_H_
