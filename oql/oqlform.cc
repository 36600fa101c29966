// Result forms: columns, headline, the form builder and the flat printer.
#include "oql/oqlform.h"

#include <string>

#include "inc/nxbase.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/oqlconsole.h"

namespace {

// Lays out query results as a text table. NxFormBuilder walks a class description and adds columns
// to an NxObjectForm; NxFlatPrt walks an object of that class and sends its cells to the same
// form. Cells and columns are matched by position alone, so both walks need the same settings for
// expanding arrays and embedded objects. While walking, `path` and `typeText` hold the name and
// type of the column being built, and each level restores what it changed.
std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? text : "";
}

// Without a database, or when it has no type manager, the default one supplies the type names.
NxTypeMgr* TypesOf(NxBase* db) {
  NxTypeMgr* tm = db != nullptr ? db->GetTypeMgr() : nullptr;
  return tm != nullptr ? tm : DefaultTypeMgr(nullptr);
}

std::string TypeName(NxTypeMgr* tm, char id) {
  if (tm == nullptr) return "";
  char buffer[64] = "";
  const char* name = tm->NameGet(id, buffer);
  return name != nullptr ? name : "";
}

std::string DescName(NxMetaType* desc) {
  return desc != nullptr ? Text(desc->GetTypeName()) : "";
}

// The class a reference description refers to.
std::string ReferencedName(NxMetaOnDemand* desc) {
  if (desc == nullptr) return "";
  NxMetaType* target = desc->GetLinkedDesc();
  // An unlinked reference still knows the name of its class as its link name.
  return target != nullptr ? DescName(target) : Text(desc->GetLinkName());
}

// The name of the element a set description links to, by its link name
// when the element is not linked.
std::string ElementName(NxMetaSet* desc) {
  if (desc == nullptr) return "";
  NxMetaType* element = desc->GetLinkedDesc();
  if (element != nullptr) {
    // In a set of references the element is itself a reference description, so the class behind it
    // is named.
    if (NxMetaOnDemand* ref = element->cast2NxMetaOnDemand()) return ReferencedName(ref);
    return DescName(element);
  }
  return Text(desc->GetLinkName());
}

// Replaces the text between the first "[" and the next "]" by the index.
std::string WithIndex(const std::string& text, unsigned index) {
  const size_t open = text.find('[');
  if (open == std::string::npos) return text;
  const size_t close = text.find(']', open);
  if (close == std::string::npos) return text;
  // The brackets stay in place: "x[#]" with index 3 gives "x[3]". Text without a complete pair
  // comes back unchanged.
  return text.substr(0, open + 1) + std::to_string(index) + text.substr(close);
}

}  // namespace

// ---------------------------------------------------------------------------
// The form.

NxObjectForm::NxObjectForm(NxBase* db) : base(db) {
  // Without a database there is no builder, and Create for a class answers ERR_OQL_FATAL; the
  // Create for a type id still works.
  if (db != nullptr) builder = new NxFormBuilder(db);
  Reset();
}

NxObjectForm::~NxObjectForm() { delete builder; }

void NxObjectForm::Reset() {
  for (NxFormColumn& c : columns) c = NxFormColumn();
  count = 0;
}

int NxObjectForm::AddCol(const NxString& colName, const NxString& colType) {
  // `count` never exceeds kColumns - 1, so the last slot stays free. A refused column leaves the
  // form as it was.
  if (count > kColumns - 2) return -1;
  NxFormColumn& c = columns[count];
  c.name = colName;
  c.type = colType;
  const int longer = colName.Len() > colType.Len() ? colName.Len() : colType.Len();
  // Name "id" and type "char" give 4 + 2 = 6: FitToCol fills five places with text, so even the
  // longer of the two keeps a blank before the separator.
  c.width = longer + 2;
  c.visible = 1;
  ++count;
  return 0;
}

