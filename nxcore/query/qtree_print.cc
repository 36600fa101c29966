// Printing query trees as indented text for the query traces: one line
// per element, the left operand of an operator above it and the right one
// below, sub-trees and compound components one level deeper.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxqestimation.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqplanelem.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/query/qtree_walk.h"

namespace nxqtree {

// Turns query-tree elements into trace text. The Print methods collect it in a std::string and
// copy it to the caller's NxString at the end through AppendTo, which cuts what does not fit.
// PrintTree walks a tree with a stack of its own and leaves each element's line to PrintOwnLine,
// which adds the prefix and the details from PrintMemberInfo or PrintElementInfo. One flags word
// steers them: its low byte is the depth, the next byte the amount of detail, and named bits
// switch parts on or off. ChildFlags derives the flags of the next level.
void Appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had. A 600-character result leaves 511
  // characters in the buffer, so 511 are appended; a negative result appends nothing.
  if (n > 0) out.append(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

std::string RelationText(u16 op) {
  std::string text;
  // The order of the tests makes combined bits read as usual: LT with EQ gives "<=", LT with GT
  // gives "<>". With no bit set the text is empty.
  if ((op & NxCMP_LT) != 0) text += '<';
  if ((op & NxCMP_GT) != 0) text += '>';
  if ((op & NxCMP_EQ) != 0) text += '=';
  return text;
}

void AppendTo(NxString& out, const std::string& text) {
  // Compared before subtracting because room is unsigned: a string that is already full would
  // otherwise get a huge room instead of 0.
  const size_t room = NxSTRING_MAX_BUFFER - 1 > out.Len() ? NxSTRING_MAX_BUFFER - 1 - out.Len() : 0;
  const size_t n = text.size() < room ? text.size() : room;
  if (n > 0) out += NxString(text.c_str(), static_cast<u16>(n));
}

}  // namespace nxqtree

using nxqtree::Appendf;

namespace {

// Text past the largest string is cut anyway; a walk stops producing it.
constexpr size_t kPrintLimit = NxSTRING_MAX_BUFFER;

// The name of the member at the index of the declaring class.
std::string MemberName(NxMemberElem* e) {
  // The cached parameter saves the dictionary lookup. Without it the declaring class is looked up
  // and the member taken by its index.
  NxMemberParam* param = e->GetCachedParam();
  if (param != nullptr && param->GetMember() != nullptr) {
    return param->GetMember()->GetMemberName().StrGet();
  }
  NxClassDict* dict = static_cast<NxClassDict*>(e->GetDictionary());
  NxMetaType* desc = nullptr;
  if (dict != nullptr && dict->GetWithVersion(&desc, e->GetDeclaringClassId()) == 0 &&
      desc != nullptr && desc->cast2NxMetaClass() != nullptr) {
    NxMetaClass* cls = desc->cast2NxMetaClass();
    if (e->GetMemberIndex() < cls->GetNumMember()) {
      NxMember* m = static_cast<NxMember*>(cls->GetMemberSet().nts_Element(e->GetMemberIndex()));
      if (m != nullptr) return m->GetMemberName().StrGet();
    }
  }
  return "???";
}

std::string ClassName(NxMemberElem* e, const NxClassId& id) {
  NxClassDict* dict = static_cast<NxClassDict*>(e->GetDictionary());
  NxMetaType* desc = nullptr;
  if (dict != nullptr && dict->GetWithVersion(&desc, id) == 0 && desc != nullptr) {
    return desc->GetTypeName().StrGet();
  }
  return "???";
}

std::string Spaces(u32 levels) { return std::string(2 * static_cast<size_t>(levels), ' '); }

}  // namespace

void NxQTreeBuilder::PrintPrefix(NxQTElem* e, std::string& out, u32 flags) {
  if ((flags & NxQTP_NO_PREFIX) != 0) return;
  const u32 depth = nxqtree::Depth(flags);
  if (depth == 0) return;
  // Each level takes two columns, the last pair being the marker: depth 3 gives four spaces and
  // then "/-". Depth 0 gets neither.
  out += Spaces(depth - 1);
  NxQTElem* parent = e->GetParent();
  const char* marker = "  ";
  if ((flags & NxQTP_NO_BRANCH) == 0 && parent != nullptr) {
    // The side comes from the element's parent link, not from the walk. An element that is neither
    // an operand nor below a sub-class element, such as a component of a compound, gets two blanks
    // so that the columns still line up.
    NxBoolOpElem* op = parent->cast2NxBoolOpElem();
    if (op != nullptr && op->left == e) {
      marker = "/-";
    } else if ((op != nullptr && op->right == e) || parent->cast2NxSubClassElem() != nullptr) {
      marker = "\\-";
    }
  }
  out += marker;
}

void NxQTreeBuilder::PrintElementInfo(NxQTElem* e, std::string& out, u32 flags) {
  const u32 detail = nxqtree::Detail(flags);
  const char* label = e->HasAttr(NxQTA_RESULT_BUILT) ? "FALSE:"
                      : e->HasAttr(NxQTA_INDEXED)   ? "Indexed:"
                                                    : "";
  if (detail > 39) Appendf(out, "(&:%p)", static_cast<void*>(e));
  NxQPlanElem* plan = e->GetPlanElem();
  // In the plan view with a detail below 4, an element that has a plan shows no position, label or
  // estimate. Both forms open a bracket here that is closed further down.
  if (plan != nullptr && detail < 4 && (flags & NxQTP_PLAN_VIEW) != 0) {
    out += "(";
  } else {
    if (e->GetCompPos() >= 0) Appendf(out, "[%hd] ", e->GetCompPos());
    Appendf(out, "(%sEst=%g", label, static_cast<double>(e->GetOptVal()));
  }
  // A sub-class element with a valid plan node 5 and sub-task 7 gives "==QPTask-7:QPNode-5" in the
  // plan view. At detail 4 without the plan view, "->>-QPTask-7" follows as well.
  if (plan != nullptr && plan->GetInterrest() != 0 &&
      (detail >= 4 || (flags & NxQTP_PLAN_VIEW) != 0)) {
    out += plan->IsValid() ? " ==" : " -[";
    NxSubClassElem* sub = e->cast2NxSubClassElem();
    NxQPlanElem* subTask = sub != nullptr ? sub->GetSubTask() : nullptr;
    if (subTask != nullptr) Appendf(out, "QPTask-%u:", static_cast<unsigned>(subTask->GetNumber()));
    Appendf(out, "%s%u", plan->cast2NxQPTask() != nullptr ? "QPTask-" : "QPNode-",
            static_cast<unsigned>(plan->GetNumber()));
    if (subTask != nullptr && (flags & NxQTP_PLAN_VIEW) == 0) {
      Appendf(out, "->>-QPTask-%u", static_cast<unsigned>(subTask->GetNumber()));
    }
  }
  out += ")";
  if (e->HasAttr(NxQTA_SORT_SUBTREE)) out += e->HasAttr(NxQTA_SORT_UNDER_SUBQUERY) ? "(ST+)" : "(ST)";
}

void NxQTreeBuilder::PrintMemberInfo(NxMemberElem* e, std::string& out, u32 flags) {
  // PrintOwnLine masks this flag out, so a tree print shows the full form; a direct
  // NxMemberElem::Print can ask for the bare name.
  if ((flags & NxQTP_NAME_ONLY) != 0) {
    out += MemberName(e);
    return;
  }
  if (e->negation != 0) out += "NOT ";
  if (e->countCmpOp != 0) {
    // Two count conditions have a word of their own: at least 1, and equal to the largest u32,
    // which means all elements rather than a number. Others show relation and count, such as {<=
    // 2}.
    if (e->count == 1 && e->countCmpOp == NxCMP_GTE) {
      out += "{EXIST}";
    } else if (e->count == 0xFFFFFFFF && e->countCmpOp == NxCMP_EQ) {
      out += "{FORALL}";
    } else {
      Appendf(out, "{%s %u}", nxqtree::RelationText(e->countCmpOp).c_str(), e->count);
    }
  }
  PrintElementInfo(e, out, flags);
}

void NxQTreeBuilder::PrintOwnLine(NxQTElem* e, std::string& out, u32 flags) {
  PrintPrefix(e, out, flags);
  // The first cast that succeeds decides the text. An element that none of them fits gets only its
  // prefix, without a line end.
  if (NxSortElem* sort = e->cast2NxSortElem()) {
    // sortPos counts from 0, so position 0 prints as "1.SORT".
    Appendf(out, "%u.SORT(%s) on '", static_cast<unsigned>(sort->sortPos) + 1,
            sort->sortOp != 0 ? "DESC" : "ASC");
    out += MemberName(sort);
    const char* typeName = sort->typeMgr != nullptr ? sort->typeMgr->NameGet(sort->baseTypeId) : "";
    Appendf(out, "' of %s; ", typeName != nullptr ? typeName : "");
    PrintElementInfo(sort, out, flags);
    out += ";\n";
  } else if (NxTypeElem* type = e->cast2NxTypeElem()) {
    out += "TYPE ";
    const bool fixed = type->typeMgr != nullptr && type->typeMgr->IsFixed(type->baseTypeId) != 0;
    const char* quote = fixed ? "'" : "\"";
    std::string value;
    void* memory = type->GetMemoryValue();
    // Without a value or a type manager the text stays empty and only the pair of quotes is
    // printed, single ones for a fixed type and double ones otherwise.
    if (memory != nullptr && type->typeMgr != nullptr) {
      NxString text;
      type->typeMgr->PrintToNxString(type->baseTypeId, text, memory, nullptr, type->numElements);
      if (text.StrGet() != nullptr) value = text.StrGet();
    }
    // The widths keep the text within Appendf's 512-byte buffer: 20 for the name, 3 for the
    // relation, 465 for the value and 8 other characters make 496, so the closing quote and brace
    // are not cut off.
    Appendf(out, "{'%.20s' %s %s%.465s%s}", MemberName(type).c_str(),
            nxqtree::RelationText(type->relation).c_str(), quote, value.c_str(), quote);
    PrintMemberInfo(type, out, flags & ~NxQTP_NAME_ONLY);
    out += ";\n";
  } else if (NxFullTextElem* text = e->cast2NxFullTextElem()) {
    out += "FULLTEXT ";
    PrintMemberInfo(text, out, flags & ~NxQTP_NAME_ONLY);
    const char* argument = text->argument.StrGet();
    Appendf(out, "{'%s' =<FT> %s%s%s}", MemberName(text).c_str(), "\"",
            argument != nullptr ? argument : "", "\"");
    PrintMemberInfo(text, out, flags & ~NxQTP_NAME_ONLY);
    out += ";\n";
  } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
    out += "SUBCLASS ";
    // A container of embedded objects prints [Set-Emb] at detail 4, and from detail 6 on the scope
    // class follows after ">>". `kind` records whether something stands before a separator.
    if (nxqtree::Detail(flags) > 3) {
      out += "[";
      bool kind = false;
      if (sub->HasAttr(NxQTA_REFERENCE)) {
        out += "Ond";
        kind = true;
      }
      if (sub->HasAttr(NxQTA_CONTAINER)) {
        out += "Set";
        kind = true;
      }
      if (sub->HasAttr(NxQTA_EMBEDDED)) {
        if (kind) out += "-";
        out += "Emb";
        kind = true;
      }
      if (nxqtree::Detail(flags) > 5) {
        if (kind) out += ">>";
        out += ClassName(sub, sub->scopeClassId);
      }
      out += "]";
    }
    out += " '" + MemberName(sub) + "' ";
    PrintMemberInfo(sub, out, flags & ~NxQTP_NAME_ONLY);
    out += ";\n";
  } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
    out += "COMPOUND ";
    PrintMemberInfo(compound, out, flags & ~NxQTP_NAME_ONLY);
    out += ";\n";
  } else if (NxLeakElem* leak = e->cast2NxLeakElem()) {
    out += "LEAK ";
    PrintMemberInfo(leak, out, flags & ~NxQTP_NAME_ONLY);
    out += ";\n";
  } else if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
    // A tree type other than the three tested prints as AND.
    const char* word = op->treeType == NxQT_OR     ? "OR"
                       : op->treeType == NxQT_XOR  ? "XOR"
                       : op->treeType == NxQT_NXOR ? "NXOR"
                                                   : "AND";
    out += word;
    PrintElementInfo(op, out, flags);
    out += ";\n";
  } else if (e->cast2NxTrueElem() != nullptr) {
    out += "TRUE\n";
  } else if (e->cast2NxFalseElem() != nullptr) {
    out += "FALSE\n";
  }
}

