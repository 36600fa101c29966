// The index file inspector: opens an index file read-only through its
// multi-index manager, without a database session, a file transaction
// manager or a transaction, and reports the index dictionary, the entries
// of one index, or the entries of one key through the virtual callbacks a
// subclass implements.
//
// NxBlockIdReporter collects the block ids of the objects an index refers
// to into a bit string; NxGetReferencedBlksForIndex runs it over one index
// of a file.
//
// Owns the multi-index manager and its cursor; the type and thread managers
// are borrowed and must outlive the inspector. Not thread-safe.
#ifndef NX_INDEXSERVICE_DOZ_USER_H_
#define NX_INDEXSERVICE_DOZ_USER_H_

#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxbitstring.h"
#include "sys/nxplatform.h"

class DOZ;
class NxEncryption;
struct im_stat_t;
struct membdsc_t;
struct mimcru_t;

// How IndexEntryCallback reports an entry.
enum IndexEntryCallbackMode {
  kIndexEntryWalk = 0,       // an entry of a walk
  kIndexEntryKey = 1,        // an entry with the searched key
  kIndexEntryAfterKey = 2,   // the first entry after those
  kIndexEntryPosition = 3,   // a position report: descriptors carry the search's
                             // traversal record, value points to the position (double)
};

class NX_EXPORT NxDozUser {
 public:
  // The IM id slot of an index that could not be opened.
  static constexpr u16 kNotOpened = 0xFFFF;
  // Room for the dictionary entry of one index.
  static constexpr int kNameRoom = 29;
  static constexpr u16 kDescriptorRoom = 10;
  // Room for a searched key.
  static constexpr u32 kKeyRoom = 256;

  NxDozUser(NxTypeMgr* typeMgr, NxThreadMgr* threadMgr);
  NxDozUser(const NxDozUser&) = delete;
  NxDozUser& operator=(const NxDozUser&) = delete;
  // Closes an open file.
  virtual ~NxDozUser();

  virtual int DictionaryEntryCallback(u16 position, int nameLength, const char* name, im_stat_t* status,
                                      u16 descriptorCount, membdsc_t* descriptors) = 0;
  virtual int IndexStartedCallback(u16 position, const char* name, u32 entries) = 0;
  virtual int IndexFinishedCallback(u16 position) = 0;
  virtual int IndexEntryCallback(u32 number, u8* key, u8* data, u16 descriptorCount, membdsc_t* descriptors,
                                 void* value, u16 lengthAdjustment, IndexEntryCallbackMode mode) = 0;
  virtual int ErrorCallback(int code, const char* text) = 0;

  // Opens the file read-only and every index of its dictionary; the
  // result of the last call. A failure to open the file leaves the
  // manager in place until CloseIndexFile.
  int OpenIndexFile(const char* fileName, NxEncryption* encryption);
  int CloseIndexFile();
  int NumberOfEntries(u16 imId);
  int ListTreeDictionary();
  // Reports the entries of one key (mode 0: every duplicate, then the
  // entry after them; otherwise the first one and its position). -1 for
  // a compound index or a key type other than typeId.
  int SearchKey(u16 position, char typeId, void* key, int mode);
  // Reports entries first to first + count - 1 (count 0xFFFFFFFF: to the
  // end) of the index at a dictionary position.
  int PrintTree(u16 position, u32 first, u32 count);

 protected:
  NxTypeMgr* typeMgr_;
  DOZ* doz_ = nullptr;  // owned; null while no file is open
  NxThreadMgr* threadMgr_;
  u16 indexCount_ = 0;
  u16* imIds_ = nullptr;         // owned; one IM id per dictionary position
  mimcru_t* cursor_ = nullptr;   // owned
  char dataType_ = NxREF_T;
  void* dataValue_ = nullptr;    // owned; a value of dataType_ during a walk

 private:
  struct Entry;
  // The dictionary entry at a position with its descriptors.
  int ReadEntry(u16 position, Entry& entry);
  // The same for a walk or a search: a failure is also reported.
  int ReadEntryReporting(u16 position, Entry& entry);
  // The IM id of a position; kNotOpened when there is none.
  u16 ImIdAt(u16 position) const;
  // Chooses the data type for an index and makes its value buffer.
  void MakeDataValue(const im_stat_t& status);
  void FreeDataValue();

  NxTransactionContext context_;  // the context of every call; joins no transaction
};

// Sets the bit of the block id of every object an index refers to.
class NX_EXPORT NxBlockIdReporter : public NxDozUser {
 public:
  explicit NxBlockIdReporter(_NxBitString& bits);
  // Closes an open file while the reporter's own managers still live.
  ~NxBlockIdReporter() override;

  int DictionaryEntryCallback(u16 position, int nameLength, const char* name, im_stat_t* status,
                              u16 descriptorCount, membdsc_t* descriptors) override;
  int IndexStartedCallback(u16 position, const char* name, u32 entries) override;
  int IndexFinishedCallback(u16 position) override;
  int IndexEntryCallback(u32 number, u8* key, u8* data, u16 descriptorCount, membdsc_t* descriptors,
                         void* value, u16 lengthAdjustment, IndexEntryCallbackMode mode) override;
  int ErrorCallback(int code, const char* text) override;

  // The first failure to set a bit; 0 when none.
  int Error() const { return error_; }

 private:
  _NxBitString& bits_;
  NxThreadMgr ownThreads_;
  NxTypeMgr ownTypes_{NxRECENT_TMGR_VERSION};
  i32 error_ = 0;
};

// Sets in bits the block ids of the objects that the index at a dictionary
// position of an index file refers to (the bits cleared first). The first
// failure of the open or the walk, of setting a bit, or of the close; else
// the walk's result (1502: the end of the index was reached).
NX_EXPORT int NxGetReferencedBlksForIndex(_NxBitString& bits, const char* fileName, u16 position);

#endif  // NX_INDEXSERVICE_DOZ_USER_H_
