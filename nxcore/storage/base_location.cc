// Names of a database's files.
#include "nxcore/inc/nxbaselocation.h"

#include <cctype>
#include <string>

#include "inc/internal/nxbks.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "nxcore/storage/db_config.h"

// Supplies the flag bits a new location starts with. The default constructor loads it once, so a
// later change reaches only objects constructed after it. From then on each object's own flags
// decide whether names are built for a directory, a single file, a dictionary or a reorganization.
std::atomic<u16> NxBaseLocation::DefaultLocation{0};

namespace {

std::string Text(const NxString& s) { return std::string(s.StrGet()); }

// The empty test has to come first, because back() on an empty string is undefined.
bool EndsWithDelimiter(const std::string& s) {
  return !s.empty() && NxBaseLocation::IsDirDelimiter(s.back()) != 0;
}

bool Exists(const std::string& path) { return bksaccess(path.c_str(), 0) == 0; }

std::string Lower(std::string s) {
  // tolower is defined only for EOF and values that fit an unsigned char, so a negative char must
  // be converted first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts at the last delimiter as CutLastPathComponent does, on std::string.
int Cut(const std::string& path, std::string& head, std::string& tail, bool skipTrailing) {
  // A path of one character cannot be cut, so "/" fails here; this is also what stops the upward
  // loops in DeletePath.
  if (path.size() < 2) return ERR_NX_INVALID_PATH;
  size_t start = path.size() - 1;
  if (NxBaseLocation::IsDirDelimiter(path[start])) {
    if (!skipTrailing) {
      // "a/b/" gives the head "a/b", and tail keeps whatever the caller had in it.
      head = path.substr(0, start);
      return 0;
    }
    // With the trailing delimiter skipped, "a/b/" is cut one level higher: the head is "a" and the
    // tail is "b/", delimiter included.
    --start;
  }
  // The decrement sits in the condition because i is unsigned; the first index looked at is start
  // and the last is 0. "/tmp" gives an empty head and the tail "tmp", while a name without a
  // delimiter falls through to the error.
  for (size_t i = start + 1; i-- > 0;) {
    if (NxBaseLocation::IsDirDelimiter(path[i])) {
      head = path.substr(0, i);
      tail = path.substr(i + 1);
      return 0;
    }
  }
  return ERR_NX_INVALID_PATH;
}

// The directory part of a one-file database's path.
std::string DirectoryOf(const std::string& path) {
  std::string head, tail;
  // A path that cannot be cut, such as a bare file name, yields an empty directory, which
  // MakePathOf accepts as nothing to create.
  if (Cut(path, head, tail, false) < 0) return std::string();
  return head;
}

struct SplitPath {
  std::string directory, stem, extension;
};

SplitPath Split(const std::string& path) {
  char directory[NX_MAX_PATH], stem[NX_MAX_PATH], extension[NX_MAX_PATH];
  bkssplitpath(path.c_str(), nullptr, directory, stem, extension);
  return {directory, stem, extension};
}

std::string Join(const std::string& directory, const std::string& stem,
                 const std::string& extension) {
  // bksmkpath cuts what does not fit into NX_MAX_PATH bytes.
  char out[NX_MAX_PATH];
  bksmkpath(out, nullptr, directory.c_str(), stem.c_str(), extension.c_str());
  return out;
}

// Climbs by recursion to the nearest ancestor that exists, then creates the missing levels on the
// way back down. With only "/a" present, "/a/b/c" sets existing to "/a", makes "/a/b" and then
// "/a/b/c", and lastCreated ends as "/a/b/c". If the climb reaches the empty head of "/x",
// existing stays as it was.
int MakePathOf(const std::string& path, std::string& existing, std::string& lastCreated) {
  if (path.empty()) return 0;
  if (Exists(path)) {
    existing = path;
    return 0;
  }
  std::string head, tail;
  // The trailing delimiter is skipped so that "a/b/" climbs to "a". Otherwise its parent would be
  // "a/b", the same directory, and it would be made twice.
  if (Cut(path, head, tail, true) < 0) return ERR_NX_INVALID_PATH;
  if (MakePathOf(head, existing, lastCreated) < 0) return ERR_NX_INVALID_PATH;
  // Set before the directory is made, so that after a failure MakePath starts its cleanup at the
  // deepest level tried; DeletePath passes over a level that does not exist.
  lastCreated = path;
  if (bksmkdir(path.c_str()) < 0) return ERR_NX_INVALID_PATH;
  // The new entry must survive a power loss like the files made in it.
  if (bksSyncDirectoryOf(path.c_str()) < 0) return ERR_NX_INVALID_PATH;
  return 0;
}

}  // namespace

NxBaseLocation::NxBaseLocation() : flags(DefaultLocation.load(std::memory_order_relaxed)) {}

NxBaseLocation::NxBaseLocation(NxBase* base) : NxBaseLocation() {
  if (base != nullptr && base->IsDictionary()) flags |= NxDICTIONARY;
}

NxBaseLocation& NxBaseLocation::ExpBaseIsADictionary() {
  flags |= NxDICTIONARY;
  return *this;
}

NxBaseLocation& NxBaseLocation::ExpBaseIsAFile() {
  flags |= NxFILE;
  return *this;
}

// The colon counts as well, so "c:base" is cut into "c" and "base".
u16 NxBaseLocation::IsDirDelimiter(char c) { return c == '/' || c == '\\' || c == ':' ? 1 : 0; }

int NxBaseLocation::ComputePhysicalOpenMode(u16 openMode, u32& physicalMode, u16 forceRead) {
  // A read bit alone is not enough: any bit of NxOPEN_RW in the mode makes it a writing open,
  // unless forceRead is set.
  const bool reading = ((openMode & NxOPEN_READ) != 0 && (openMode & NxOPEN_RW) == 0) ||
                       forceRead != 0;
  if (reading) {
    physicalMode = (openMode & NxOPEN_SHARED_READ) == NxOPEN_SHARED_READ
                       ? (MODE_NOCACHE | MODE_READ)
                       : (MODE_SINGLE | MODE_EXCLUSIVE | MODE_READ);
  } else {
    physicalMode = MODE_SINGLE | MODE_EXCLUSIVE | MODE_RW;
  }
  // Runs last so that it replaces the mode chosen by either branch above. The comparison with the
  // whole mask demands all of its bits, not just one of them.
  if ((openMode & NxOPEN_SHARED_RW) == NxOPEN_SHARED_RW) physicalMode = MODE_NOCACHE | MODE_RW;
  return 0;
}

// Builds the data file's name and, unless a new base is being created, also corrects NxFILE from
// what is found on disk. ConstructIndexFileName, MakePath and DeletePath read that flag, so they
// follow the corrected value when called afterwards.
int NxBaseLocation::ConstructDataFileName(NxString& out, const NxString& /*logicalName*/,
                                          const NxString& physicalName) {
  std::string physical = Text(physicalName);
  const bool create = (flags & NxCREATEBASE) != 0;
  const bool reorg = (flags & NxREORG) != 0;
  if (create && !reorg && (flags & NxFILE) != 0) {
    out = physicalName;
    return 0;
  }
  // An open or a reorganization works on something that must already exist, so the disk and not
  // the caller's flag decides between a one-file and a directory database.
  if (!create || reorg) {
    const BksPathKind kind = bkspathkind(physical.c_str());
    if (kind == BksPathKind::kMissing) return ERR_NX_NO_DATABASE;
    if (kind != BksPathKind::kDirectory) {
      flags |= NxFILE;
      if (!reorg) {
        out = physicalName;
      } else {
        SplitPath parts = Split(physical);
        // The reorganized copy of a one-file database keeps directory and stem and changes only
        // the extension, so it lies beside its source.
        out = NxString(Join(parts.directory, parts.stem, NxDEFAULT_REORG_EXTENSION).c_str());
      }
      return 0;
    }
    flags &= static_cast<u16>(~NxFILE);
  }
  if (!EndsWithDelimiter(physical)) physical += '/';
  physical += (flags & NxDICTIONARY) != 0 ? NxDEFAULT_DICTIONARY_FILENAME : NxDEFAULT_BASE_FILENAME;
  physical += '.';
  physical += reorg ? NxDEFAULT_REORG_EXTENSION : NxDEFAULT_DATA_EXTENSION;
  out = NxString(physical.c_str());
  return 0;
}

int NxBaseLocation::ConstructIndexFileName(NxBase* base, NxString& out) const {
  // A one-file database gets no index file name; out is left untouched.
  if ((flags & NxFILE) != 0 || base == nullptr) return -1;
  NxString directory, fileName;
  (void)SplitIndexFileName(base, kIndexFileNameConfigured, directory, fileName);  // always 0
  out = NxString((Text(directory) + "/" + Text(fileName)).c_str());
  return 0;
}

// Starts from the physical directory and the default index name, then lets the configured path
// replace either part. With the physical name "/db", a configured "idx/my.x" gives the directory
// "/db/idx", and "/fast/my.x" gives "/fast".
int NxBaseLocation::SplitIndexFileName(NxBase* base, u16 nameFlags, NxString& directoryOut,
                                       NxString& fileNameOut) {
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const bool dictionary = base->IsDictionary() != 0;
  const char* defaultName = dictionary ? NxDEFAULT_DICTIONARY_INDEX_NAME : NxDEFAULT_BASE_INDEX_NAME;
  std::string fileName = defaultName;
  const std::string physical = base->GetPhysicalName().StrGet();
  std::string directory = physical;
  std::string configured;
  if (nx_storage::ReadDatabaseKey(base->GetLogicalName().StrGet(), "indexFilePath",
                                  nx_storage::KeyScope::kDatabaseThenGlobal, configured) == 0 &&
      configured != physical) {
    SplitPath parts = Split(configured);
    // The configured stem counts only when the caller asks for it; the configured extension is
    // dropped in favour of the default one.
    if (!parts.stem.empty() && (nameFlags & kIndexFileNameConfigured) != 0) {
      fileName = parts.stem + "." + NxDEFAULT_INDEX_EXTENSION;
    }
    std::string part = parts.directory;
    if (EndsWithDelimiter(part)) part.pop_back();
    if (!part.empty() && IsDirDelimiter(part[0])) {
      directory = part;
    } else if (!part.empty()) {
      directory = physical + "/" + part;
    }
  }
  // A directory that itself names the default index file is cut there.
  for (size_t i = 0; i < directory.size(); ++i) {
    // The whole rest of the string must equal the default name, so only a last component matches.
    // When i is the last position, i + 1 equals the size, which compare accepts as an empty rest.
    if (IsDirDelimiter(directory[i]) && directory.compare(i + 1, std::string::npos, defaultName,
                                                          0, std::string(defaultName).size()) == 0) {
      directory.resize(i);
      break;
    }
  }
  directoryOut = NxString(directory.c_str());
  fileNameOut = NxString(fileName.c_str());
  return 0;
}

int NxBaseLocation::ConstructPhysicalName(const NxString& /*unused*/, const NxString& name,
                                          NxString& out) {
  const std::string text = Text(name);
  std::string head, tail;
  if (Cut(text, head, tail, false) < 0) {
    out = NxString();
    return ERR_NX_INVALID_PATH;
  }
  if (tail.empty()) {
    out = NxString(head.c_str());
    return 0;
  }
  // From here on out holds the full name, also when one of the refusals below returns an error.
  out = name;
  if (tail.size() <= 4) return 0;
  // The last four characters are taken for the extension without being looked at: "ab.dat" leaves
  // "ab". Shorter tails have returned above, so the length cannot wrap.
  const std::string stem = Lower(tail.substr(0, tail.size() - 4));
  const bool file = (flags & NxFILE) != 0;
  const bool dictionary = (flags & NxDICTIONARY) != 0;
  if (stem == NxDEFAULT_BASE_FILENAME) {
    if (file || dictionary) return ERR_NX_INVALID_PATH;
    out = NxString(head.c_str());
    return 0;
  }
  if (stem == NxDEFAULT_DICTIONARY_FILENAME) {
    // The dictionary's own file, named without the dictionary flag, gets a code of its own, so the
    // caller can tell this case from a bad path.
    if (!dictionary) return ERR_NX_IS_DICTIONARY;
    if (file) return ERR_NX_INVALID_PATH;
    out = NxString(head.c_str());
  }
  return 0;
}

int NxBaseLocation::ConstructDictionaryName(NxBase* base, NxString& name) {
  const std::string text = Text(name);
  // Only "." and "." with one delimiter stand for the base's own dictionary; other names pass
  // through unchanged.
  const bool self = text == "." || (text.size() == 2 && text[0] == '.' && IsDirDelimiter(text[1]));
  if (!self || base == nullptr) return 0;
  const std::string logical = base->GetLogicalName().StrGet();
  std::string result = logical;
  size_t last = std::string::npos;
  for (size_t i = 0; i < logical.size(); ++i) {
    if (IsDirDelimiter(logical[i])) last = i;
  }
  const std::string component = last == std::string::npos ? logical : logical.substr(last + 1);
  // A last component equal to the default base name, in whatever case, is dropped along with its
  // delimiter; if it is the whole logical name, the result is empty.
  if (Lower(component) == NxDEFAULT_BASE_NAME) {
    result = last == std::string::npos ? std::string() : logical.substr(0, last);
  }
  name = NxString(result.c_str());
  return 0;
}

// Answers 0 in each case; an empty directoryOut is how the caller learns that no directory was
// found.
int NxBaseLocation::ChangeDirForDictionary(NxBase* base, NxString& directoryOut) {
  directoryOut = NxString();
  if (base == nullptr) return 0;
  SplitPath parts = Split(base->GetPhysicalName().StrGet());
  std::string directory = parts.directory;
  if (parts.stem.empty() ||
      (parts.stem == NxDEFAULT_BASE_FILENAME && parts.extension == ".dat")) {
    if (directory.size() > 1 && EndsWithDelimiter(directory)) directory.pop_back();
    for (size_t i = directory.size(); i-- > 0;) {
      if (IsDirDelimiter(directory[i])) {
        // Goes up one level: "/db/sales" becomes "/db". At index 0 the delimiter itself is kept,
        // so "/sales" becomes "/" and not an empty string.
        directory.resize(i == 0 ? 1 : i);
        break;
      }
    }
  }
  const std::string joined = Join(directory, "", "");
  if (bksisdir(joined.c_str())) directoryOut = NxString(joined.c_str());
  return 0;
}

int NxBaseLocation::CutLastPathComponent(const NxString& path, NxString& head, NxString& tail,
                                         u16 skipTrailingDelimiter) {
  std::string h, t;
  const std::string text = Text(path);
  const bool trailing = !text.empty() && IsDirDelimiter(text.back());
  int rc = Cut(text, h, t, skipTrailingDelimiter != 0);
  if (rc < 0) return rc;
  head = NxString(h.c_str());
  // Cut sets no tail for a trailing delimiter that is not skipped, so the caller's tail is left
  // alone then.
  if (!trailing || skipTrailingDelimiter != 0) tail = NxString(t.c_str());
  return 0;
}

int NxBaseLocation::_MakePath(const NxString& path, NxString& existing, NxString& lastCreated) {
  std::string e = Text(existing), last = Text(lastCreated);
  int rc = MakePathOf(Text(path), e, last);
  // Both names are written back on failure too, since they tell the caller how far the creation
  // got.
  existing = NxString(e.c_str());
  lastCreated = NxString(last.c_str());
  return rc;
}

int NxBaseLocation::MakePath(const NxString& path, NxString* existingOut) const {
  const std::string target = (flags & NxFILE) != 0 ? DirectoryOf(Text(path)) : Text(path);
  std::string existing, lastCreated;
  int rc = MakePathOf(target, existing, lastCreated);
  if (rc < 0) {
    // Whatever was made goes again; the cleanup works on directories, so
    // it runs as a directory location also for a one-file database.
    if (!lastCreated.empty()) {
      NxBaseLocation directories;
      // With NxFILE still set, DeletePath would cut one more component off and miss the deepest
      // directory.
      directories.flags = static_cast<u16>(flags & ~NxFILE);
      (void)directories.DeletePath(NxString(existing.c_str()), NxString(lastCreated.c_str()));
    }
    return rc;
  }
  if (existingOut != nullptr) *existingOut = NxString(existing.c_str());
  return 0;
}

int NxBaseLocation::DeletePath(const NxString& stopDirectory, const NxString& path) const {
  const std::string stop = Text(stopDirectory);
  const std::string start = (flags & NxFILE) != 0 ? DirectoryOf(Text(path)) : Text(path);
  // A dry run up the path proves that stop is an ancestor before the first directory is removed;
  // otherwise a wrong stop would show only after removals.
  if (!stop.empty()) {
    std::string current = start;
    while (current != stop) {
      std::string head, tail;
      if (Cut(current, head, tail, true) < 0) return ERR_NX_INVALID_PATH;
      current = head;
    }
  }
  std::string current = start;
  // Removes from the deepest level upwards, since a directory must be empty to go. An empty stop
  // ends the loop once the head is empty, as after "/a/b" and "/a".
  while (current != stop) {
    if (Exists(current)) {
      int rc = bksrmdir(current.c_str());
      if (rc < 0) return rc;
    }
    std::string head, tail;
    if (Cut(current, head, tail, true) < 0) return ERR_NX_INVALID_PATH;
    current = head;
  }
  return 0;
}