int NxObjectForm::Create(NxMetaClass* cls, u16 arrays, u16 embedded) {
  if (builder == nullptr) return ERR_OQL_FATAL;
  return builder->CreateForm(cls, this, arrays, embedded);
}

int NxObjectForm::Create(const char& typeId, const NxString& colName) {
  return AddCol(colName, NxString(TypeName(TypesOf(base), typeId).c_str()));
}

int NxObjectForm::GetColWidth(int i) const { return InRange(i) ? columns[i].width : 0; }

int NxObjectForm::isColVisible(int i) const { return InRange(i) ? columns[i].visible : 0; }

void NxObjectForm::SetColWidth(int i, int width) {
  if (InRange(i)) columns[i].width = width;
}

void NxObjectForm::SetColVisible(int i) {
  if (InRange(i)) columns[i].visible = 1;
}

void NxObjectForm::SetColInvisible(int i) {
  if (InRange(i)) columns[i].visible = 0;
}

int NxObjectForm::DeleteCol(int i) {
  if (i >= 1 && i < count) {
    // Closes the gap and then blanks the slot left over: with four columns and i = 1, columns 2
    // and 3 move to 1 and 2, and slot 3 is emptied.
    for (int k = i; k + 1 < count; ++k) columns[k] = columns[k + 1];
    columns[count - 1] = NxFormColumn();
  } else if (count > 0) {
    columns[count - 1] = NxFormColumn();
  }
  if (count != 0) --count;
  return 0;
}

void NxObjectForm::FitToCol(int i, NxString& text) const {
  if (!InRange(i)) return;
  // One place less than the width, because the separator written after the text brings its own
  // blank. At width 6, "abcdefg" becomes "abcde" and "ab" gets three blanks.
  const int want = columns[i].width - 1;
  std::string s = Text(text);
  // Has to come before the size comparisons: a width of 1 or less leaves no room, and a negative
  // number must not be converted to size_t.
  if (want <= 0) {
    s.clear();
  } else if (static_cast<int>(s.size()) > want) {
    s.resize(static_cast<size_t>(want));
  } else {
    s.append(static_cast<size_t>(want) - s.size(), ' ');
  }
  text = NxString(s.c_str());
}

void NxObjectForm::BuildHeadline() {
  std::string names = "|    | ";
  std::string types = "|    | ";
  std::string rule = "|----|";
  for (int i = 0; i < count; ++i) {
    if (columns[i].visible == 0) continue;
    // Copies, since FitToCol changes the text it is given and the column must keep its full name.
    NxString name = columns[i].name;
    NxString type = columns[i].type;
    FitToCol(i, name);
    FitToCol(i, type);
    names += Text(name) + "| ";
    types += Text(type) + "| ";
    // The rule takes the full width where the text takes one less, because its start "|----|" is
    // one character shorter than "|    | ". At width 6 the first column's closing bar stands at
    // offset 12 in all three lines: 7 + 5 and 6 + 6.
    rule += std::string(static_cast<size_t>(columns[i].width > 0 ? columns[i].width : 0), '-') +
            "|";
  }
  headline = NxString((names + "\n" + types + "\n" + rule).c_str());
}

void NxObjectForm::PrintHeadline(NxOqlConsole* console) {
  // Rebuilt at each call, so changes to widths or visibility since the last one are included. It
  // is built even without a console.
  BuildHeadline();
  if (console == nullptr) return;
  *console << headline.StrGet();
  endl(*console);
}

void NxObjectForm::PrintLineNo(NxOqlConsole* console, int n) {
  if (console == nullptr) return;
  *console << "|" << n;
}

void NxObjectForm::PrintCol(NxOqlConsole* console, int i, const NxString& text) {
  if (console == nullptr || !InRange(i) || columns[i].visible == 0) return;
  // PrintLineNo leaves its cell open, so the first column closes it.
  if (i == 0) *console << "| ";
  NxString fitted = text;
  FitToCol(i, fitted);
  *console << fitted.StrGet() << "| ";
}

