// Class and index attributes from the configuration: a persistent class
// reads its indexes, its extent flag, its members' null-value and
// automatic-value qualifiers from the sections "schemata" of its
// dictionary, writes its index definitions back as such sections, and
// checks the names of its default-service indexes.
#include "nxcore/schema/attributes.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxerrortext.h"
#include "inc/tools/nxhooks.h"

namespace {

// Index names of the default service are compared over this many
// characters.
constexpr size_t kIndexNamePrefix = 23;
// Base classes are searched at most this deep (a deeper chain is a cycle).
constexpr int kMaxBaseDepth = 64;

std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }
const char* Flag(u16 value) { return value != 0 ? "true" : "false"; }

// A section path in the configuration's string form: names, then the
// empty name that ends it.
class SectionPath {
 public:
  SectionPath(std::initializer_list<std::string> names) {
    for (const std::string& name : names) names_.emplace_back(name.c_str());
    names_.emplace_back();
  }
  const NxString* get() const { return names_.data(); }

 private:
  std::vector<NxString> names_;
};

// The same names as the tree's text path.
std::vector<std::string> TextPath(const NxString* path) {
  std::vector<std::string> names;
  for (const NxString* name = path; name != nullptr && !name->IsEmpty(); ++name) {
    names.push_back(Text(*name));
  }
  names.emplace_back();
  return names;
}

std::string DictName(NxClassDict* dict) { return Text(dict->GetLogicalName()); }

void ConsoleLine(const std::string& line) {
  if (smp_io* console = GetConsole()) *console << line.c_str() << "\n";
}
// A progress line: shown only when debugging.
void Progress(int print, int indent, const std::string& line) {
  if (print != 0) ConsoleLine(_Spaces(indent) + line);
}

// The items of a list separated by ",", trimmed; empty items are dropped
// (an empty name would end a section path early and address the section
// above it).
std::vector<NxString> SplitNames(const NxString& text) {
  std::vector<NxString> items;
  NxString list(text);
  NxString item;
  const NxString separator(",");
  u16 position = 0;
  while (NxSplitList(list, item, separator, position) == 0) {
    if (!item.IsEmpty()) items.push_back(item);
  }
  return items;
}

// A list is compound when it holds a "," before its last character.
bool IsCompound(const std::string& members) {
  const size_t comma = members.find(',');
  return comma != std::string::npos && comma + 1 < members.size();
}

// The persistent class called `name`: cls itself, else the first of its
// base classes (depth first) of that name; base entries that are not
// linked yet are linked. Null when none is called so, or the one called so
// is not persistent.
NxMetaPersClass* FindIndexClass(NxMetaClass* cls, const std::string& name, int depth) {
  if (cls == nullptr || depth > kMaxBaseDepth) return nullptr;
  if (Text(cls->GetTypeName()) == name) return cls->cast2NxMetaPersClass();
  for (u32 k = 0; k < cls->GetNumInherit(); ++k) {
    NxInherit* inherit = nullptr;
    if (cls->GetInherit(inherit, static_cast<int>(k), NxSTART) != 0 || inherit == nullptr) break;
    // A base that does not link is passed over below.
    if (inherit->GetHandle() == nullptr) (void)inherit->Link(0);
    NxMetaTypeHandle* handle = inherit->GetHandle();
    if (handle == nullptr) continue;
    int error = 0;
    NxMetaType* desc = handle->GetClassPtr(error, 1);
    NxMetaClass* base = desc != nullptr ? desc->cast2NxMetaClass() : nullptr;
    if (base == nullptr) continue;
    if (Text(base->GetTypeName()) == name) return base->cast2NxMetaPersClass();
    if (NxMetaPersClass* found = FindIndexClass(base, name, depth + 1)) return found;
  }
  return nullptr;
}

bool HasIndex(NxMetaPersClass* cls, const std::string& name) {
  for (u32 k = 0; k < cls->GetNumIdxDescs(); ++k) {
    NxIndexDesc* index = nullptr;
    if (cls->GetIdxDesc(index, static_cast<int>(k), NxSTART) != 0 || index == nullptr) break;
    if (Text(index->indexname) == name) return true;
  }
  return false;
}

