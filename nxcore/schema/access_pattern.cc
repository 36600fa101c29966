// Access patterns: the per-dictionary directory of patterns and paths, its
// reading from the configuration, the path parser and the walk of the
// paths that apply to a class and member.
#include "inc/nxaccesspattern.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxsmpio.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxerrortext.h"
#include "inc/tools/nxhooks.h"

namespace {

// The largest limit of a range: "$".
constexpr u32 kOpenLimit = 65535;
// Limits, depths: at most this many digits.
constexpr int kMaxDigits = 6;

// Character classes of the path syntax.
enum CharClass : u8 {
  // Must stay 0: MakeCharTable starts from a zeroed table, so a byte it does not set, such as a
  // blank, gets this class. Peek also returns it at the end of the path, which is why loops test
  // AtEnd as well.
  kNone = 0,
  kLetter,
  kDigit,
  kDollar,
  kStar,
  kMinus,
  kDot,
  kColon,
  kAt,
  kOpen,
  kClose,
  kBackslash,
};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Blank text has to leave here, since substr throws when its start lies beyond the text.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The non-empty comma-separated parts of a list, trimmed.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With "<=" the last part is still taken when no comma follows it; start then becomes size + 1
  // and ends the loop. "a, ,b" gives "a" and "b", and an empty list gives no parts.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string part = Trim(list.substr(start, comma - start));
    if (!part.empty()) parts.push_back(std::move(part));
    start = comma + 1;
  }
  return parts;
}

// A number key: 0 when absent or read (value set), ERR_NX_CFG_WRONG_TYPE
// for a value that is not a number of at least 0 (value untouched).
int ReadNumber(NxConfig* config, const char* key, const std::vector<std::string>& path,
               u32& value) {
  if (config == nullptr) return 0;
  int read = 0;
  const int rc = config->Get(std::string(key), read, path.data());
  // The caller's preset value survives an absent key, which is how defaults such as resolveNames =
  // 1 work.
  if (rc == ERR_NX_CFG_NOT_FOUND) return 0;
  if (rc < 0) return rc;
  if (read < 0) return ERR_NX_CFG_WRONG_TYPE;
  value = static_cast<u32>(read);
  return 0;
}

// Built at compile time, one entry for each byte value. A path byte without an entry here stops
// the current token and then fails the whole path in ParsePath.
constexpr std::array<u8, 256> MakeCharTable() {
  std::array<u8, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kLetter;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kLetter;
  table['_'] = kLetter;
  for (int c = '0'; c <= '9'; ++c) table[c] = kDigit;
  table['$'] = kDollar;
  table['*'] = kStar;
  table['-'] = kMinus;
  table['.'] = kDot;
  table[':'] = kColon;
  table['@'] = kAt;
  table['['] = kOpen;
  table[']'] = kClose;
  table['\\'] = kBackslash;
  return table;
}

}  // namespace

// Checks one path: a cursor over its bytes that takes tokens and goes back
// to where it stood when a token is refused.
class _NxAccessPathParser {
 public:
  // The class of each byte value.
  static constexpr std::array<u8, 256> CHAR_TABLE = MakeCharTable();

  // Keeps the pointer and not a copy, so the characters must outlive the parser.
  _NxAccessPathParser(const char* chars, u16 length, u16 flags)
      : chars_(chars), length_(length), flags_(flags) {}
  virtual ~_NxAccessPathParser() = default;
  _NxAccessPathParser(const _NxAccessPathParser&) = delete;
  _NxAccessPathParser& operator=(const _NxAccessPathParser&) = delete;

