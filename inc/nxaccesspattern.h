// Access patterns: per dictionary, named sets of member paths along which
// the read path loads referenced objects ahead together with an object.
//
// The directory reads its patterns once from the configuration (section
// "schemata", the dictionary's logical name, "accessPatterns"; one section
// per pattern below it) and is read-only afterwards, so that any number of
// threads may look paths up without a lock. A pattern's id is its position
// in "usedPatterns" plus 10; ids 0 to 9 name no pattern.
//
// Path syntax: "*." class { "." member [ "[" limit "-" limit "]" ] }
// [ ":" depth ], where a class may be written "name@dictionary", a
// backslash before a "." stands for a "." of a nested class name, a limit
// is 1 to 6 digits or "$" (65535), and a depth is a number other than 0.
// Only transitive paths (leading "*.") with one member are accepted; other
// well-formed paths answer ERR_NX_NOT_IMPL.
#ifndef NX_INC_NXACCESSPATTERN_H_
#define NX_INC_NXACCESSPATTERN_H_

#include <memory>
#include <vector>

#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxClassDict;
class NxConfig;
class NxMember;
class NxMetaPersClass;
class NxMetaTypeHandle;
class _NxAccessPathIterator;

// One member of a path: its name, the depth of the path (0 until the path
// is accepted) and the element range (from 1 to 0 when none was written,
// which takes every element).
struct NX_EXPORT _NxAccessPathMemberItem {
  NxString name;
  u32 depth = 0;
  u32 from = 1;
  u32 to = 0;
};

// One path: its member items in order.
using NxAccessPath = std::vector<_NxAccessPathMemberItem>;

// The paths of one pattern for one class.
class NX_EXPORT _NxAccessPathes {
 public:
  _NxAccessPathes(const NxClassIdentifier& cls, u16 patternId);
  virtual ~_NxAccessPathes();
  _NxAccessPathes(const _NxAccessPathes&) = delete;
  _NxAccessPathes& operator=(const _NxAccessPathes&) = delete;

  const NxClassIdentifier& GetClassIdentifier() const { return class_; }
  u16 GetPatternId() const { return patternId_; }
  u32 GetNumPaths() const { return static_cast<u32>(paths_.size()); }
  // The path at a position; null past the last.
  const NxAccessPath* GetPath(u32 position) const;
  void Append(NxAccessPath path) { paths_.push_back(std::move(path)); }
  // Removes the path (the one at that address) with its items: 0, or
  // ERR_NX_RANGE when it is not one of these paths.
  int Delete(const NxAccessPath* path);

 private:
  NxClassIdentifier class_;
  u16 patternId_;
  std::vector<NxAccessPath> paths_;
};

// Flags of the directory.
inline constexpr u16 NxAP_GO_ON_WITH_PATTERNS = 1;  // go on with the next pattern after an error
inline constexpr u16 NxAP_GO_ON_WITH_PATHS = 2;     // go on with the next path after an error
inline constexpr u16 NxAP_TRACE = 16;               // trace reading and parsing to the console
inline constexpr u16 NxAP_RESOLVE_NAMES = 32;       // unknown classes and members are errors

class NX_EXPORT _NxAccessPatternDir {
 public:
  explicit _NxAccessPatternDir(NxClassDict* dict);
  virtual ~_NxAccessPatternDir();
  _NxAccessPatternDir(const _NxAccessPatternDir&) = delete;
  _NxAccessPatternDir& operator=(const _NxAccessPatternDir&) = delete;

  // Makes a directory for the dictionary and reads its configuration. The
  // directory is handed out even when reading failed (the caller decides
  // whether to keep it); ERR_NX_MEMORY when none could be made.
  static int CreateAccessPatternDir(NxClassDict* dict, _NxAccessPatternDir*& dir);

  // Reading the configuration (DefaultConfig()). The first error is the
  // result; a failed read leaves no patterns and no paths.
  int ReadConfigFile();
  int ReadOnErrFlags();
  // "defaultPreloadDepth", "maxPreloadDepth", "maxPreloadObjects"; absent
  // keys keep the defaults, a value that is not a number that fits is
  // ERR_NX_CFG_WRONG_TYPE (the default stays).
  int ReadPreloadMembers();
  int ReadUsedPatterns();
  // ERR_NX_ACCESS_PATTERN_UNKNOWN when "defaultPattern" is not used.
  int ReadDefaultPattern();
  // Reads the paths of the pattern's section (null: DefaultConfig()).
  int AddPattern(NxConfig* config, const NxString& name);
  // Parses one path and stores it for the pattern.
  int AddPath(u16 patternId, const NxString& path);

