// The query-tree walks that must not recurse: trees can be as deep as the
// depth limit (32768 levels), far more than a kernel thread's stack holds
// frames for. Every whole-tree operation of the element classes runs one
// of these with an explicit stack.
#ifndef NX_NXCORE_QUERY_QTREE_WALK_H_
#define NX_NXCORE_QUERY_QTREE_WALK_H_

#include <string>
#include <vector>

#include "nxcore/inc/nxqtelem.h"

struct NxQTreeBuilder {
  // Moves e's direct sub-elements into out and clears e's links to them.
  static void DetachChildren(NxQTElem* e, std::vector<NxQTElem*>& out);
  // Deletes the elements and everything below them.
  static void DeleteAll(std::vector<NxQTElem*>& pending);
  static void DeleteTree(NxQTElem* e);

  // The build of one element with its operands into *slot (see
  // _TreeBuild). An operator given as `top` has its operands built.
  static int Build(NxMetaPersClass* cls, NxQuery* query, u16 negate, u16& sortCount,
                   NxQTElem** slot, NxQTElem* parent, int depth, NxBoolOpElem* top);

  static NxQTElem* CloneTree(NxQTElem* source, int& result);
  static int GenQueueTree(NxQTElem* root, NxQuery* query);
  static void PrintTree(NxQTElem* root, NxString& out, u32 flags);
  static int MarkSortSubTrees(NxQTElem* root);
  static int ClearSortValue(NxQTElem* root, NxQSortValue* values);
  static void SetIncrementPtr(NxQTElem* root, u16 on);

  // The text of one element's own line, without its sub-elements.
  static void PrintOwnLine(NxQTElem* e, std::string& out, u32 flags);
  static void PrintPrefix(NxQTElem* e, std::string& out, u32 flags);
  static void PrintElementInfo(NxQTElem* e, std::string& out, u32 flags);
  static void PrintMemberInfo(NxMemberElem* e, std::string& out, u32 flags);
  // A copy of the one element, without sub-elements.
  static NxQTElem* CopyOne(NxQTElem* e);
};

namespace nxqtree {

inline u32 Depth(u32 flags) { return flags & 0xFF; }
inline u32 Detail(u32 flags) { return (flags >> 8) & 0xFF; }
// The flags of a child: one level deeper (kept within the depth's byte),
// continuing no line and with branch markers.
inline u32 ChildFlags(u32 flags) {
  const u32 depth = Depth(flags) < 0xFF ? Depth(flags) + 1 : 0xFF;
  return (flags & ~(0xFFu | NxQTP_NO_PREFIX | NxQTP_NO_BRANCH)) | depth;
}
// The relation characters of a compare operator: "<", ">", "=" as set.
std::string RelationText(u16 op);
// Appends printf-formatted text.
void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends the text to an NxString, within its largest size.
void AppendTo(NxString& out, const std::string& text);

}  // namespace nxqtree

#endif  // NX_NXCORE_QUERY_QTREE_WALK_H_