  bool AtEnd() const { return pos_ >= length_; }
  CharClass Peek() const {
    // The cast to u8 comes first because char may be signed: a byte above 127 would otherwise
    // index before the table.
    return AtEnd() ? kNone : static_cast<CharClass>(CHAR_TABLE[static_cast<u8>(chars_[pos_])]);
  }
  // One character of the class.
  bool Take(CharClass wanted) {
    if (Peek() != wanted) return Refuse(pos_);
    ++pos_;
    // The cursor has already moved, so the token to trace starts one character back.
    return Accept(pos_ - 1);
  }
  // A letter, then letters and digits; in a class name a backslash before
  // a "." stands for that ".".
  bool Identifier(std::string& out, bool className) {
    const u16 start = pos_;
    std::string text;
    if (Peek() != kLetter) return Refuse(start);
    // As a class name, "A\.B.c" gives "A.B" and leaves the cursor on the second ".", where the
    // members start. A backslash without a "." after it ends the identifier and is left for the
    // next token to refuse. The caller's string is set only on success.
    while (!AtEnd()) {
      const CharClass c = Peek();
      if (c == kLetter || c == kDigit) {
        text += chars_[pos_++];
      } else if (className && c == kBackslash && pos_ + 1 < length_ && chars_[pos_ + 1] == '.') {
        text += '.';
        pos_ = static_cast<u16>(pos_ + 2);
      } else {
        break;
      }
    }
    out = text;
    return Accept(start);
  }
  // 1 to kMaxDigits decimal digits.
  bool Number(u32& value) {
    const u16 start = pos_;
    u32 n = 0;
    int digits = 0;
    while (Peek() == kDigit) {
      // The seventh digit refuses the whole number instead of cutting it. The largest value is
      // thus 999999, so n cannot overflow.
      if (++digits > kMaxDigits) return Refuse(start);
      n = n * 10 + static_cast<u32>(chars_[pos_++] - '0');
    }
    if (digits == 0) return Refuse(start);
    value = n;
    return Accept(start);
  }
  // A number, or "$" for no upper bound.
  bool Limit(u32& value) {
    if (Peek() == kDollar) {
      value = kOpenLimit;
      return Take(kDollar);
    }
    return Number(value);
  }
  // An optional "[" limit "-" limit "]": 0 with or without one,
  // ERR_NX_ACCESS_PATH_SYNTAX for a broken one (position restored).
  int Range(u32& from, u32& to) {
    if (Peek() != kOpen) return 0;
    const u16 start = pos_;
    u32 a = 0;
    u32 b = 0;
    // The chain stops at the first token that is refused. The limits go to a and b first, so from
    // and to keep the caller's values unless the closing "]" was read.
    if (Take(kOpen) && Limit(a) && Take(kMinus) && Limit(b) && Take(kClose)) {
      from = a;
      to = b;
      return 0;
    }
    // The failed token went back only to its own start; this goes back to the "[" before the whole
    // range.
    Refuse(start);
    return ERR_NX_ACCESS_PATH_SYNTAX;
  }

 private:
  // Only traces and returns true. The caller must have moved the cursor past the token already, as
  // the text shown runs from start to pos_.
  bool Accept(u16 start) {
    if ((flags_ & NxAP_TRACE) != 0) {
      if (smp_io* console = GetConsole()) {
        *console << "  accepted '" << std::string(chars_ + start, pos_ - start).c_str() << "'\n";
      }
    }
    return true;
  }
  // Puts the cursor back whether or not tracing is on, so a caller may try another token at the
  // same place.
  bool Refuse(u16 start) {
    pos_ = start;
    if ((flags_ & NxAP_TRACE) != 0) {
      if (smp_io* console = GetConsole()) {
        *console << "  rejected at " << static_cast<unsigned int>(start) << "\n";
      }
    }
    return false;
  }

  const char* chars_;
  u16 length_;
  u16 flags_;
  // Stays within 0 to length_: each step forward follows a check that the character exists.
  u16 pos_ = 0;
};


// _NxAccessPathes.

_NxAccessPathes::_NxAccessPathes(const NxClassIdentifier& cls, u16 patternId)
    : class_(cls), patternId_(patternId) {}
_NxAccessPathes::~_NxAccessPathes() = default;

// The result points into this object's own list, so it must not be kept across a change to that
// list.
const NxAccessPath* _NxAccessPathes::GetPath(u32 position) const {
  return position < paths_.size() ? &paths_[position] : nullptr;
}

