// Literal conversion: texts and constructor calls read into values of the
// type manager's types, through the formats of each type.
#include <cstring>
#include <string>
#include <vector>

#include "inc/nxoqlerr.h"
#include "inc/nxtypmgr.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/nxsymtab.h"
#include "oql/oqlerror.h"
#include "oql/oqlvalue.h"

namespace {

// The formats tried after the type's own, by type manager id.
const std::vector<const char*>& FurtherFormats(int id) {
  // The lists are function-local statics, so the reference handed out stays valid; an id without a
  // list of its own gets the empty one, and the caller's loop then does nothing.
  static const std::vector<const char*> none;
  static const std::vector<const char*> date = {"%D", "%d.%m.%Y", "%m/%d/%Y"};
  static const std::vector<const char*> dateTime = {
      "%O", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%m/%d/%Y %H:%M:%S", "%D", "%d.%m.%Y",
      "%m/%d/%Y"};
  static const std::vector<const char*> dateTimeN = {
      "%O", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%X", "%Y-%m-%d %H:%M:%f",
      "%Y-%m-%d %H:%M:%S.%N", "%m/%d/%Y %H:%M:%S", "%D", "%d.%m.%Y", "%m/%d/%Y"};
  static const std::vector<const char*> timeSpan = {
      "%O", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%V", "%J %H:%M:%f", "%J %H:%M:%S",
      "%J %H:%M:%S.%N", "%H:%M:%f", "%T", "%m/%d/%Y %H:%M:%S", "%D", "%d.%m.%Y", "%m/%d/%Y"};
  switch (id) {
    case NxDATE_T: return date;
    case NxDATIME_T: return dateTime;
    case NxDATIME_N_T: return dateTimeN;
    case NxTIMESPAN_T: return timeSpan;
    default: return none;
  }
}

// Compares only as many characters as the prefix has, so an empty prefix fits every text and
// anything after the prefix is ignored.
bool BeginsWith(const NxString& text, const NxString& prefix) {
  return std::strncmp(text.StrGet(), prefix.StrGet(), std::strlen(prefix.StrGet())) == 0;
}

// Yields an empty text rather than null when the node, its symbol or the tag is missing, because
// callers build a std::string from the result.
const char* TagOf(const NxOqlTreeNode* n) {
  return n != nullptr && n->symbol != nullptr && n->symbol->tag != nullptr ? n->symbol->tag : "";
}

NxOqlType* TypeOf(const NxOqlTreeNode* n) {
  return n != nullptr && n->symbol != nullptr ? n->symbol->type : nullptr;
}

}  // namespace