void NxObjectForm::PrintText(NxOqlConsole* console, const NxString& text) {
  // The text goes out uncut and unpadded, as it belongs to no column.
  if (console == nullptr) return;
  *console << text.StrGet() << "| ";
}

// ---------------------------------------------------------------------------
// The form builder.

NxFormBuilder::NxFormBuilder(NxBase* db) : NxObjectWalker(TypesOf(db)) {}

NxFormBuilder::~NxFormBuilder() = default;

int NxFormBuilder::CreateForm(NxMetaClass* cls, NxObjectForm* target, u16 arrays, u16 embedded) {
  expandArrays = arrays;
  expandEmbedded = embedded;
  form = target;
  if (target == nullptr) return ERR_OQL_NO_FORM;
  if (cls == nullptr) return ERR_OQL_HANDLE_NO_DESC;
  // The walking state is reset here, so the builder can be used again after a walk that stopped
  // with an error. The target's existing columns are kept, and the new ones go behind them.
  path = NxString("");
  typeText = NxString("");
  suppress = 0;
  inContainer = 0;
  return WalkClass(cls);
}

int NxFormBuilder::WalkClass(NxMetaClass* cls) {
  const u32 n = cls->GetNumMemberParams();
  for (u32 k = 0; k < n; ++k) {
    NxMemberParam* p = cls->GetMemberParamAt(k);
    // A missing parameter or member ends the walk without an error.
    if (p == nullptr || p->GetMember() == nullptr) break;
    // No data is passed: the builder works from descriptions alone, and its Handle methods ignore
    // the data pointer.
    const int rc = HandleMember(nullptr, p->GetMember());
    if (rc != 0) return rc;
  }
  return 0;
}

