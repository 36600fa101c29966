// The list of a reference query as the requests carry it: its references
// going out, a flag byte per element (and a moved element's new reference)
// coming back. Kept apart from the job headers, whose names clash with the
// list's.
#ifndef NX_CLIENTSERVER_REF_QUERY_LIST_H_
#define NX_CLIENTSERVER_REF_QUERY_LIST_H_

#include <memory>
#include <vector>

#include "inc/nxobjid.h"
#include "sys/nxplatform.h"

class NxQRefList;

namespace nxrefquery {

// Element flags: the object matched; it did not; its reference moved.
inline constexpr u8 kMatched = 0x01;
inline constexpr u8 kNotMatched = 0x02;
inline constexpr u8 kMoved = 0x04;

struct Element {
  u8 flags = 0;
  NxRef ref;  // meaningful with kMoved
};

struct ListDeleter {
  void operator()(NxQRefList* list) const;
};
using ListPtr = std::unique_ptr<NxQRefList, ListDeleter>;

// A list of the references in order; null without memory.
ListPtr MakeList(const std::vector<NxRef>& refs);
// The references of the list, in order.
std::vector<NxRef> RefsOf(NxQRefList& list);
// The flags and references of the list's elements, in order.
std::vector<Element> ElementsOf(NxQRefList& list);
u32 CountOf(const NxQRefList& list);
// The server's answer for the first answered.size() elements: each takes
// its flags, and a moved one its new reference (the list is then marked
// changed). With an update mode every element stays; without one those
// that did not match leave the list.
void Apply(NxQRefList& list, const std::vector<Element>& answered, u16 updateMode);

}  // namespace nxrefquery

#endif  // NX_CLIENTSERVER_REF_QUERY_LIST_H_