// Scans the text into a temporary value of the type manager and, on success, gives the node's
// symbol the type and a value object. Returns 0 on success, 1 without a recorded error when no
// conversion can be attempted, and -1 after reporting a wrong format. The node's type and value
// change only on success.
int NxOqlTree::CreateValueFromStr(NxString& text, NxOqlTreeNode* node, NxOqlType* type,
                                  u16 firstFormatOnly) {
  if (node == nullptr || node->symbol == nullptr) return 1;
  if (type == nullptr) type = node->symbol->type;
  char id = 0;
  if (NxOqlStaticTypes::ConvertOql2NxType(type, id) != 0) return 1;
  NxTypeMgr* tm = typeManager != nullptr ? typeManager : DefaultTypeMgr(nullptr);
  if (tm == nullptr) return 1;
  void* value = tm->Create(id, 1);
  if (value == nullptr) return 1;
  const char* first = NxOqlType::GetFormat(id, firstFormatOnly);
  // Without firstFormatOnly a successful scan is not enough: the value is printed back through the
  // same format and must give the same text, or the null print string. This rejects a format that
  // read the text differently from how it is written.
  auto accepted = [&](const char* format) {
    if (tm->ScanFromNxString(id, value, text, format, 1) == nullptr) return false;
    if (firstFormatOnly) return true;
    NxString back;
    tm->PrintToNxString(id, back, value, format, 1);
    return back == text || back == NxTypeMgr::GetNullPrintString();
  };
  bool ok = accepted(first);
  if (!ok && !firstFormatOnly) {
    std::vector<const char*> formats = FurtherFormats(id);
    // Works on the copy, so the shared static list stays as it is. The order is then the type's
    // own format, the one of NxDATIME_T, and the further formats.
    if (id == NxDATIME_N_T) formats.insert(formats.begin(), NxOqlType::GetFormat(NxDATIME_T, 0));
    for (const char* f : formats) {
      if ((ok = accepted(f))) break;
    }
    if (!ok && id == NxREF_T) {
      // A reference is taken by its leading parts.
      for (const char* f : {"(%D:%H-%L", "(%H-%L"}) {
        if (f[1] == 'H') tm->ScanFromNxString(id, value, text, f, 1);
        NxString printed;
        tm->PrintToNxString(id, printed, value, f, 1);
        if ((ok = BeginsWith(text, printed))) break;
      }
    }
    // No new scan is made here: the value left by the first attempt is printed in hexadecimal and
    // must match the text exactly, including the case of the digits.
    if (!ok && id == NxCHAR_T) {
      NxString printed;
      tm->PrintToNxString(id, printed, value, "0x%2x", 1);
      ok = printed == text;
    }
  }
  if (!ok) {
    // The format shown to the user falls back to the type manager's exchange format when the type
    // has none, and to an empty text when that is missing too.
    const char* shown = NxOqlType::GetFormat(id, 0);
    if (shown == nullptr) shown = tm->ExchangeFormat(id, nullptr);
    NxString message("wrong format of \"");
    message += text;
    message << "\". Please use the format " << (shown != nullptr ? shown : "")
            << " Please take care of parentheses and blanks.";
    if (errors != nullptr) errors->AddError(ERR_OQL_SYNTAX_ERROR, message);
    tm->Delete(id, value, 1);
    return -1;
  }
  node->symbol->SetType(type);
  // String types keep the printed form of the value, other types its bytes with the length the
  // type manager states.
  if (type->isString()) {
    NxString back;
    tm->PrintToNxString(id, back, value, nullptr, 1);
    node->symbol->SetValue(new NxOqlStringValue(back));
  } else {
    node->symbol->SetValue(new NxOqlDirectValue(value, static_cast<int>(tm->MemLenGet(id, 1))));
  }
  tm->Delete(id, value, 1);
  return 0;
}

// Handles a string literal set against a structured operand, on either side. The literal's node is
// converted to the type of the other side; 0 also means that there was nothing to convert.
int NxOqlTree::CnvNxString2StructTyp(NxOqlTreeNode* a, NxOqlTreeNode* b) {
  NxOqlType* ta = TypeOf(a);
  NxOqlType* tb = TypeOf(b);
  if (ta == nullptr || tb == nullptr) return 0;
  if (!ta->isString() && !tb->isString()) return 0;
  // The other side must have no value yet and a type that is not arithmetic, so a string next to a
  // number is left alone.
  auto isTarget = [](const NxOqlTreeNode* n, const NxOqlType* t) {
    return n->symbol->value == nullptr && !t->isArithmetic() && (t->isNixoTyp() || t->isScalar());
  };
  auto stringOf = [](NxOqlTreeNode* n) -> NxString* {
    if (n->symbol->value == nullptr || !n->symbol->type->isString()) return nullptr;
    return static_cast<NxString*>(n->symbol->value->GetValue());
  };
  if (NxString* s = stringOf(a); s != nullptr && isTarget(b, tb)) {
    // The text is copied first because the conversion replaces the value of the very symbol the
    // string comes from.
    NxString text(*s);
    return CreateValueFromStr(text, a, tb, 0);
  }
  if (NxString* s = stringOf(b); s != nullptr && isTarget(a, ta)) {
    NxString text(*s);
    return CreateValueFromStr(text, b, ta, 0);
  }
  return 0;
}