int NxFormBuilder::WalkMember(NxMember* member) {
  // Basic members come first, because they are described by their type id and must not run into
  // the test for a linked description.
  if (NxTypeMember* basic = member->cast2NxTypeMember()) {
    return HandleBaseType(nullptr, static_cast<char>(basic->GetTypeId()), 0);
  }
  NxMetaType* desc = member->GetLinkedDesc();
  if (desc == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
  if (member->cast2NxPersContainerMember() != nullptr) {
    if (NxMetaPersContainer* pc = desc->cast2NxMetaPersContainer()) {
      return HandlePersContainer(nullptr, pc);
    }
  }
  if (NxPersClassMember* pers = member->cast2NxPersClassMember()) {
    NxMetaPersClass* cls = desc->cast2NxMetaPersClass();
    if (cls == nullptr) return ERR_NX_CLASSDESC_NOT_LINKED;
    // A member reached indirectly is a pointer and takes one column; otherwise the object lies
    // inside its owner and may be expanded into its own members.
    if (pers->GetAccMeth() == NxINDIRECT) return HandleNxObjectPtr(nullptr, cls);
    return HandleEmbeddedObject(nullptr, cls);
  }
  if (NxMetaOnDemand* ref = desc->cast2NxMetaOnDemand()) return HandleOnDemand(nullptr, ref);
  if (NxMetaTypeSet* ts = desc->cast2NxMetaTypeSet()) return HandleTypeSet(nullptr, ts);
  if (NxMetaNonPersClassSet* ns = desc->cast2NxMetaNonPersClassSet()) {
    return HandleNonPersClassSet(nullptr, ns);
  }
  if (NxMetaPersClassSet* ps = desc->cast2NxMetaPersClassSet()) {
    return HandlePersClassSet(nullptr, ps);
  }
  if (NxMetaOnDemandSet* os = desc->cast2NxMetaOnDemandSet()) {
    return HandleOnDemandSet(nullptr, os);
  }
  // What remains and is a class counts as an embedded object. Any other description adds no column
  // and is no error.
  if (NxMetaClass* cls = desc->cast2NxMetaClass()) return HandleEmbeddedObject(nullptr, cls);
  return 0;
}

int NxFormBuilder::AddColumn() {
  // With `suppress` set, a walk runs for its effect on `typeText` only.
  if (suppress != 0 || form == nullptr) return 0;
  // A full form keeps the columns it has: the rest are not shown.
  (void)form->AddCol(path, typeText);
  return 0;
}

int NxFormBuilder::HandleMember(void*, NxMember* member) {
  if (member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Set while a container member is being handled, so that members met below it add no columns of
  // their own.
  if (inContainer != 0) return 0;
  // Saved because the code below extends both texts; they are put back on success and on failure,
  // so the next member starts from its parent's prefix.
  const NxString savedPath = path;
  const NxString savedType = typeText;
  path = NxString((Text(path) + Text(member->GetMemberName())).c_str());
  if (member->cast2NxPersContainerMember() != nullptr) inContainer = 1;
  int rc = 0;
  if (!member->IsArray()) {
    rc = WalkMember(member);
  } else if (expandArrays != 0) {
    // The mark is replaced for each element: an array "x" of 3 gives the columns "x[0]", "x[1]"
    // and "x[2]". Unexpanded, it gives one column "x" whose type ends in "[3]".
    path = NxString((Text(path) + "[#]").c_str());
    const u32 n = member->GetNumArrItems();
    for (u32 i = 0; i < n && rc == 0; ++i) rc = HandleArrayElement(nullptr, member, i);
  } else {
    const i16 savedSuppress = suppress;
    // This walk only finds the element's type name; a column added now would lack the array size,
    // which is appended afterwards.
    suppress = 1;
    rc = WalkMember(member);
    // Put back to the former value rather than 0, since this array may lie inside a walk that is
    // itself suppressed.
    suppress = savedSuppress;
    if (rc == 0) {
      typeText = NxString(
          (Text(typeText) + "[" + std::to_string(member->GetNumArrItems()) + "]").c_str());
      rc = AddColumn();
    }
  }
  path = savedPath;
  typeText = savedType;
  inContainer = 0;
  return rc;
}

int NxFormBuilder::HandleArrayElement(void*, NxMember* member, unsigned int index) {
  const NxString savedPath = path;
  // Applied to the path of the whole array, which is restored below, so each element starts again
  // from the same "[#]" text.
  path = NxString(WithIndex(Text(path), index).c_str());
  const int rc = WalkMember(member);
  path = savedPath;
  return rc;
}

int NxFormBuilder::HandleBaseType(void*, char typeCode, unsigned int) {
  typeText = NxString(TypeName(typeMgr, typeCode).c_str());
  return AddColumn();
}

int NxFormBuilder::HandleNxObjectPtr(NxObject**, NxMetaPersClass* cls) {
  typeText = NxString((DescName(cls) + "*").c_str());
  return AddColumn();
}

int NxFormBuilder::HandleEmbeddedObject(void*, NxMetaClass* cls) {
  if (expandEmbedded == 0 || cls == nullptr) {
    typeText = NxString(DescName(cls).c_str());
    return AddColumn();
  }
  const NxString savedPath = path;
  // The members of the embedded class extend this prefix: "addr" and its member "city" become
  // "addr.city".
  path = NxString((Text(path) + ".").c_str());
  const int rc = WalkClass(cls);
  path = savedPath;
  return rc;
}

int NxFormBuilder::HandleOnDemand(NxOnDemand*, NxMetaOnDemand* desc) {
  typeText = NxString((ReferencedName(desc) + "*").c_str());
  return AddColumn();
}

// Writes just the opening part of the type text; the caller appends the element name and the
// closing bracket. A list set of references to class C ends up as "lset<C*>". A missing
// description counts as a plain set.
int NxFormBuilder::HandleSet(NxMetaSet* desc) {
  const NxSetType kind = desc != nullptr ? desc->GetSetType() : NxSET;
  const char* start = kind == NxCSET   ? "cset<"
                      : kind == NxLSET ? "lset<"
                      : kind == NxHSET ? "hset<"
                      : kind == NxALLSET ? "allset<"
                                         : "set<";
  typeText = NxString(start);
  return 0;
}

int NxFormBuilder::HandleTypeSet(NxSet*, NxMetaTypeSet* desc) {
  (void)HandleSet(desc);
  // Without a description the element is named by the type id NxRES_T.
  const char id = desc != nullptr ? static_cast<char>(desc->GetTypeId()) : NxRES_T;
  typeText = NxString((Text(typeText) + TypeName(typeMgr, id) + ">").c_str());
  return AddColumn();
}

int NxFormBuilder::HandleNonPersClassSet(NxSet*, NxMetaNonPersClassSet* desc) {
  (void)HandleSet(desc);
  typeText = NxString((Text(typeText) + ElementName(desc) + ">").c_str());
  return AddColumn();
}

int NxFormBuilder::HandlePersClassSet(NxObjectSet*, NxMetaPersClassSet* desc) {
  (void)HandleSet(desc);
  typeText = NxString((Text(typeText) + ElementName(desc) + "*>").c_str());
  return AddColumn();
}

int NxFormBuilder::HandleOnDemandSet(NxOnDemandSet*, NxMetaOnDemandSet* desc) {
  (void)HandleSet(desc);
  typeText = NxString((Text(typeText) + ElementName(desc) + "*>").c_str());
  return AddColumn();
}

int NxFormBuilder::HandlePersContainer(NxObject*, NxMetaPersContainer* desc) {
  typeText = NxString((Text(typeText) + DescName(desc)).c_str());
  return AddColumn();
}

// ---------------------------------------------------------------------------
// The flat printer.

NxFlatPrt::NxFlatPrt(NxBase* db, NxOqlConsole* out)
    : NxObjectWalker(TypesOf(db)), base(db), console(out) {}

NxFlatPrt::~NxFlatPrt() = default;

void NxFlatPrt::EndLine() {
  if (console != nullptr) endl(*console);
}

int NxFlatPrt::PrintColumn(const char* text) {
  if (form != nullptr) form->PrintCol(console, column, NxString(text));
  // Counted even when there is no form or the column is hidden, so that later cells keep matching
  // their columns.
  ++column;
  return 0;
}

int NxFlatPrt::Print(void* value, char typeId, NxObjectForm* target, int lineNo, u16 arrays,
                     u16 embedded) {
  form = target;
  expandArrays = arrays;
  expandEmbedded = embedded;
  column = 0;
  if (form != nullptr) form->PrintLineNo(console, lineNo);
  // A plain value fills column 0, the one that the form's Create for a type id adds to an empty
  // form.
  const int rc = HandleBaseType(value, typeId, 0);
  // The line is ended whatever the code, so the next row starts on a line of its own.
  EndLine();
  return rc;
}

int NxFlatPrt::Print(void* object, NxMetaClass* cls, NxObjectForm* target, int lineNo, u16 arrays,
                     u16 embedded) {
  form = target;
  expandArrays = arrays;
  expandEmbedded = embedded;
  column = 0;
  path = NxString("");
  if (form != nullptr) form->PrintLineNo(console, lineNo);
  int rc = ERR_OQL_HANDLE_NO_DESC;
  if (cls != nullptr && object != nullptr) {
    NxObjectWalker& walker = *this;
    // The class decides how the untyped pointer is read: with a persistent class, `object` must
    // really point to an NxObject, as the cast does not check it.
    rc = cls->cast2NxMetaPersClass() != nullptr ? walker(cls, static_cast<NxObject*>(object))
                                                : walker(cls, object);
  }
  EndLine();
  return rc;
}

int NxFlatPrt::Print(NxObjectForm* target, int lineNo, const NxString& text) {
  form = target;
  if (form != nullptr) {
    form->PrintLineNo(console, lineNo);
    form->PrintText(console, text);
  }
  EndLine();
  return 0;
}

int NxFlatPrt::HandleMember(void* data, NxMember* member) {
  if (data == nullptr || member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (!member->IsArray()) return member->Apply(data, this);
  // One cell for the whole array, matching the single column the builder makes when arrays are not
  // expanded.
  if (expandArrays == 0) return PrintColumn("array");
  const NxString savedPath = path;
  path = NxString((Text(path) + Text(member->GetMemberName()) + "[#]").c_str());
  const int rc = NxObjectWalker::HandleMember(data, member);
  path = savedPath;
  return rc;
}

int NxFlatPrt::HandleArrayElement(void* data, NxMember* member, unsigned int index) {
  const NxString savedPath = path;
  std::string p = Text(path);
  // Marks of enclosing arrays have been replaced by their indexes already, so the first one found
  // belongs to this array.
  const size_t mark = p.find('#');
  if (mark != std::string::npos) p.replace(mark, 1, std::to_string(index));
  path = NxString(p.c_str());
  const int rc = NxObjectWalker::HandleArrayElement(data, member, index);
  path = savedPath;
  return rc;
}

int NxFlatPrt::HandleBaseType(void* data, char typeCode, unsigned int) {
  NxString text;
  // A null value, or a missing type manager, prints an empty cell, but still a cell, so the row
  // stays in step with the columns.
  if (data != nullptr && typeMgr != nullptr) {
    (void)typeMgr->PrintToNxString(typeCode, text, data, nullptr, 1);
  }
  return PrintColumn(Text(text).c_str());
}

int NxFlatPrt::HandleNxObjectPtr(NxObject** ref, NxMetaPersClass*) {
  // Both a missing address and a null pointer stored there print as "empty"; an object that exists
  // is shown by the text GetInfo supplies.
  if (ref == nullptr || *ref == nullptr) return PrintColumn("empty");
  NxString info;
  (void)(*ref)->GetInfo(&info);
  return PrintColumn(Text(info).c_str());
}

int NxFlatPrt::HandleEmbeddedObject(void* data, NxMetaClass* cls) {
  // One cell for the one column an unexpanded embedded object gets in the form.
  if (expandEmbedded == 0) return PrintColumn("embedded object");
  return NxObjectWalker::HandleEmbeddedObject(data, cls);
}

int NxFlatPrt::HandleOnDemand(NxOnDemand* ref, NxMetaOnDemand*) {
  if (ref == nullptr) return PrintColumn("empty");
  // Shows the object id held by the reference without fetching the object: H 0, L 5 and B 2 print
  // as "(0/5#2)".
  const NxObjId& id = ref->GetRef().oid;
  const std::string text = "(" + std::to_string(id.H) + "/" + std::to_string(id.L) + "#" +
                           std::to_string(id.B) + ")";
  return PrintColumn(text.c_str());
}

// Sets print a fixed word in place of their contents, one cell each, to match the builder's one
// column per set.
int NxFlatPrt::HandleTypeSet(NxSet*, NxMetaTypeSet*) { return PrintColumn("NxSet*"); }

int NxFlatPrt::HandleNonPersClassSet(NxSet*, NxMetaNonPersClassSet*) {
  return PrintColumn("NxSet*");
}

int NxFlatPrt::HandlePersClassSet(NxObjectSet*, NxMetaPersClassSet*) {
  return PrintColumn("NxObjectSet*");
}

int NxFlatPrt::HandleOnDemandSet(NxOnDemandSet*, NxMetaOnDemandSet*) {
  return PrintColumn("NxOnDemandSet*");
}

int NxFlatPrt::HandlePersContainer(NxObject*, NxMetaPersContainer*) {
  // A container takes one cell as well, like the single column its description adds to the form.
  return PrintColumn("d_Collection");
}