void NxQTreeBuilder::PrintTree(NxQTElem* root, NxString& out, u32 flags) {
  // A pending item is ready text, a single element's own line, or an element with what lies below
  // it. Keeping them on one stack brings them out in the order of the printed lines.
  struct Item {
    NxQTElem* e;   // null: write `text`
    u32 flags;
    bool ownLine;  // only the element's own line
    std::string text;
  };
  std::string text;
  std::vector<Item> pending;
  // A null root becomes a text item without text, so it prints nothing.
  pending.push_back({root, flags, false, {}});
  // Marks a child whose parent link does not lead back to the element it hangs from; from detail
  // 10 on, the address it does point to is added.
  auto parentCheck = [](NxQTElem* child, NxQTElem* parent, u32 f, std::string& into) {
    if (child->GetParent() == parent) return;
    if (nxqtree::Detail(f) >= 10) {
      Appendf(into, "!^? -> %p ", static_cast<void*>(child->GetParent()));
    } else {
      into += "!^? ";
    }
  };
  // The size is checked between items, so the last one may run past the limit; AppendTo cuts the
  // excess.
  while (!pending.empty() && text.size() < kPrintLimit) {
    // Moved out of the vector before anything is pushed: a push may reallocate it and leave a
    // reference into it dangling.
    Item it = std::move(pending.back());
    pending.pop_back();
    if (it.e == nullptr) {
      text += it.text;
      continue;
    }
    NxQTElem* e = it.e;
    const u32 f = it.flags;
    if (it.ownLine) {
      PrintOwnLine(e, text, f);
      continue;
    }
    const u32 child = nxqtree::ChildFlags(f);
    if (NxBoolOpElem* op = e->cast2NxBoolOpElem()) {
      // ChildFlags stops the depth at 255 instead of wrapping to 0, so a very deep operator still
      // counts as deep here.
      if (nxqtree::Depth(f) > static_cast<u32>(NxQT_PRINT_DEPTH_LIMIT)) {
        text += " TRUNCATED @ 250 ";
        continue;
      }
      // Pushed in reverse: left operand, own line, right operand.
      if (op->right != nullptr) {
        pending.push_back({op->right, child, false, {}});
        std::string check;
        parentCheck(op->right, op, f, check);
        // Pushed after its operand and so popped before it: the mark stands in front of the
        // operand's text.
        if (!check.empty()) pending.push_back({nullptr, 0, false, check});
      }
      // ownLine keeps the operator from being expanded again when it is popped; without it the
      // same operands would be pushed over and over.
      pending.push_back({op, f, true, {}});
      if (op->left != nullptr) {
        pending.push_back({op->left, child, false, {}});
        std::string check;
        parentCheck(op->left, op, f, check);
        if (!check.empty()) pending.push_back({nullptr, 0, false, check});
      }
    } else if (NxSubClassElem* sub = e->cast2NxSubClassElem()) {
      PrintOwnLine(sub, text, f);
      NxQPlanElem* subTask = sub->GetSubTask();
      // The plan view names the sub-task and does not walk the sub-tree. The indentation equals a
      // child's prefix in width: at depth 0 it is two blanks.
      if ((f & NxQTP_PLAN_VIEW) != 0 && subTask != nullptr) {
        text += Spaces(nxqtree::Depth(f) + 1);
        Appendf(text, "-> QPTask-%u\n", static_cast<unsigned>(subTask->GetNumber()));
      } else if (sub->subTree != nullptr) {
        pending.push_back({sub->subTree, child, false, {}});
        if (sub->subTree->GetParent() != sub) pending.push_back({nullptr, 0, false, "!^? "});
      } else {
        text += Spaces(nxqtree::Depth(f) + 1) + "NIL\n";
      }
    } else if (NxCompoundElem* compound = e->cast2NxCompoundElem()) {
      PrintOwnLine(compound, text, f);
      const u32 n = compound->components.GetCount();
      // Pushed from last to first, so the stack gives the components back in their stored order.
      for (u32 k = n; k > 0; --k) {
        NxQTElem* c = *static_cast<NxQTElem**>(compound->components.Element(k - 1));
        if (c == nullptr) continue;
        // The head pushed below already holds the prefix and the position, so the component
        // continues that line without a prefix. ChildFlags clears the bit again for the levels
        // under it.
        pending.push_back({c, child | NxQTP_NO_PREFIX, false, {}});
        std::string head;
        PrintPrefix(c, head, child);
        Appendf(head, "%d:", static_cast<int>(c->GetCompPos()));
        if (c->GetParent() != compound) head += "!^? ";
        pending.push_back({nullptr, 0, false, head});
      }
    } else {
      PrintOwnLine(e, text, f);
    }
  }
  nxqtree::AppendTo(out, text);
}

// Only the bracketed details, with no prefix, keyword or line end.
void NxQTElem::Print(NxString& out, u32 flags) {
  std::string text;
  NxQTreeBuilder::PrintElementInfo(this, text, flags);
  nxqtree::AppendTo(out, text);
}

void NxMemberElem::Print(NxString& out, u32 flags) {
  std::string text;
  NxQTreeBuilder::PrintMemberInfo(this, text, flags);
  nxqtree::AppendTo(out, text);
}

// The concrete types print themselves as the root of a tree. The depth in the caller's flags sets
// the starting indentation.
void NxTypeElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxSortElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxFullTextElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxSubClassElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxCompoundElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxLeakElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxBoolOpElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxTrueElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
void NxFalseElem::Print(NxString& out, u32 flags) { NxQTreeBuilder::PrintTree(this, out, flags); }