  // ERR_NX_ACCESS_PATTERN_UNKNOWN for a name that is not used.
  int AccessPatternId(u16& id, const NxString& name) const;
  // ERR_NX_ACCESS_PATTERN_UNKNOWN for ids up to 9 and past the last.
  int PatternName(NxString& name, u16 id) const;

  int ResolveClass(NxMetaTypeHandle*& handle, const NxString& name);
  int ResolveMember(NxMetaTypeHandle* handle, const NxString& memberPath);

  // Inserts paths for (class, pattern) at their sorted place, or hands
  // out the ones that are there already.
  int SortedInsert(const NxClassIdentifier& cls, u16 patternId, _NxAccessPathes*& out);
  _NxAccessPathes* _GetAccessPathes(const NxClassIdentifier& cls, u16 patternId) const;
  // The paths of the pattern for the class, or for its nearest base class
  // (depth first) that has a path starting with the member; the iterator
  // is positioned at that path. Null when none.
  _NxAccessPathes* GetAccessPathes(NxMetaPersClass* cls, u16 patternId, const NxClassDict* dict,
                                   NxMember* member, _NxAccessPathIterator* iterator);
  void ClearAccPathes();

  u16 GetDefaultPatternId() const { return defaultPatternId_; }
  u32 GetDefaultPreloadDepth() const { return defaultPreloadDepth_; }
  u32 GetMaxPreloadDepth() const { return maxPreloadDepth_; }
  u32 GetMaxPreloadObjects() const { return maxPreloadObjects_; }
  u16 GetFlags() const { return flags_; }
  u32 GetNumPatterns() const { return static_cast<u32>(usedPatterns_.size()); }
  u32 GetNumAccessPathes() const { return static_cast<u32>(paths_.size()); }

 private:
  // The dictionary's section path, optionally followed by a pattern name.
  std::vector<std::string> SectionPath(const NxString* pattern) const;
  void Trace(const char* text) const;
  int ParsePath(u16 patternId, const NxString& path);

  NxClassDict* dict_;
  std::vector<NxString> usedPatterns_;
  // Sorted by class identifier (without version), then by pattern id.
  std::vector<std::unique_ptr<_NxAccessPathes>> paths_;
  u16 defaultPatternId_ = 0;
  u32 defaultPreloadDepth_ = 5;
  u32 maxPreloadDepth_ = 5;
  u32 maxPreloadObjects_ = 1000000;
  u16 flags_ = 0;
};

// Walks the paths of a pattern that apply to a class and member.
class NX_EXPORT _NxAccessPathIterator {
 public:
  // ERR_NX_ILLEGAL_PARAMETER as the construction error without directory
  // or member.
  _NxAccessPathIterator(_NxAccessPatternDir* dir, NxMetaPersClass* cls, NxMember* member,
                        u16 patternId, const NxClassDict* dict);
  virtual ~_NxAccessPathIterator();
  _NxAccessPathIterator(const _NxAccessPathIterator&) = delete;
  _NxAccessPathIterator& operator=(const _NxAccessPathIterator&) = delete;

  int GetCtrErr() const { return ctrErr_; }
  // From the current path on, the first one whose first member is named
  // so; ERR_NX_RANGE when none.
  int Seek(const NxString& name);
  bool IsFinished() const;
  void Finish();
  // Moves to the next path.
  void Next() { ++position_; }
  // The current path's first member item, or null when finished.
  const _NxAccessPathMemberItem* GetCurrent() const;
  NxString GetCurrentFirstMemberName() const;
  const NxString& GetMemberName() const { return memberName_; }
  // Used by the directory's lookup.
  void SetPathes(_NxAccessPathes* pathes) { pathes_ = pathes; }
  void Reset() { position_ = 0; }

 private:
  int ctrErr_ = 0;
  u32 position_ = 0;
  NxString memberName_;
  _NxAccessPathes* pathes_ = nullptr;
};

#endif  // NX_INC_NXACCESSPATTERN_H_
