// Helpers the local bucket's files share.
#ifndef NX_NXCORE_OBJLAYOUT_LOCAL_BUCKET_INTERNAL_H_
#define NX_NXCORE_OBJLAYOUT_LOCAL_BUCKET_INTERNAL_H_

#include <string>

#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxIndexService;
class NxIndexSpec;
class NxLocalBucketCru;
class NxPositionSpec;
class NxPositionalIndexService;
class NxLocalAdmin;
class NxMetaPersClass;
class NxMetaType;
class NxTypeMgr;

namespace nxbucket {

// Read flags of the objects a batch or a search finds. A register-only
// read (a client's read with a collection) leaves its buffer out of the
// collection, so a read that is handed a collection (the server's, whose
// records travel with the references) reads and collects each record.
inline constexpr u16 kRegisterOnly = 0x0004;
inline constexpr u16 kCollectRecords = 0;

// The persistent class a description stands for: its linked description,
// or the description itself.
NxMetaPersClass* LinkedPersClass(NxMetaType* desc);
std::string Text(const NxString& s);
NxTypeMgr* Types();
// The stored size of one value of a fixed-size type.
u32 StoredSize(char type);
// The nodes an index of one entry per object opens its node cache for (the
// object class's extent and every member index): a large transaction's
// next commit finds the nodes the last one changed still cached. The index
// file's byte budget bounds what the caches hold.
inline constexpr u16 kObjectIndexNodes = 10000;
// The administration's session on the named index service, opened when it
// is not (opened then tells so); ERR_NX_INDEX_SERVICE_LOAD without a
// service.
int TakeSession(NxLocalAdmin* admin, const NxString& name, u16 create, NxIndexService*& service,
                bool& opened);
// The local cursor a position spec is, or null.
NxLocalBucketCru* LocalCursor(NxPositionSpec* spec);
// The positional service of an index spec, or null.
NxPositionalIndexService* Positional(const NxIndexSpec* spec);
// Index numbers below 1 are keyed by the object id: -2 and 0 both name
// the extent.
inline bool SameIndex(short a, short b) { return (a == -2 ? 0 : a) == (b == -2 ? 0 : b); }
// A new local cursor of the bucket on the index (CreatePositionSpec), or
// null with the reason in rc.
NxLocalBucketCru* NewLocalCursor(NxLocalBucket* bucket, NxTransactionResource* resource, short indexId, int& rc);
// Adds an entry to the thread's error details: the code, the object, the
// place (class and index) and the operation.
void AddErrorDetail(int code, const NxRef& ref, const NxString& place, const char* operation);
// The trace mask of the notifications is read again on next use.
void ForgetTraceMask();

}  // namespace nxbucket

#endif  // NX_NXCORE_OBJLAYOUT_LOCAL_BUCKET_INTERNAL_H_