// Turns a constructor call into a value. A leading string argument is taken as the whole text;
// otherwise the arguments are set into the type's format and the result is scanned. Returns 1 when
// the nodes are no such call, -1 after a reported error.
int NxOqlTree::CnvParams2StructTyp(NxOqlTreeNode* a, NxOqlTreeNode* b) {
  auto converts = [](const NxOqlType* t) {
    return t != nullptr && (t->isNixoTyp() || t->isArithmetic() || t->isScalar() || t->isString());
  };
  if (!converts(TypeOf(a)) && !converts(TypeOf(b))) return 1;
  NxOqlTreeNode* ctor = nullptr;
  if (b != nullptr && b->kind == OQL_create) {
    ctor = b;
  } else if (a != nullptr && a->kind == OQL_create) {
    ctor = a;
  }
  // The second son holds the arguments, so a constructor needs exactly two sons to be converted.
  if (ctor == nullptr || ctor->SonCount() != 2 || ctor->symbol == nullptr) return 1;
  NxOqlType* type = ctor->symbol->type;
  NxOqlTreeNode* args = ctor->Son(1);
  NxOqlTreeNode* firstArg = args != nullptr ? args->Son(0) : nullptr;
  if (firstArg != nullptr && firstArg->kind == OQL_string && firstArg->symbol->value != nullptr) {
    NxString text(*static_cast<NxString*>(firstArg->symbol->value->GetValue()));
    return CreateValueFromStr(text, ctor, type, 0);
  }
  char id = 0;
  if (NxOqlStaticTypes::ConvertOql2NxType(type, id) != 0) return 1;
  NxTypeMgr* tm = typeManager != nullptr ? typeManager : DefaultTypeMgr(nullptr);
  const char* format = NxOqlType::GetFormat(id, 1);
  if (format == nullptr && tm != nullptr) format = tm->ExchangeFormat(id, nullptr);
  if (format == nullptr) format = "";
  const int given = args != nullptr ? args->SonCount() : 0;
  const int fields = NxOqlFormat::CountParams(NxString(format));
  // The counts must agree before the loop, which uses up one conversion of the format for each
  // argument.
  if (given != fields) {
    NxString message("number of params ");
    message << given << " is wrong, expected " << fields;
    if (errors != nullptr) errors->AddError(ERR_OQL_SYNTAX_ERROR, message);
    return -1;
  }
  std::string text;
  std::string rest = format;
  std::string shownArgs;
  // Each round copies the format's text up to the next percent sign and puts the argument in place
  // of the conversion. With "%Y-%m-%d" and the arguments 2024, 3, 7 the text grows to "2024",
  // "2024-03" and "2024-03-07".
  for (int i = 0; i < given; ++i) {
    NxOqlTreeNode* arg = args->Son(i);
    std::string value = TagOf(arg);
    // A signed number is a unary node whose digits are in its son. The minus is written before
    // them, which makes the value two characters or longer and so exempt from the padding below.
    if (arg->kind == OQL_unary_minus) value = std::string("-") + TagOf(arg->Son(0));
    if (arg->kind == OQL_unary_plus) value = TagOf(arg->Son(0));
    const size_t percent = rest.find('%');
    char letter = 0;
    if (percent == std::string::npos) {
      text += rest;
      rest.clear();
    } else {
      text += rest.substr(0, percent);
      letter = percent + 1 < rest.size() ? rest[percent + 1] : 0;
      // Drops the percent sign and the one letter after it; the bound covers a format that ends in
      // a bare percent sign.
      rest.erase(0, std::min(rest.size(), percent + 2));
    }
    // Single digits are padded to the width of the field: 5 becomes "0005" for a year and "05"
    // elsewhere.
    if (type->isDateOrTime() && value.size() == 1 && value[0] <= '9') {
      value = (letter == 'Y' ? "000" : "0") + value;
    }
    text += value;
    if (i > 0) shownArgs += ",";
    shownArgs += value;
  }
  text += rest;
  NxString valueText(text.c_str());
  // The text was built from the format itself, so only the first format is tried and the
  // comparison with the printed value is skipped.
  const int rc = CreateValueFromStr(valueText, ctor, type, 1);
  const std::string tag = std::string(TagOf(ctor)) + " " + (type != nullptr ? type->name.StrGet() : "") +
                          "(" + shownArgs + ")";
  // The tag is renewed whatever the conversion returned, and shows the arguments as padded.
  ctor->symbol->SetTag(tag.c_str());
  return rc;
}