// The keys of the section that its key "parameters" names, appended to the
// entry's parameters.
void AppendNamedParameters(NxIdxFulltextEntry* entry, NxConfig* config, const NxString* section,
                           const NxString& list, int print) {
  for (const NxString& name : SplitNames(list)) {
    NxString value;
    if (config->Get(name, value, section) != 0) {
      Progress(print, 10, "Parameter " + Text(name) + " not found");
      continue;
    }
    Progress(print, 10, Text(name) + " = " + Text(value));
    (void)entry->parameters.Append(Text(name), Text(value), 1);  // duplicates allowed
  }
}

// The full-text part of building an index: the entry over one member of
// cls with its parameters. Null when none can be built.
NxIdxEntry* MakeFulltextEntry(NxMetaPersClass* cls, NxClassDict* dict, NxConfig* config,
                              const NxString* indexPath, const NxString& members,
                              const NxString& service, int print, int& err) {
  const std::vector<NxString> items = SplitNames(members);
  const NxString text = items.empty() ? members : items.front();
  NxMemberPath path;
  if (cls->ResolveMember(text, path, 0, dict) != 0 || path.GetNumElements() == 0) {
    Progress(print, 8, "Error: Member " + Text(text) + " not found");
    err = ERR_NX_NO_MEMBER;
    return nullptr;
  }
  if (path.GetNumElements() > 1) {
    Progress(print, 8, "Error: cannot use complex member");
    return nullptr;
  }
  NxMember* member = path.GetElement(0);
  Progress(print, 8, std::string(MEMBERS) + "=" + Text(text));
  auto* entry = new NxIdxFulltextEntry();
  entry->membername = member->GetMemberName();
  entry->SetSignificance(10);

  const u16 mustBeExplicit = member->DefaultIsExplicit() ? 1 : 0;
  u16 isExplicit = mustBeExplicit;
  (void)config->Get(NxString(EXPLICIT), isExplicit, indexPath);  // absent: the member's default
  if (isExplicit == 0 && mustBeExplicit != 0) {
    isExplicit = 1;
    err = ERR_NX_INDEX_SPEC_INVALID;
  }
  Progress(print, 8, std::string(EXPLICIT) + "=" + Flag(isExplicit));
  (void)entry->parameters.Append(EXPLICIT, Flag(isExplicit), 1);
  u16 useDefault = 0;
  if (config->Get(NxString(USEDEFAULTVALUE), useDefault, indexPath) == 0 && useDefault != 0) {
    (void)entry->parameters.Append(USEDEFAULTVALUE, "true", 1);
  }
  NxString extractor(GENERIC);
  (void)config->Get(NxString(EXTRACTOR), extractor, indexPath);  // absent: generic
  (void)entry->parameters.Append(EXTRACTOR, Text(extractor), 1);

  const std::vector<std::string> index = TextPath(indexPath);
  const SectionPath extractorPath{index[0], index[1], index[2], index[3], EXTRACTORS,
                                  Text(extractor)};
  if (Text(extractor) == GENERIC) {
    const NxString separator(",");
    _FillFTParams(entry, config, extractorPath.get(), NxString(INCLTYPE), separator);
    _FillFTParams(entry, config, extractorPath.get(), NxString(INCLMEMBER), separator);
    _FillFTParams(entry, config, extractorPath.get(), NxString(EXCLMEMBER), separator);
  }
  NxString list;
  if (config->Get(NxString(PARAMETER), list, extractorPath.get()) == 0) {
    AppendNamedParameters(entry, config, extractorPath.get(), list, print);
  }
  const SectionPath servicePath{index[0], index[1], index[2], index[3], SERVICES, Text(service)};
  list = NxString();
  if (config->Get(NxString(PARAMETER), list, servicePath.get()) == 0) {
    Progress(print, 10, "Index service parameter " + Text(list));
    AppendNamedParameters(entry, config, servicePath.get(), list, print);
  }
  return entry;
}

