// The private state a base keeps out of its public layout: its exception
// manager, reconnect context, encryption and recoding descriptions, the
// mapped server string, the schema-modification session, parameter sets,
// its item in the root's list of open bases, the member conversion map and
// the derived-class lists. Every NxBase owns one.
//
// Not thread-safe except where an operation says so.
#ifndef NX_INC_NXBASEIMPL_H_
#define NX_INC_NXBASEIMPL_H_

#include <atomic>

#include "inc/nxbase.h"
#include "inc/nxexcmgr.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBaseListItem;
class NxDerivedList;
class NxDerivedListTable;
class NxMemberConversionMap;
class NxMetaClass;
class NxBaseReConnectContext;
class NxEncryptionDesc;
class NxIdServerSessionInterface;
class NxParameterSet;
class NxTransaction;

class NX_EXPORT NxBaseImpl : public NxExcMgr {
 public:
  // Every added field null, zero or empty.
  explicit NxBaseImpl(NxBase* base);
  ~NxBaseImpl() override;
  NxBaseImpl(const NxBaseImpl&) = delete;
  NxBaseImpl& operator=(const NxBaseImpl&) = delete;

  // Deletes the present base parameters and keeps `params`.
  void SetBaseParams(NxParameterSet* params);

  // Re-encryption in progress: the flag lives in the recoding description
  // when there is one, else in the encryption description.
  unsigned short IsRecoding() const;
  // ERR_NX_ENCRYPTION_DESC_IS_NOT_SET without either description.
  int SetRecoding();
  void ClearRecoding();
  void ClearRecodingDesc();
  void ClearEncryptionDesc();
  // Deletes the reconnect context when there is one.
  void DeleteReConnectContext();

  // The base's member conversion map, made on first use and owned by the
  // record; null when it could not be made. Thread-safe: concurrent first
  // calls end with one map.
  NxMemberConversionMap* GetMemberConversionMap(unsigned short x);
  // Empties the map, if made. Its arrays are keyed by the addresses of
  // class descriptions: whoever replaces descriptions clears it, so that a
  // new description at a freed address finds no stale array.
  void ClearMemberConversionMap();

  // The list of the classes derived from `cls`, made on first use and
  // owned by the record; null when it could not be made. Thread-safe. The
  // thread that makes a list fills it; another thread asking in that
  // moment gets the list before it is filled.
  NxDerivedList* GetDerivedList(NxMetaClass* cls);

  NxBaseReConnectContext* reConnectContext = nullptr;  // owned
  NxEncryptionDesc* encryptionDesc = nullptr;          // owned
  NxEncryptionDesc* recodingDesc = nullptr;            // owned
  // Bit 0: start secure communication after connecting; bit 1: channel
  // encryption is set up.
  u32 flags = 0;
  const NxParameterSet* openParams = nullptr;  // not owned
  // The qualified server the base connected to ("LOCAL" in-process); the
  // root's search compares it.
  NxString serverString;
  // The class-id server session of the dictionary's running schema
  // modification; released with its CallDestructor.
  NxIdServerSessionInterface* idServerSession = nullptr;
  NxParameterSet* baseParams = nullptr;  // owned
  NxBaseListItem* item = nullptr;        // the base's item in the root's list; not owned
  // Both made on first use and published by a compare-and-exchange; owned.
  NxMemberConversionMap* memberConversionMap = nullptr;
  NxDerivedListTable* derivedLists = nullptr;
  // Releases of the base's objects under way, and the thread that closes
  // the base while it does (an address of that thread's own; null
  // otherwise): a close waits for the releases counted before it, and a
  // release that finds the mark takes the reader lock instead of reading
  // what the close frees (see nxdbapi::ReleaseGuard).
  std::atomic<u32> releasesUnderWay{0};
  std::atomic<const void*> closingThread{nullptr};
};

// Makes a transaction current for a block of code and restores the
// previous one when the block ends. Does nothing with the behaviour by base.
class NX_EXPORT NxChangeCurrentTransaction {
 public:
  NxChangeCurrentTransaction(NxBase* base, NxTransaction* t);
  ~NxChangeCurrentTransaction();
  NxChangeCurrentTransaction(const NxChangeCurrentTransaction&) = delete;
  NxChangeCurrentTransaction& operator=(const NxChangeCurrentTransaction&) = delete;

 private:
  NxBase* base_;
  NxTransaction* previous_;
};

#endif  // NX_INC_NXBASEIMPL_H_
