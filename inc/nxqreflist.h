// The references a comparison collects for a sub-query (NxQRefList): they
// wait there until the sub-query is answered for all of them at once, and
// the client/server layer carries them with a reference query.
//
// Not thread-safe: a list belongs to the compare arguments of one query
// run.
#ifndef NX_INC_NXQREFLIST_H_
#define NX_INC_NXQREFLIST_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxset.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxQTree;

// One collected reference.
struct NxQRef {
  // State bits.
  static constexpr u32 kMatched = 0x0001;
  static constexpr u32 kNotMatched = 0x0002;
  static constexpr u32 kMoved = 0x0004;  // replaced by the object's new place

  NxRef ref;
  u32 state = 0;
  // The position of the object whose comparison collected the reference,
  // or, in a copy made per database, the reference's place in the
  // caller's list.
  u32 position = 0;
};
static_assert(sizeof(NxQRef) == 24, "a collected reference is 24 bytes");

class NX_EXPORT NxQRefList : public NxLList {
 public:
  // Flag bits.
  static constexpr u16 kForeign = 0x0001;  // a reference of another database (or a move)

  NxQRefList();
  explicit NxQRefList(int capacity);

  // Moves to offset (NxSTART), current + offset (NxCURRENT) or
  // count - 1 + offset (NxEND) when that lies inside the list; otherwise
  // ERR_NX_RANGE and the position stays.
  int Seek(int offset, NxSeekMode mode);
  // Reads the element at the current position (NxCURRENT with offset 0)
  // or at the place Seek moves to; ERR_NX_RANGE on any failure.
  using NxLList::Get;
  int Get(NxQRef& out, int offset, NxSeekMode mode);
  // Overwrites the element at the current position; ERR_NX_RANGE.
  int Put(NxQRef& in);
  // Removes the element at the current position (the next one moves in);
  // ERR_NX_RANGE.
  using NxLList::Delete;
  int Delete(int shrink);
  // Appends (the position stays); ERR_NX_OVERFLOW when the list cannot
  // grow.
  int Append(NxQRef& in);
  // Drops every reference collected since the mark was recorded (the
  // list's length then) and puts the position at the mark.
  void Clear2LastPos();
  // Empties the list; position, mark, database number and flags become 0,
  // the query tree stays.
  int Clear() override;

  u32 GetCurrentPos() const { return currentPosition; }
  // Records the present length as the point Clear2LastPos rolls back to.
  void SetMark() { mark = GetCount(); }
  u32 GetMark() const { return mark; }

  u32 currentPosition = 0;
  u32 mark = 0;
  NxQTree* queryTree = nullptr;  // the sub-query element; not owned
  i16 databaseNumber = 0;        // as the owning base numbers it; 0 the base itself
  u16 flags = 0;
};

#endif  // NX_INC_NXQREFLIST_H_