// One component of an ordinary index: n - 1 class entries over the
// leading members of the path, ending in a member entry. Sets `top` to the
// first of them and `leaf` to the member entry; false when the text does
// not resolve.
bool MakeComponent(NxMetaPersClass* cls, NxClassDict* dict, const NxString& text, bool compound,
                   int print, int& err, NxIdxEntry*& top, NxIdxMemberEntry*& leaf) {
  top = nullptr;
  leaf = nullptr;
  NxMemberPath path;
  if (cls->ResolveMember(text, path, 1, dict) != 0 || path.GetNumElements() == 0) {
    err = ERR_NX_NO_MEMBER;
    Progress(print, 10, "Error: Member " + Text(text) + " could not be resolved");
    return false;
  }
  const u32 n = path.GetNumElements();
  NxMember* last = path.GetElement(n - 1);
  if (compound && last->cast2NxContainerMember() != nullptr) {
    err = ERR_NX_INDEX_SPEC_INVALID;
    Progress(print, 10, "Error: Set member " + Text(text) + " can not be used in compound indexes");
  }
  leaf = new NxIdxMemberEntry();
  leaf->membername = last->GetMemberName();
  top = leaf;
  for (u32 k = n - 1; k > 0; --k) {
    auto* step = new NxIdxClassEntry();
    step->membername = path.GetElement(k - 1)->GetMemberName();
    step->pSubEntry = top;
    top = step;
  }
  return true;
}

// The entries of an ordinary index over the list: a compound entry with
// one component per member text, or the single component. Null when one
// text does not resolve.
NxIdxEntry* MakeMemberEntries(NxMetaPersClass* cls, NxClassDict* dict, NxConfig* config,
                              const NxString* indexPath, const NxString& members, int print,
                              int& err) {
  const bool compound = IsCompound(Text(members));
  NxIdxCompoundEntry* root = nullptr;
  if (compound) {
    root = new NxIdxCompoundEntry();
    Progress(print, 6, "Compound index");
  }
  const std::vector<std::string> index = TextPath(indexPath);
  NxIdxEntry* single = nullptr;
  int component = 0;
  for (const NxString& text : SplitNames(members)) {
    Progress(print, 8, Text(text));
    NxIdxEntry* top = nullptr;
    NxIdxMemberEntry* leaf = nullptr;
    if (!MakeComponent(cls, dict, text, compound, print, err, top, leaf)) {
      delete root;
      return nullptr;
    }
    const SectionPath memberPath{index[0], index[1], index[2], index[3], MEMBERSECTION, Text(text)};
    int significance = 0;
    if (config->Get(NxString(SIGNIFICANCE), significance, memberPath.get()) == 0) {
      Progress(print, 10, std::string(SIGNIFICANCE) + "=" + std::to_string(significance));
      leaf->SetSignificance(static_cast<short>(significance));
    }
    u16 lexical = 0;
    if (config->Get(NxString(LEXICALORDER), lexical, memberPath.get()) == 0) {
      Progress(print, 10, std::string(LEXICALORDER) + "=" + Flag(lexical));
      if (lexical != 0) {
        leaf->SetUseCodeset();
      } else {
        leaf->ClearUseCodeset();
      }
    }
    if (!compound) {
      single = top;
      break;  // a list that is not compound names one member
    }
    u16 descending = 0;
    const bool read = config->Get(NxString(DESCENDING), descending, memberPath.get()) == 0;
    if (component > 0) {
      if (read) Progress(print, 10, std::string(DESCENDING) + "=" + Flag(descending));
      if (descending != 0) top->SetDescending();
    } else if (descending != 0) {
      Progress(print, 10, "Info: Descending not allowed on first component of an index");
    }
    (void)root->Append(top);  // a new compound takes every component
    ++component;
  }
  if (compound) return root;
  return single;
}

}  // namespace

void _FillFTParams(NxIdxFulltextEntry* entry, NxConfig* config, const NxString* section,
                   const NxString& key, const NxString& separator) {
  NxString value;
  if (config->Get(key, value, section) != 0) return;
  NxString item;
  u16 position = 0;
  while (NxSplitList(value, item, separator, position) == 0) {
    (void)entry->parameters.Append(Text(key), Text(item), 1);  // duplicates allowed
  }
}

