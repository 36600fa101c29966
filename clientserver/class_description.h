// A class of a dictionary as the server administration describes it to a
// client: its id and name, then per member the member's offset in the
// record (after the block file's record header), its name, its kind flags
// and the one or two classes it names.
//
// Member flags: 0x1 variable size, 0x2 base type, 0x4 reference, 0x8
// embedded class, 0x10 container (0x20 more for a collection set), 0x40 a
// map, whose key kind is in bits 8 to 11 and value kind in bits 12 to 15
// (the same kinds), key offset in bits 16 to 23 and value offset in bits
// 24 to 31. A base type's class is its type id with version 0.
#ifndef NX_CLIENTSERVER_CLASS_DESCRIPTION_H_
#define NX_CLIENTSERVER_CLASS_DESCRIPTION_H_

#include <vector>

#include "inc/nxerror.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

class NxClassDict;

struct NX_EXPORT NxClassDescription {
  struct Member {
    i32 offset = 0;
    NxString name;
    i32 flags = 0;
    NxClassId first;
    NxClassId second;
  };
  NxClassId id;
  NxString name;
  std::vector<Member> members;

  // The description's fields in wire order; a count the rest of the body
  // cannot hold is refused before anything is sized (`bodyLeft`).
  template <class Io>
  int Transfer(Io& io, u16 /*v*/, u32 bodyLeft = 0) {
    u32 unused = 0;
    i32 count = static_cast<i32>(members.size());
    io.Value(&id, NxCLID_T);
    io.Str(name);
    io.U32(unused);
    io.I32(count);
    if constexpr (Io::kReading) {
      constexpr u32 kSmallestMember = 4 + 4 + 4 + 4 + 4;
      if (io.rc == 0 && (count < 0 || static_cast<u64>(count) * kSmallestMember > bodyLeft)) {
        io.rc = ERR_NXC_DATA_LOST;
      }
      if (io.rc == 0) members.resize(static_cast<size_t>(count));
    }
    for (Member& member : members) {
      if (io.rc != 0) break;
      io.I32(member.offset);
      io.Str(member.name);
      io.I32(member.flags);
      io.Value(&member.first, NxCLID_T);
      io.Value(&member.second, NxCLID_T);
    }
    return io.rc;
  }
};

// Describes the class `id` of the dictionary, with `headerSize` added to
// each member's offset: 0, ERR_NX_NO_CLASSDESC when the type is no class,
// or the lookup's failure.
NX_EXPORT int NxDescribeClass(NxClassDict* dictionary, const NxClassId& id, const NxTypeMgr* types,
                              u16 headerSize, NxClassDescription& out);

#endif  // NX_CLIENTSERVER_CLASS_DESCRIPTION_H_
