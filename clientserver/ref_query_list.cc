/*
 * Turns references into a query list and back, and merges a server's answer into such a list.
 * MakeList builds the list from a vector, RefsOf and ElementsOf read one out, and Apply walks the
 * answer in step with the list.
 */
#include "clientserver/ref_query_list.h"

#include <new>

#include "inc/nxqreflist.h"

namespace nxrefquery {

void ListDeleter::operator()(NxQRefList* list) const { delete list; }

ListPtr MakeList(const std::vector<NxRef>& refs) {
  ListPtr list(new (std::nothrow) NxQRefList(static_cast<int>(refs.size())));
  if (list == nullptr) return list;
  for (const NxRef& ref : refs) {
    NxQRef element;
    element.ref = ref;
    // A failed append drops the whole list, so the caller never gets one that lacks references.
    if (list->Append(element) < 0) return ListPtr();
  }
  return list;
}

std::vector<NxRef> RefsOf(NxQRefList& list) {
  std::vector<NxRef> refs;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    NxQRef element;
    if (list.NxLList::Get(i, &element) == 0) refs.push_back(element.ref);
  }
  return refs;
}

std::vector<Element> ElementsOf(NxQRefList& list) {
  std::vector<Element> elements;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    NxQRef element;
    if (list.NxLList::Get(i, &element) != 0) continue;
    elements.push_back({static_cast<u8>(element.state), element.ref});
  }
  return elements;
}

u32 CountOf(const NxQRefList& list) { return list.GetCount(); }

void Apply(NxQRefList& list, const std::vector<Element>& answered, u16 updateMode) {
  u32 at = 0;
  for (const Element& e : answered) {
    NxQRef element;
    if (list.NxLList::Get(at, &element) != 0) return;
    element.state = e.flags;
    if ((e.flags & kMoved) != 0) {
      element.ref = e.ref;
      list.flags |= NxQRefList::kForeign;
    }
    if (updateMode != 0 || (e.flags & kNotMatched) == 0) {
      (void)list.Update(at, &element);
      // Moves on only when the element stays, since a deletion brings the next one to this index.
      // Flags 1, 2, 1 without an update mode use the indexes 0, 1, 1.
      ++at;
    } else {
      (void)list.NxLList::Delete(at, 0);
    }
  }
}

}  // namespace nxrefquery