const char* _Spaces(int n) {
  static const char kBlanks[] = "                                ";
  constexpr int kMax = static_cast<int>(sizeof kBlanks) - 1;
  if (n < 0) n = 0;
  if (n > kMax) n = kMax;
  return kBlanks + (kMax - n);
}

NxIndexDesc* _MakeIndexDesc(NxMetaPersClass* cls, NxClassDict* dict, NxConfig* config,
                            const NxString* indexPath, int print, int& err) {
  const std::vector<std::string> index = TextPath(indexPath);
  if (index.size() < 5) return nullptr;  // no index name
  const std::string indexName = index[3];

  // 1. The class the index belongs to.
  NxMetaPersClass* owner = cls;
  NxString className;
  if (config->Get(NxString(INDEXCLASS), className, indexPath) == 0) {
    Progress(print, 6, std::string(INDEXCLASS) + "=" + Text(className));
    owner = FindIndexClass(cls, Text(className), 0);
    if (owner == nullptr) {
      ConsoleLine(std::string(_Spaces(8)) + "Error: class " + Text(className) + " is not defined");
      err = ERR_NX_NO_CLASSDESC;
      return nullptr;
    }
  }

  // 2.-4.
  u16 fulltext = 0;
  if (config->Get(NxString(FULLTEXT), fulltext, indexPath) == 0) {
    Progress(print, 6, std::string(FULLTEXT) + "=" + Flag(fulltext));
  }
  NxString service;
  if (config->Get(NxString(SERVICE), service, indexPath) == 0) {
    Progress(print, 6, std::string(SERVICE) + "=" + Text(service));
  }
  NxString members;
  if (config->Get(NxString(MEMBERS), members, indexPath) != 0) {
    Progress(print, 8, "Error: no member given");
    return nullptr;
  }

  // 5.-6. The entries.
  NxIdxEntry* root = nullptr;
  NxString serviceName;
  if (fulltext != 0) {
    if (IsCompound(Text(members))) {
      Progress(print, 8, "Error: fulltext index can't be compound");
      return nullptr;
    }
    serviceName = service.IsEmpty() ? NxString(FULLTEXTSERVICE) : service;
    root = MakeFulltextEntry(owner, dict, config, indexPath, members, serviceName, print, err);
  } else {
    // Ordinary indexes belong to the default service, whatever "service"
    // says.
    root = MakeMemberEntries(owner, dict, config, indexPath, members, print, err);
  }
  if (root == nullptr) return nullptr;

  // 7.
  u16 unique = 0;
  if (config->Get(NxString(UNIQUE), unique, indexPath) == 0) {
    Progress(print, 6, std::string(UNIQUE) + "=" + Flag(unique));
  }
  if (unique != 0) root->SetUnique();
  auto* definition = new NxIdxDesc();
  definition->linkname = owner->GetTypeName();
  definition->indexname = NxString(indexName.c_str());
  definition->serviceName = serviceName;
  if (definition->AppendIdxEntry(root) < 0) {
    delete root;
    delete definition;
    return nullptr;
  }

  // 8.
  auto* link = new NxIndexDesc();
  link->indexname = definition->indexname;
  link->desc = definition;
  return link;
}