int _NxAccessPathes::Delete(const NxAccessPath* path) {
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    // Paths are matched by address, not by content: pass a pointer that GetPath returned, and do
    // not use it after the deletion.
    if (&*it == path) {
      paths_.erase(it);
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

// _NxAccessPatternDir.

_NxAccessPatternDir::_NxAccessPatternDir(NxClassDict* dict) : dict_(dict) {}
_NxAccessPatternDir::~_NxAccessPatternDir() = default;

int _NxAccessPatternDir::CreateAccessPatternDir(NxClassDict* dict, _NxAccessPatternDir*& dir) {
  dir = new (std::nothrow) _NxAccessPatternDir(dict);
  if (dir == nullptr) return ERR_NX_MEMORY;
  // dir stays set when the reading fails, so the caller has an object to release even with a
  // negative result. Only ERR_NX_MEMORY from the line above comes with a null dir.
  return dir->ReadConfigFile();
}

std::vector<std::string> _NxAccessPatternDir::SectionPath(const NxString* pattern) const {
  std::vector<std::string> path;
  path.push_back("schemata");
  const char* logical = dict_ != nullptr ? dict_->GetLogicalName().StrGet() : nullptr;
  path.push_back(logical != nullptr ? logical : "");
  path.push_back("accessPatterns");
  if (pattern != nullptr) path.push_back(pattern->StrGet() != nullptr ? pattern->StrGet() : "");
  // Get receives a bare pointer without a count, so the empty name marks the end of the path.
  // Without it the configuration would read past the vector.
  path.push_back("");
  return path;
}

void _NxAccessPatternDir::Trace(const char* text) const {
  if ((flags_ & NxAP_TRACE) == 0) return;
  if (smp_io* console = GetConsole()) *console << text;
}

// The order matters. The flags come first because they steer tracing, error handling and name
// resolution in all later steps. The preload numbers precede the patterns because ParsePath uses
// the default depth, and the default pattern is looked up among the used ones.
int _NxAccessPatternDir::ReadConfigFile() {
  int first = ReadOnErrFlags();
  if ((flags_ & NxAP_TRACE) != 0) {
    NxConfig* config = DefaultConfig();
    const std::string name = config != nullptr ? config->GetFileName() : std::string();
    Trace(("\n***** Reading config file `" + name + "'\n").c_str());
  }
  const int numbers = ReadPreloadMembers();
  if (first >= 0) first = numbers;
  int rc = ReadUsedPatterns();
  if (rc >= 0) rc = ReadDefaultPattern();
  // A bad flag or number does not stop the patterns from being read, but its error is the one
  // returned.
  return first < 0 ? first : rc;
}

int _NxAccessPatternDir::ReadOnErrFlags() {
  NxConfig* config = DefaultConfig();
  const std::vector<std::string> path = SectionPath(nullptr);
  u32 behaviour = 0;
  int first = ReadNumber(config, "parsingBehaviorOnError", path, behaviour);
  flags_ = 0;
  // Bit 1 lets the reading go on with the next pattern after an error; bits 2 and 4 also let it go
  // on with the next path of the same pattern. So 0 stops at the first error, 1 skips to the next
  // pattern, and 2 tries every path.
  if ((behaviour & 1) != 0) flags_ |= NxAP_GO_ON_WITH_PATTERNS;
  if ((behaviour & 6) != 0) flags_ |= NxAP_GO_ON_WITH_PATTERNS | NxAP_GO_ON_WITH_PATHS;
  u32 trace = 0;
  // Read from the common "debug" section, not from the one of this dictionary, so tracing applies
  // to all directories alike.
  const int traced = ReadNumber(config, "accessPatterns", {"debug", ""}, trace);
  if (first >= 0) first = traced;
  if (trace != 0) flags_ |= NxAP_TRACE;
  // Names are resolved unless the key holds 0; an absent or invalid value leaves the 1.
  u32 resolve = 1;
  const int resolved = ReadNumber(config, "resolveNames", path, resolve);
  if (first >= 0) first = resolved;
  if (resolve != 0) flags_ |= NxAP_RESOLVE_NAMES;
  return first;
}

// All three numbers are tried even if one is wrong. A wrong or absent one leaves its member as it
// was, and the first error is returned.
int _NxAccessPatternDir::ReadPreloadMembers() {
  NxConfig* config = DefaultConfig();
  const std::vector<std::string> path = SectionPath(nullptr);
  int first = ReadNumber(config, "defaultPreloadDepth", path, defaultPreloadDepth_);
  const int depth = ReadNumber(config, "maxPreloadDepth", path, maxPreloadDepth_);
  if (first >= 0) first = depth;
  const int objects = ReadNumber(config, "maxPreloadObjects", path, maxPreloadObjects_);
  return first >= 0 ? objects : first;
}

int _NxAccessPatternDir::ReadUsedPatterns() {
  NxConfig* config = DefaultConfig();
  std::string value;
  const std::vector<std::string> path = SectionPath(nullptr);
  const int read = config != nullptr ? config->Get(std::string("usedPatterns"), value, path.data())
                                     : ERR_NX_CFG_NOT_FOUND;
  if (read == ERR_NX_CFG_NOT_FOUND) {
    Trace("***** No access patterns found.\n");
    return 0;
  }
  if (read < 0) return read;
  int first = 0;
  for (const std::string& name : SplitList(value)) {
    if (first < 0 && (flags_ & NxAP_GO_ON_WITH_PATTERNS) == 0) break;
    // The name must be in the list before its paths are read, because AddPattern gets the id from
    // the name's position here. The reference to back() stays valid, as nothing in AddPattern
    // extends the list.
    usedPatterns_.emplace_back(name.c_str());
    const int rc = AddPattern(config, usedPatterns_.back());
    if (rc < 0 && first >= 0) first = rc;
  }
  // One error empties the directory even if the flags let the reading go on; going on then only
  // shows more errors in the trace. Names and paths are cleared together because a pattern id is a
  // position in the name list.
  if (first < 0) {
    ClearAccPathes();
    usedPatterns_.clear();
  }
  return first;
}

int _NxAccessPatternDir::ReadDefaultPattern() {
  NxConfig* config = DefaultConfig();
  std::string value;
  const std::vector<std::string> path = SectionPath(nullptr);
  const int read = config != nullptr
                       ? config->Get(std::string("defaultPattern"), value, path.data())
                       : ERR_NX_CFG_NOT_FOUND;
  if (read == ERR_NX_CFG_NOT_FOUND) {
    Trace("***** No default pattern found.\n");
    return 0;
  }
  if (read < 0) return read;
  const std::string name = Trim(value);
  u16 id = 0;
  // The default must be one of the used patterns. If it is not, the error is returned and the
  // default id stays unchanged.
  const int rc = AccessPatternId(id, NxString(name.c_str()));
  if (rc < 0) {
    Trace(("***** Default pattern `" + name + "' is not in used patterns.\n").c_str());
    return rc;
  }
  defaultPatternId_ = id;
  Trace(("***** Default pattern is `" + name + "'\n").c_str());
  return 0;
}

int _NxAccessPatternDir::AddPattern(NxConfig* config, const NxString& name) {
  if (config == nullptr) config = DefaultConfig();
  const std::string text = name.StrGet() != nullptr ? name.StrGet() : "";
  Trace(("\n***** Reading pattern '" + text + "'. *****\n").c_str());
  if (config == nullptr) return 0;
  std::string value;
  const std::vector<std::string> path = SectionPath(&name);
  const int read = config->Get(std::string("pattern"), value, path.data());
  // A used pattern without a "pattern" key is valid: it keeps its id and has no paths.
  if (read == ERR_NX_CFG_NOT_FOUND) return 0;
  if (read < 0) return read;
  int first = 0;
  for (const std::string& one : SplitList(value)) {
    if (first < 0 && (flags_ & NxAP_GO_ON_WITH_PATHS) == 0) break;
    u16 id = 0;
    int rc = AccessPatternId(id, name);
    if (rc >= 0) rc = AddPath(id, NxString(one.c_str()));
    if (rc < 0 && first >= 0) first = rc;
  }
  return first;
}

int _NxAccessPatternDir::AddPath(u16 patternId, const NxString& path) {
  const std::string text = path.StrGet() != nullptr ? path.StrGet() : "";
  Trace(("Analysing path '" + text + "'\n").c_str());
  const int rc = ParsePath(patternId, path);
  // The flag is tested here as well as in Trace, to avoid building the error text when nobody sees
  // it.
  if ((flags_ & NxAP_TRACE) != 0) {
    if (rc < 0) {
      Trace(("Path '" + text + "' rejected (" + std::to_string(rc) + ": " +
             NxError(nullptr, nullptr, rc, 1) + ").\n\n")
                .c_str());
    } else {
      Trace(("Path '" + text + "' accepted.\n\n").c_str());
    }
  }
  return rc;
}

// For "*.Person.friends[0-9]:3" the prefix makes the path transitive, the class is "Person", the
// one member is "friends" with from 0 and to 9, and the depth is 3. The item is then stored under
// the class and patternId. Every check comes before the store, so a refused path leaves the
// directory unchanged.
int _NxAccessPatternDir::ParsePath(u16 patternId, const NxString& path) {
  const char* chars = path.StrGet() != nullptr ? path.StrGet() : "";
  const size_t size = std::char_traits<char>::length(chars);
  // The parser counts in u16; a longer text would be cut by the cast below.
  if (size > 0xFFFF) return ERR_NX_ACCESS_PATH_SYNTAX;
  _NxAccessPathParser parser(chars, static_cast<u16>(size), flags_);
  // 1. The transitive prefix.
  bool transitive = false;
  if (parser.Peek() == kStar) {
    if (!parser.Take(kStar) || !parser.Take(kDot)) return ERR_NX_ACCESS_PATH_SYNTAX;
    transitive = true;
  }
  // 2. The class, with its "@" part.
  std::string className;
  if (!parser.Identifier(className, true)) return ERR_NX_ACCESS_PATH_SYNTAX;
  if (parser.Peek() == kAt) {
    std::string dictName;
    if (!parser.Take(kAt) || !parser.Identifier(dictName, false)) {
      return ERR_NX_ACCESS_PATH_SYNTAX;
    }
    className += "@" + dictName;
  }
  const bool resolveNames = (flags_ & NxAP_RESOLVE_NAMES) != 0;
  NxMetaTypeHandle* handle = nullptr;
  const int resolved = ResolveClass(handle, NxString(className.c_str()));
  // Without name resolution an unknown class is no error yet: the rest of the path is still
  // checked for syntax, and classKnown decides at the end whether it is stored.
  if (resolved < 0 && resolveNames) return resolved;
  const bool classKnown = resolved >= 0 && handle != nullptr;
  // 3.
  if (parser.AtEnd()) return ERR_NX_ACCESS_PATH_SYNTAX;
  // 4. The members.
  NxAccessPath items;
  std::string memberPath;
  // A ":" ends the members only in a transitive path. In any other path the loop meets it, finds
  // no "." and reports a syntax error.
  while (!parser.AtEnd() && !(transitive && parser.Peek() == kColon)) {
    _NxAccessPathMemberItem item;
    std::string name;
    if (!parser.Take(kDot) || !parser.Identifier(name, false)) return ERR_NX_ACCESS_PATH_SYNTAX;
    const int range = parser.Range(item.from, item.to);
    if (range < 0) return range;
    item.name = NxString(name.c_str());
    // The ranges are left out here: ".a[0-5].b" gives "a.b", the form ResolveMember splits again.
    if (!memberPath.empty()) memberPath += ".";
    memberPath += name;
    items.push_back(item);
  }
  // A path names at least one member: one without would select nothing.
  if (items.empty()) return ERR_NX_ACCESS_PATH_SYNTAX;
  // 5.
  if (resolveNames) {
    const int rc = ResolveMember(handle, NxString(memberPath.c_str()));
    if (rc < 0) return rc;
  }
  // 6. The depth.
  u32 depth = defaultPreloadDepth_;
  if (transitive) {
    if (parser.Peek() == kColon && (!parser.Take(kColon) || !parser.Number(depth))) {
      return ERR_NX_ACCESS_PATH_SYNTAX;
    }
    // This also catches a default depth of 0: a transitive path must then give its own depth.
    if (depth == 0) return ERR_NX_ACCESS_PATH_SYNTAX;
  }
  // 7.
  if (!parser.AtEnd()) return ERR_NX_ACCESS_PATH_SYNTAX;
  // 8.
  if (!transitive || items.size() > 1) return ERR_NX_NOT_IMPL;
  // 9. A class the dictionary does not know is accepted, not stored.
  if (!classKnown) return 0;
  for (_NxAccessPathMemberItem& item : items) item.depth = depth;
  _NxAccessPathes* pathes = nullptr;
  // Paths of the same class and pattern share one entry, so an existing one is extended rather
  // than replaced.
  const int rc = SortedInsert(NxClassIdentifier(handle->GetDescId(), dict_), patternId, pathes);
  if (rc < 0) return rc;
  pathes->Append(std::move(items));
  return 0;
}

int _NxAccessPatternDir::AccessPatternId(u16& id, const NxString& name) const {
  for (size_t k = 0; k < usedPatterns_.size(); ++k) {
    if (usedPatterns_[k] == name) {
      // Ids start at 10: the first used pattern is 10, the second 11. A name listed twice gets the
      // id of its first position.
      id = static_cast<u16>(k + 10);
      return 0;
    }
  }
  return ERR_NX_ACCESS_PATTERN_UNKNOWN;
}

int _NxAccessPatternDir::PatternName(NxString& name, u16 id) const {
  // The reverse of AccessPatternId: with two used patterns 10 and 11 are valid, while 9 and 12 are
  // refused.
  if (id <= 9 || static_cast<size_t>(id - 10) >= usedPatterns_.size()) {
    return ERR_NX_ACCESS_PATTERN_UNKNOWN;
  }
  name = usedPatterns_[id - 10];
  return 0;
}

int _NxAccessPatternDir::ResolveClass(NxMetaTypeHandle*& handle, const NxString& name) {
  handle = nullptr;
  if (dict_ == nullptr) return ERR_NX_NO_DICTIONARY;
  const int rc = dict_->GetClassDesc(handle, name);
  // An unknown class and a success without a handle both become the access path error; other
  // errors pass unchanged. A result of at least 0 therefore comes with a handle.
  if (rc == ERR_NX_NO_CLASSDESC || (rc >= 0 && handle == nullptr)) {
    handle = nullptr;
    return ERR_NX_ACCESS_NO_CLASSDESC;
  }
  return rc;
}

int _NxAccessPatternDir::ResolveMember(NxMetaTypeHandle* handle, const NxString& memberPath) {
  // A dictionary just opened has loaded no description yet: the class is
  // loaded here (not yet linked), as any first use of it would.
  int loaded = 0;
  NxMetaType* type = handle != nullptr ? handle->GetClassPtr(loaded, 1) : nullptr;
  if (type == nullptr) return loaded < 0 ? loaded : ERR_NX_NO_CLASSDESC;
  const std::string path = memberPath.StrGet() != nullptr ? memberPath.StrGet() : "";
  NxMember* member = nullptr;
  size_t start = 0;
  // Each round looks up one name in the current type and moves on to that member's type: for
  // "a.b", first a in the class, then b in the type of a. An intermediate member without a linked
  // description fails in the next round, while the last member needs none.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (type == nullptr) return ERR_NX_ACCESS_NO_MEMBER;
    NxMetaClass* found = nullptr;
    int position = 0;
    member = FindMember(NxString(path.substr(start, dot - start).c_str()), type, dict_, found,
                        position);
    if (member == nullptr) return ERR_NX_ACCESS_NO_MEMBER;
    type = member->GetLinkedDesc();
    start = dot + 1;
  }
  // Only the last member has to be loaded on demand: either it is such a member itself, or it is a
  // container whose elements are on-demand sets.
  if (member->cast2NxOnDemandMember() != nullptr) return 0;
  if (NxContainerMember* container = member->cast2NxContainerMember()) {
    NxMetaContainer* desc = container->GetDesc();
    NxMetaTypeHandle* element = desc != nullptr ? desc->GetElementHandle() : nullptr;
    NxMetaType* elementDesc = element != nullptr ? element->GetClassPtr() : nullptr;
    if (elementDesc != nullptr && elementDesc->cast2NxMetaOnDemandSet() != nullptr) return 0;
  }
  return ERR_NX_ACCESS_NO_ONDEMAND_MEMBER;
}

namespace {

// Order of the directory's paths: class (without version), then pattern.
bool Before(const _NxAccessPathes& a, const NxClassIdentifier& cls, u16 patternId) {
  // The version is ignored here and in Locate's equality test. The two must agree, or the binary
  // search would miss entries that are there.
  const int byClass = a.GetClassIdentifier().CompareWithoutVersion(cls);
  if (byClass != 0) return byClass < 0;
  return a.GetPatternId() < patternId;
}

using PathesList = std::vector<std::unique_ptr<_NxAccessPathes>>;

// Where the paths of a class and pattern stand in the sorted list, or
// would be inserted; `found` tells whether they are there.
PathesList::const_iterator Locate(const PathesList& list, const NxClassIdentifier& cls,
                                  u16 patternId, bool& found) {
  // The key is a class and a pattern id, both captured by the lambda; the nullptr merely fills the
  // value argument.
  auto at = std::lower_bound(list.begin(), list.end(), nullptr,
                             [&cls, patternId](const std::unique_ptr<_NxAccessPathes>& p,
                                               std::nullptr_t) {
                               return Before(*p, cls, patternId);
                             });
  // The search gives the first entry not before the key, which may be a different one or the end,
  // so both parts are compared again.
  found = at != list.end() && (*at)->GetClassIdentifier().CompareWithoutVersion(cls) == 0 &&
          (*at)->GetPatternId() == patternId;
  return at;
}

}  // namespace

int _NxAccessPatternDir::SortedInsert(const NxClassIdentifier& cls, u16 patternId,
                                      _NxAccessPathes*& out) {
  bool found = false;
  auto at = Locate(paths_, cls, patternId, found);
  if (found) {
    out = at->get();
    return 0;
  }
  auto made = std::unique_ptr<_NxAccessPathes>(new (std::nothrow) _NxAccessPathes(cls, patternId));
  if (made == nullptr) return ERR_NX_MEMORY;
  // Taken before the move, which empties made. The list holds pointers, so an entry keeps its
  // address when later insertions shift the list.
  out = made.get();
  paths_.insert(at, std::move(made));
  return 0;
}

_NxAccessPathes* _NxAccessPatternDir::_GetAccessPathes(const NxClassIdentifier& cls,
                                                       u16 patternId) const {
  bool found = false;
  auto at = Locate(paths_, cls, patternId, found);
  // The directory keeps ownership; the pointer is dead after ClearAccPathes.
  return found ? at->get() : nullptr;
}

_NxAccessPathes* _NxAccessPatternDir::GetAccessPathes(NxMetaPersClass* cls, u16 patternId,
                                                      const NxClassDict* dict, NxMember* member,
                                                      _NxAccessPathIterator* iterator) {
  if (cls == nullptr) return nullptr;
  _NxAccessPathes* found = _GetAccessPathes(NxClassIdentifier(cls->GetDescId(), dict), patternId);
  // Without an iterator, an entry for the class is enough, whatever its members. With one, the
  // entry must also hold a path that starts with the member, else the base classes are searched.
  if (found != nullptr && iterator != nullptr) {
    iterator->SetPathes(found);
    // Seek begins at the current position, so one left over from another class would skip paths.
    iterator->Reset();
    const NxString& name =
        member != nullptr ? member->GetMemberName() : iterator->GetMemberName();
    if (iterator->Seek(name) < 0) found = nullptr;
  }
  if (found != nullptr) return found;
  // The nearest base class (depth first) with a path for the member.
  NxInheritCSetIndirect& bases = cls->GetInheritSet();
  for (u32 k = 0; k < bases.GetNum(); ++k) {
    NxInherit* entry = bases.nts_Element(k);
    NxMetaTypeHandle* handle = entry != nullptr ? entry->GetHandle() : nullptr;
    NxMetaType* loaded = handle != nullptr ? handle->GetLoaded() : nullptr;
    NxMetaPersClass* base = loaded != nullptr ? loaded->cast2NxMetaPersClass() : nullptr;
    // Passes over bases that are not loaded, are not persistent or have no class number, and a
    // class listed as its own base.
    if (base == nullptr || base == cls || base->GetDescId().classNumber == 0) continue;
    found = GetAccessPathes(base, patternId, dict, member, iterator);
    if (found != nullptr) return found;
  }
  // A failed Seek left the iterator on an entry without the member; clearing it makes IsFinished
  // true.
  if (iterator != nullptr) iterator->SetPathes(nullptr);
  return nullptr;
}

void _NxAccessPatternDir::ClearAccPathes() {
  paths_.clear();
  // Id 0 belongs to no pattern, as ids start at 10, so it means that there is no default.
  defaultPatternId_ = 0;
}

// _NxAccessPathIterator.

_NxAccessPathIterator::_NxAccessPathIterator(_NxAccessPatternDir* dir, NxMetaPersClass* cls,
                                             NxMember* member, u16 patternId,
                                             const NxClassDict* dict) {
  if (dir == nullptr || member == nullptr) {
    ctrErr_ = ERR_NX_ILLEGAL_PARAMETER;
    return;
  }
  memberName_ = member->GetMemberName();
  // The search places this iterator on the first matching path through the pointer passed. When
  // cls is null or nothing matches, pathes_ becomes null and the iterator is finished from the
  // start.
  pathes_ = dir->GetAccessPathes(cls, patternId, dict, member, this);
}

_NxAccessPathIterator::~_NxAccessPathIterator() = default;

int _NxAccessPathIterator::Seek(const NxString& name) {
  if (pathes_ == nullptr) return ERR_NX_RANGE;
  // The current position is included, so a second call without moving on finds the same path
  // again. On failure the position stays where it was.
  for (u32 k = position_; k < pathes_->GetNumPaths(); ++k) {
    const NxAccessPath* path = pathes_->GetPath(k);
    if (!path->empty() && path->front().name == name) {
      position_ = k;
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

bool _NxAccessPathIterator::IsFinished() const {
  return pathes_ == nullptr || position_ >= pathes_->GetNumPaths();
}

void _NxAccessPathIterator::Finish() {
  // One past the last path is what IsFinished tests for; without paths it is true already.
  if (pathes_ != nullptr) position_ = pathes_->GetNumPaths();
}

const _NxAccessPathMemberItem* _NxAccessPathIterator::GetCurrent() const {
  // Must come first: it covers the null pathes_ and the position past the end, for which GetPath
  // would return null.
  if (IsFinished()) return nullptr;
  const NxAccessPath* path = pathes_->GetPath(position_);
  return path->empty() ? nullptr : &path->front();
}

NxString _NxAccessPathIterator::GetCurrentFirstMemberName() const {
  const _NxAccessPathMemberItem* item = GetCurrent();
  return item != nullptr ? item->name : NxString("");
}