int _UseIndex(NxMetaPersClass* cls, NxClassDict* dict, NxConfig* config, const NxString* indexPath,
              int print) {
  const std::vector<std::string> index = TextPath(indexPath);
  if (index.size() < 5) return ERR_NX_INDEX_SPEC_INVALID;  // no index name
  if (HasIndex(cls, index[3])) return 0;
  Progress(print, 4, "Index definition for " + index[3]);
  int err = 0;
  NxIndexDesc* desc = _MakeIndexDesc(cls, dict, config, indexPath, print, err);
  if (err != 0) {
    // Built despite a fault (a container member in a compound, an explicit
    // index refused): not used, so destroyed with its entries.
    delete desc;
    return err;
  }
  if (desc == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  const int rc = cls->AppendIdxDesc(desc);
  if (rc < 0) delete desc;  // the class did not take it
  return rc;
}

int NxMetaPersClass::ReadAttributes(NxConfig* config, NxClassDict* dict) {
  if (config == nullptr || dict == nullptr) return 0;
  const SectionPath debugPath{DEBUGPATH};
  u16 debugging = 0;
  (void)config->Get(NxString(PRINTATTRIBUTES), debugging, debugPath.get());  // absent: off
  const int print = debugging != 0 ? 1 : 0;
  const std::string dictName = DictName(dict);
  const std::string className = Text(GetTypeName());
  Progress(print, 0, "Reading attributes for " + dictName + "\\" + className);
  const SectionPath classPath{SCHEMATA, dictName, CLASSES, className};

  // 2. Indexes.
  int result = 0;
  NxString useIndexes;
  if (config->Get(NxString(USEINDEX), useIndexes, classPath.get()) == 0) {
    Progress(print, 2, std::string(USEINDEX) + "=" + Text(useIndexes));
    for (const NxString& name : SplitNames(useIndexes)) {
      const SectionPath indexPath{SCHEMATA, dictName, INDEXES, Text(name)};
      const int rc = _UseIndex(this, dict, config, indexPath.get(), print);
      if (rc >= 0) continue;
      ConsoleLine(std::string(_Spaces(6)) + "Error " + std::to_string(rc) + " occured : " +
              NxError(nullptr, nullptr, rc, 1));
      ConsoleLine(std::string(_Spaces(6)) + "...continuing");
      if (result == 0) result = rc;
    }
  }

  // 3. Extent.
  u16 hasExtent = 0;
  if (config->Get(NxString(HASEXTENT), hasExtent, classPath.get()) == 0) {
    Progress(print, 2, std::string(HASEXTENT) + "=" + Flag(hasExtent));
    if (hasExtent != 0) {
      classattr = static_cast<u16>(classattr & ~NxNOALLSET);
    } else {
      classattr = static_cast<u16>(classattr | NxNOALLSET);
    }
  }

  // 4. The members' default for null values.
  const NxString initKey(INITIALIZEWITHNULLVALUES);
  u16 initDefault = 0;
  const SectionPath dictPath{SCHEMATA, dictName};
  const bool classHasInit = config->Get(initKey, initDefault, classPath.get()) == 0;
  if (!classHasInit && config->Get(initKey, initDefault, dictPath.get()) != 0) {
    (void)config->Get(initKey, initDefault, static_cast<const NxString*>(nullptr));  // absent: false
  }

  // 5. Members, unless an index failed.
  if (result < 0) return result;
  for (u32 k = 0; k < GetNumMember(); ++k) {
    NxMember* m = nullptr;
    if (GetMember(m, static_cast<int>(k), NxSTART) != 0 || m == nullptr) break;
    const std::string memberName = Text(m->GetMemberName());
    const SectionPath memberPath{SCHEMATA, dictName, CLASSES, className, MEMBERSECTION, memberName};
    u16 init = initDefault;
    // The class section's value, when it has one, holds for every member.
    if (!classHasInit) (void)config->Get(initKey, init, memberPath.get());
    if (init != 0) {
      m->SetModifier(m->GetModifier() | NxINITWITHNULLVALUE);
      Progress(print, 4, memberName + " initializing with null value");
    }
    if (m->cast2NxTypeMember() == nullptr) continue;
    NxString autoValue;
    if (config->Get(NxString(AUTOVALUE), autoValue, memberPath.get()) != 0) continue;
    const std::string value = Text(autoValue);
    if (value == INCREMENTONCREATE) {
      m->SetModifier(m->GetModifier() | NxINCREMENTONCREATE);
      Progress(print, 4, memberName + " " + value);
    } else if (value == UTCTIMESTAMPONCREATE) {
      m->SetModifier(m->GetModifier() | NxTIMESTAMPONCREATE | NxTIMESTAMPISUTC);
      Progress(print, 4, memberName + " " + value);
    } else if (value == LOCALTIMESTAMPONCREATE) {
      m->SetModifier((m->GetModifier() | NxTIMESTAMPONCREATE) & ~NxTIMESTAMPISUTC);
      Progress(print, 4, memberName + " " + value);
    } else if (value == TIMESTAMPONCREATE) {
      ConsoleLine(std::string(_Spaces(4)) + memberName + " auto value attribute " + value +
              " not supported");
      ConsoleLine(std::string(_Spaces(5)) + " use either " + UTCTIMESTAMPONCREATE + " or " +
              LOCALTIMESTAMPONCREATE);
      if (result == 0) result = ERR_NX_AUTO_VALUE_INVALID;
    } else {
      Progress(print, 4, memberName + " unknown attribute " + value + " ignored");
    }
  }
  return result;
}

namespace {

// Writes one index's definition: its entries walked from the root, the
// member path texts gathered into "members".
class IndexWriter {
 public:
  IndexWriter(NxConfigTree* tree, std::vector<std::string> indexPath)
      : tree_(tree), indexPath_(std::move(indexPath)) {}

  void Write(NxIdxDesc* definition) {
    service_ = Text(definition->serviceName);
    Set(INDEXCLASS, Text(definition->linkname), indexPath_);
    NxIdxEntry* root = nullptr;
    if (definition->GetIdxEntry(root) != 0 || root == nullptr) return;
    // A root read as unique is unique whatever its kind.
    if (root->IsUnique()) Set(UNIQUE, "true", indexPath_);
    Walk(root, std::string(), false);
    std::string joined;
    for (const std::string& text : members_) joined += (joined.empty() ? "" : ",") + text;
    Set(MEMBERS, joined, indexPath_);
  }

 private:
  // `descending`: the entry's component starts descending.
  void Walk(NxIdxEntry* entry, const std::string& prefix, bool descending) {
    if (NxIdxClassEntry* step = entry->cast2NxIdxClassEntry()) {
      if (step->pSubEntry != nullptr) {
        Walk(step->pSubEntry, prefix + Text(step->membername) + ".",
             descending || step->IsDescending());
      }
      return;
    }
    if (NxIdxCompoundEntry* compound = entry->cast2NxIdxCompoundEntry()) {
      if (compound->IsUnique()) Set(UNIQUE, "true", indexPath_);
      for (u32 k = 0; k < compound->GetNumEntry(); ++k) {
        NxIdxEntry* component = nullptr;
        if (compound->Get(component, static_cast<int>(k), NxSTART) != 0 || component == nullptr) {
          break;
        }
        Walk(component, prefix, false);
      }
      return;
    }
    if (NxIdxFulltextEntry* fulltext = entry->cast2NxIdxFulltextEntry()) {
      members_.push_back(prefix + Text(fulltext->membername));
      WriteFulltext(fulltext);
      return;
    }
    if (NxIdxMemberEntry* member = entry->cast2NxIdxMemberEntry()) {
      const std::string path = prefix + Text(member->membername);
      members_.push_back(path);
      if (member->IsUnique()) Set(UNIQUE, "true", indexPath_);
      std::vector<std::string> memberPath = Section(MEMBERSECTION, path);
      if (member->UseCodeset()) Set(LEXICALORDER, "true", memberPath);
      if (descending || member->IsDescending()) Set(DESCENDING, "true", memberPath);
      if (member->null_len > 0) {
        (void)tree_->Set(SIGNIFICANCE, static_cast<int>(member->GetSignificance()),
                         memberPath.data());
      }
    }
  }

  void WriteFulltext(NxIdxFulltextEntry* entry) {
    Set(FULLTEXT, "true", indexPath_);
    // The entry has the service of its definition once prepared.
    Set(SERVICE, entry->serviceName.IsEmpty() ? service_ : Text(entry->serviceName), indexPath_);
    const NxParameterSet& params = entry->parameters;
    std::string extractor = GENERIC;
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (u32 i = 0; i < params.GetNum(); ++i) {
      const std::string* name = nullptr;
      const std::string* value = nullptr;
      if (params.Element(i, name, value) != 0 || name == nullptr || value == nullptr) break;
      if (*name == EXPLICIT) {
        Set(EXPLICIT, *value, indexPath_);
        continue;
      }
      if (*name == EXTRACTOR) {
        extractor = *value;
        Set(EXTRACTOR, *value, indexPath_);
        continue;
      }
      // A parameter given several times (an include or exclude list) keeps
      // every value: they are joined as the list they were read from.
      size_t k = 0;
      while (k < names.size() && names[k] != *name) ++k;
      if (k == names.size()) {
        names.push_back(*name);
        values.push_back(*value);
      } else {
        values[k] += "," + *value;
      }
    }
    const std::vector<std::string> extractorPath = Section(EXTRACTORS, extractor);
    std::string listed;
    for (size_t k = 0; k < names.size(); ++k) {
      (void)tree_->Set(names[k], values[k], extractorPath.data());
      const bool generic = extractor == GENERIC;
      if (generic && (names[k] == INCLTYPE || names[k] == INCLMEMBER || names[k] == EXCLMEMBER)) {
        continue;  // the generic extractor reads these by name
      }
      listed += (listed.empty() ? "" : ", ") + names[k];
    }
    if (!listed.empty()) (void)tree_->Set(PARAMETER, listed, extractorPath.data());
  }

  // The index's sub-section `kind` `name`.
  std::vector<std::string> Section(const char* kind, const std::string& name) const {
    std::vector<std::string> path(indexPath_.begin(), indexPath_.end() - 1);
    path.emplace_back(kind);
    path.push_back(name);
    path.emplace_back();
    return path;
  }
  void Set(const char* key, const std::string& value, const std::vector<std::string>& path) {
    (void)tree_->Set(key, value, path.data());  // a tree in memory takes every key
  }

  NxConfigTree* tree_;
  std::vector<std::string> indexPath_;
  std::string service_;
  std::vector<std::string> members_;
};

}  // namespace

int NxMetaPersClass::WriteAttributes(NxConfigTree* tree, NxClassDict* dict) {
  if (tree == nullptr || dict == nullptr || GetNumIdxDescs() == 0) return 0;
  const std::string dictName = DictName(dict);
  const std::string className = Text(GetTypeName());
  NxConfig* root = DefaultConfig();
  u16 debugging = 0;
  if (root != nullptr) {
    const SectionPath debugPath{DEBUGPATH};
    (void)root->Get(NxString(PRINTATTRIBUTES), debugging, debugPath.get());  // absent: off
  }
  Progress(debugging, 0, "Writing attributes for " + dictName + "\\" + className);

  std::vector<NxIndexDesc*> indexes;
  std::string names;
  for (u32 k = 0; k < GetNumIdxDescs(); ++k) {
    NxIndexDesc* index = nullptr;
    if (GetIdxDesc(index, static_cast<int>(k), NxSTART) != 0 || index == nullptr) break;
    indexes.push_back(index);
    names += (names.empty() ? "" : ",") + Text(index->indexname);
  }
  const std::string classPath[] = {SCHEMATA, dictName, CLASSES, className, ""};
  (void)tree->Set(USEINDEX, names, classPath);
  for (NxIndexDesc* index : indexes) {
    if (index->desc == nullptr) continue;
    IndexWriter writer(tree, {SCHEMATA, dictName, INDEXES, Text(index->indexname), ""});
    writer.Write(index->desc);
  }
  return 0;
}

int NxMetaPersClass::CheckIndexDescNames() {
  std::vector<std::string> names;
  for (u32 k = 0; k < GetNumIdxDescs(); ++k) {
    NxIndexDesc* index = nullptr;
    if (GetIdxDesc(index, static_cast<int>(k), NxSTART) != 0 || index == nullptr) break;
    const bool defaultService = index->desc == nullptr || index->desc->serviceName.IsEmpty();
    const std::string name = Text(index->indexname);
    if (defaultService && name.size() >= kIndexNamePrefix) names.push_back(name);
  }
  if (names.size() < 2) return 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (names[i].compare(0, kIndexNamePrefix, names[j], 0, kIndexNamePrefix) == 0) {
        return ERR_NX_LINK_INDEX;
      }
    }
  }
  return 0;
}
