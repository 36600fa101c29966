// The configuration: lookup over the trees, typed reads, variables, the
// trace, the tree list and the operations on the whole configuration.
#include "inc/nxconfig.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "inc/internal/nxsec.h"
#include "inc/nxassert.h"
#include "inc/nxconfigtree.h"
#include "inc/smartmemqueue.h"
#include "nxcore/inc/config_byte_form.h"
#include "nxcore/inc/config_platform.h"
#include "nxcore/inc/config_text.h"
#include "inc/nxerror.h"

namespace {

// Process-wide values, read and written without a lock of their own: the
// version changes only under a configuration's writer lock.
std::atomic<u32> g_configVersion{1};
// Switches the trace of lookups on. Lookups under "debug" stay out of the trace unless
// g_printDebug is set as well. ReadTraceSwitches sets both, so the configuration that was loaded
// or updated last decides for the whole process.
std::atomic<unsigned short> g_printInfo{0};
std::atomic<unsigned short> g_printDebug{0};

// A path is an array of section names, outermost first, closed by an empty string. Code that walks
// a path stops at that string, so it must not be left out.
const std::string kDebugPath[] = {"debug", ""};
const std::string kVariablesPath[] = {"variables", ""};

// Variables that refer to themselves, directly or through others, are
// resolved this deep and then left as they stand.
constexpr int kMaxVariableDepth = 16;
// Substitution and Get call each other on one thread, so the depth cannot be handed down as an
// argument. A value of 0 marks the outermost call, which resets the two expansion values below.
thread_local int t_variableDepth = 0;
// A read expands at most this many references into at most this many
// characters, however the variables nest: four references to itself in a
// 49-byte variable would otherwise make 4^16 look-ups. More is refused.
constexpr int kMaxSubstitutions = 256;
constexpr size_t kMaxExpandedValue = 65536;
thread_local int t_substitutions = 0;
thread_local bool t_expansionRefused = false;

// The character-string forms take at most this many section names.
constexpr int kMaxCharPathNames = 31;
// ... and deliver at most this many characters.
constexpr size_t kMaxCharValue = 1024;

// These codes tell PrintInfo which type its untyped value pointer has. Each Get passes the code
// that matches its own value type; a wrong one would make PrintInfo read the value through the
// wrong type.
constexpr int kTraceString = 0;
constexpr int kTraceInteger = 1;
constexpr int kTraceFlag = 2;


// Keys whose values are secrets (key material, passwords) are traced
// without their value.
bool IsSecretKey(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches parts of a name in any case, so a harmless key such as "Keyboard" is hidden too.
  return lower.find("key") != std::string::npos || lower.find("passw") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

// A char path (null-terminated, at most 31 names) as a string path, with
// only as many strings made as the path has names: every database's open
// reads a few dozen keys this way.
class WrappedPath {
 public:
  // A null path makes no strings and stays null in Get(), which is not the same as a path without
  // names: that one yields a single empty string. Names after the 31st are dropped without an
  // error.
  explicit WrappedPath(const char** path) {
    if (path == nullptr) return;
    while (made_ < kMaxCharPathNames && path[made_] != nullptr) {
      new (Slot(made_)) std::string(path[made_]);
      ++made_;
    }
    new (Slot(made_)) std::string();
    ++made_;
  }
  // The strings were built by placement new in raw bytes, so their destructors have to be called
  // by hand, and just for the slots that were filled.
  ~WrappedPath() {
    for (int i = 0; i < made_; ++i) Slot(i)->~basic_string();
  }
  WrappedPath(const WrappedPath&) = delete;
  WrappedPath& operator=(const WrappedPath&) = delete;

  const std::string* Get() { return made_ != 0 ? Slot(0) : nullptr; }

 private:
  std::string* Slot(int i) { return std::launder(reinterpret_cast<std::string*>(storage_)) + i; }

  // One slot more than the limit on names, for the closing empty string. made_ counts that string
  // as well.
  alignas(std::string) unsigned char storage_[sizeof(std::string) * (kMaxCharPathNames + 1)];
  int made_ = 0;
};

}  // namespace

u32 GetConfigVersion() { return g_configVersion.load(std::memory_order_relaxed); }

// ---- Construction ---------------------------------------------------------

void NxConfig::MakeLock() {
  int err = 0;
  lock_ = NxRW_Mutex::Make(&err);
  if (err != 0 || lock_ == nullptr) NIXO_assert("!err", "src/nxconfig", __LINE__);
}

NxConfig::NxConfig() : flags_(NxConfigScopeResolution) {
  MakeLock();
  transient_ = new NxConfigMemoryTree(this, nullptr);
}

// The order matters: the trees take the lock, and a lookup reads the transient tree without
// testing it for null. The trace switches come last because they are read from the file that was
// just loaded.
NxConfig::NxConfig(const std::string& fileName) : flags_(0) {
  MakeLock();
  transient_ = new NxConfigMemoryTree(this, nullptr);
  MakeConfigTree(new NxConfigFileSource(fileName, NxCONFIG_DEFAULT_PATH, 0));
  ReadTraceSwitches();
}

NxConfig::~NxConfig() {
  {
    // The inner block ends the guard before the lock is deleted; otherwise the guard would release
    // a lock that no longer exists.
    NxConfigMutexObj guard(this, 1);
    delete transient_;
    transient_ = nullptr;
    NxConfigTree* tree = firstTree_;
    while (tree != nullptr) {
      NxConfigTree* next = tree->next_;
      delete tree;
      tree = next;
    }
    firstTree_ = nullptr;
  }
  delete lock_;
}

// ---- Trees ----------------------------------------------------------------

NxConfigTree* NxConfig::MakeConfigTree(NxConfigSource* source) {
  // AddConfigTree takes the writer guard again while it is held here, so this code relies on a
  // lock that the same thread can enter repeatedly.
  NxConfigMutexObj guard(this, 1);
  NxConfigTree* tree = new NxConfigFileTree(this, source);
  if (source != nullptr && source->GetState() == NxConfigSourceReadable) {
    // A source that fails to load still gets its tree into the list. Callers see the failure in
    // the source's state, not in the returned pointer.
    if (source->Load(tree) < 0) source->SetState(NxConfigSourceLoadFailed);
  }
  return AddConfigTree(tree);
}

// New trees go to the front, so a key found in a later tree hides the same key in an earlier one.
// The id comes from a counter that removal does not wind back.
NxConfigTree* NxConfig::AddConfigTree(NxConfigTree* tree) {
  NxConfigMutexObj guard(this, 1);
  tree->next_ = firstTree_;
  firstTree_ = tree;
  tree->treeId_ = static_cast<int>(++lastTreeId_);
  return tree;
}

int NxConfig::RemoveConfigTree(NxConfigTree* tree) {
  NxConfigMutexObj guard(this, 1);
  // Walks the links rather than the trees, so removing the first tree needs no case of its own.
  // The tree is unhooked but not deleted: it belongs to the caller from then on, as
  // DeleteConfigTree shows.
  for (NxConfigTree** link = &firstTree_; *link != nullptr; link = &(*link)->next_) {
    if (*link == tree) {
      *link = tree->next_;
      tree->next_ = nullptr;
      tree->treeId_ = -1;
      return 0;
    }
  }
  return -1;
}

int NxConfig::DeleteConfigTree(NxConfigSource* source) {
  NxConfigMutexObj guard(this, 1);
  // For a null source GetConfigTree returns the head of the list, so the call then deletes the
  // tree that was added last.
  NxConfigTree* tree = GetConfigTree(source);
  if (tree == nullptr || RemoveConfigTree(tree) < 0) return -1;
  delete tree;
  return 0;
}

NxConfigTree* NxConfig::GetConfigTree(NxConfigSource* source) {
  NxConfigMutexObj guard(this, 0);
  if (source == nullptr) return firstTree_;
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) {
    if (tree->source_ == source) return tree;
  }
  return nullptr;
}

NxConfigTree* NxConfig::GetConfigTree(int id) {
  // The transient tree is not part of the list, so its id has to be compared separately.
  if (transient_ != nullptr && transient_->GetTreeId() == id) return transient_;
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) {
    if (tree->treeId_ == id) return tree;
  }
  return nullptr;
}

int NxConfig::GetTreeNumber() const {
  int n = 0;
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) ++n;
  return n;
}

std::string NxConfig::GetFileName() {
  NxConfigMutexObj guard(this, 0);
  if (firstTree_ == nullptr || firstTree_->source_ == nullptr) return std::string();
  return firstTree_->source_->GetFileName();
}

std::string NxConfig::GetPath() {
  NxConfigMutexObj guard(this, 0);
  if (firstTree_ == nullptr || firstTree_->source_ == nullptr) return std::string();
  return firstTree_->source_->GetPath();
}

// Speaks for the first tree alone, the one added last, and reports a failed load when there is no
// tree or it has no source.
u32 NxConfig::GetState() {
  NxConfigMutexObj guard(this, 0);
  if (firstTree_ == nullptr || firstTree_->source_ == nullptr) return NxConfigSourceLoadFailed;
  return firstTree_->source_->GetState();
}

// ---- Reading --------------------------------------------------------------

template <class T>
int NxConfig::Lookup(int type, const std::string& key, T& value, const std::string* path) {
  NxConfigMutexObj guard(this, 0);
  // A refused expansion leaves the caller's default, as an absent key does.
  [[maybe_unused]] std::conditional_t<std::is_same_v<T, std::string>, std::string, int> fallback{};
  if constexpr (std::is_same_v<T, std::string>) fallback = value;
  // The transient tree is asked first, so values given through Set override those from files. The
  // loop goes on only while the key is not found: a tree that has the key with an unusable value
  // ends the search with its error.
  int rc = transient_->Get(key, value, path);
  for (NxConfigTree* tree = firstTree_; tree != nullptr && rc == ERR_NX_CFG_NOT_FOUND;
       tree = tree->next_) {
    rc = tree->Get(key, value, path);
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (rc == 0) {
      // Expanding a variable comes back through Get, so this function runs again inside itself
      // with the guard still held. The saved text is put back on refusal because value already
      // holds the unexpanded setting.
      rc = SubstituteVariables(value);
      if (rc < 0) value = std::move(fallback);
    }
  }
  if (g_printInfo.load(std::memory_order_relaxed) &&
      !(path != nullptr && *path == "debug" && !g_printDebug.load(std::memory_order_relaxed))) {
    PrintInfo(type, key, path, &value, rc);
  }
  return rc;
}

int NxConfig::Get(const std::string& key, std::string& value, const std::string* path) {
  return Lookup(kTraceString, key, value, path);
}

int NxConfig::Get(const std::string& key, unsigned short& value, const std::string* path) {
  return Lookup(kTraceFlag, key, value, path);
}

int NxConfig::Get(const std::string& key, int& value, const std::string* path) {
  return Lookup(kTraceInteger, key, value, path);
}

int NxConfig::Get(const char* key, const char*& value, const char** path) {
  WrappedPath names(path);
  // The buffer that value points to serves both ways: its text is the default going in, and a
  // result is written over it. The pointer itself is not changed. With a null value the caller
  // learns from the result code alone whether the key exists.
  std::string text = value != nullptr ? value : "";
  int rc = Get(std::string(key), text, names.Get());
  if (rc == 0 && value != nullptr) {
    // Longer text is cut without an error. A setting of 3000 characters delivers 1024 and puts the
    // terminator at index 1024, so the caller's buffer must be writable and have room for 1025
    // bytes.
    size_t n = text.size() < kMaxCharValue ? text.size() : kMaxCharValue;
    char* buffer = const_cast<char*>(value);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return rc;
}

int NxConfig::Get(const char* key, unsigned short& value, const char** path) {
  WrappedPath names(path);
  return Get(std::string(key), value, names.Get());
}

int NxConfig::Get(const char* key, int& value, const char** path) {
  WrappedPath names(path);
  return Get(std::string(key), value, names.Get());
}

int NxConfig::Get(const char* key, std::string& value, const char** path) {
  WrappedPath names(path);
  return Get(std::string(key), value, names.Get());
}

std::string NxConfig::GetString(const std::string& key) {
  std::string value;
  Get(key, value, nullptr);
  return value;
}

// The argument is the default and is overwritten as well, so the caller's own string changes along
// with the result.
std::string NxConfig::GetString(const std::string& key, std::string& value) {
  Get(key, value, nullptr);
  return value;
}

int NxConfig::GetLong(const std::string& key, int defaultValue) {
  int value = defaultValue;
  if (Get(key, value, nullptr) < 0) return defaultValue;
  return value;
}

short NxConfig::GetShort(const std::string& key, short defaultValue) {
  int value = defaultValue;
  if (Get(key, value, nullptr) < 0) return defaultValue;
  // Keeps the low 16 bits instead of reporting a range error: 70000 becomes 4464 and 40000 becomes
  // -25536.
  return static_cast<short>(static_cast<u16>(value));
}

template <class T>
int NxConfig::SectionOrGlobal(const char* section, const std::string& name,
                              const std::string& key, T& value) {
  const std::string path[] = {section, name, ""};
  int rc = Get(key, value, path);
  // Falls back on any error, not just a missing key, so an unreadable value in the section also
  // gives way to the global one.
  if (rc < 0) rc = Get(key, value, nullptr);
  return rc;
}

int NxConfig::GetDatabasesOrGlobalKey(const std::string& database, const std::string& key,
                                      std::string& value) {
  return SectionOrGlobal("databases", database, key, value);
}
int NxConfig::GetDatabasesOrGlobalKey(const std::string& database, const std::string& key,
                                      unsigned short& value) {
  return SectionOrGlobal("databases", database, key, value);
}
int NxConfig::GetDatabasesOrGlobalKey(const std::string& database, const std::string& key,
                                      int& value) {
  return SectionOrGlobal("databases", database, key, value);
}
int NxConfig::GetSchemataOrGlobalKey(const std::string& schema, const std::string& key,
                                     std::string& value) {
  return SectionOrGlobal("schemata", schema, key, value);
}
int NxConfig::GetSchemataOrGlobalKey(const std::string& schema, const std::string& key,
                                     unsigned short& value) {
  return SectionOrGlobal("schemata", schema, key, value);
}
int NxConfig::GetSchemataOrGlobalKey(const std::string& schema, const std::string& key,
                                     int& value) {
  return SectionOrGlobal("schemata", schema, key, value);
}

int NxConfig::GetDatabaseDirectory(std::string& dir) {
  // The setting wins over the environment. If neither exists dir keeps what the caller put in, and
  // the result is 0 in every case.
  if (Get(std::string("databaseDirectory"), dir, nullptr) < 0) {
    const char* env = std::getenv("KARVELO_DATABASEDIRECTORY");
    if (env != nullptr) dir = env;
  }
  return 0;
}

// Replaces each $(name) by the value found under "variables". With b set to x, "a$(b)c" has its
// dollar at 1 and the bracket closing at 4: "a" is copied, b is looked up and gives "x", and
// copying resumes at 5, which makes "axc". An unset name is replaced by nothing.
int NxConfig::SubstituteVariables(std::string& value) {
  size_t dollar = value.find('$');
  if (dollar == std::string::npos || t_variableDepth >= kMaxVariableDepth) return 0;
  const bool outermost = t_variableDepth == 0;
  if (outermost) {
    t_substitutions = 0;
    t_expansionRefused = false;
  }
  ++t_variableDepth;
  std::string result;
  size_t position = 0;
  bool processed = false;
  bool cut = false;
  while (dollar != std::string::npos && !t_expansionRefused) {
    result.append(value, position, dollar - position);
    // A dollar without an opening bracket is ordinary text. Scanning resumes right behind it, so
    // "$$(b)" keeps the first dollar and expands the rest.
    if (dollar + 1 >= value.size() || value[dollar + 1] != '(') {
      result += '$';
      position = dollar + 1;
    } else {
      size_t close = value.find(')', dollar + 2);
      if (close == std::string::npos) {
        // Without a closing bracket the remainder is taken literally; references replaced before
        // it stay replaced.
        result.append(value, dollar, std::string::npos);
        position = value.size();
        cut = true;
        break;
      }
      // Counts over all levels of one read, since just the outermost call resets it. The 257th
      // reference refuses the whole expansion.
      if (++t_substitutions > kMaxSubstitutions) {
        t_expansionRefused = true;
        break;
      }
      std::string variable;
      if (Get(value.substr(dollar + 2, close - dollar - 2), variable, kVariablesPath) == 0) {
        result += variable;
      }
      processed = true;
      position = close + 1;
    }
    if (result.size() > kMaxExpandedValue) t_expansionRefused = true;
    dollar = value.find('$', position);
  }
  // The breaks above lead here as well. Leaving without this step would make later reads on this
  // thread look nested, and they would no longer reset the limits.
  --t_variableDepth;
  // Inner levels return 0 although they gave up, and the flag ends the loop of each level above.
  // The outermost call turns it into an error, upon which Lookup restores the default.
  if (t_expansionRefused) {
    // Every level of the expansion ends here; the outermost tells the reader.
    return outermost ? ERR_NX_CFG_SYNTAX : 0;
  }
  result.append(value, position, std::string::npos);
  if (processed || cut) value = result;
  return 0;
}

// ---- Trace ----------------------------------------------------------------

void NxConfig::PrintInfo(int type, const std::string& key, const std::string* path,
                         const void* value, int result) {
  if (!nxcfgio::HasConsole()) return;
  // A key port with value 5 in section x of databases is shown as "[databases\x] port --> 5". When
  // the lookup failed, "(default)" stands in place of the arrow, and the value is what the caller
  // had passed in.
  std::string line = "[";
  for (const std::string* name = path; name != nullptr && !name->empty(); ++name) {
    if (name != path) line += '\\';
    line += *name;
  }
  line += "] ";
  line += key;
  line += result == 0 ? " --> " : " (default) ";
  if (IsSecretKey(key)) {
    line += "(not shown)";
  } else if (type == kTraceString) {
    line += *static_cast<const std::string*>(value);
  } else if (type == kTraceInteger) {
    line += std::to_string(*static_cast<const int*>(value));
  } else if (type == kTraceFlag) {
    line += *static_cast<const unsigned short*>(value) ? "true" : "false";
  } else {
    line += "unknown type";
  }
  nxcfgio::ConsoleLine(line);
}

void NxConfig::ReadTraceSwitches() {
  // Tracing is off while the switches themselves are read, so these lookups do not appear in the
  // trace.
  g_printInfo.store(0, std::memory_order_relaxed);
  unsigned short printInfo = 0;
  Get(std::string("config"), printInfo, kDebugPath);
  // Starts from the present setting, unlike printInfo: a configuration without debugConfig leaves
  // that switch as it was, while one without config turns the trace off.
  unsigned short printDebug = g_printDebug.load(std::memory_order_relaxed);
  Get(std::string("debugConfig"), printDebug, kDebugPath);
  g_printDebug.store(printDebug, std::memory_order_relaxed);
  g_printInfo.store(printInfo, std::memory_order_relaxed);
}

void NxConfig::RaiseVersion() {
  u32 version = g_configVersion.load(std::memory_order_relaxed);
  // Wraps from the highest value to 1, so 0 does not occur as a version.
  version = version == 0xFFFFFFFFu ? 1 : version + 1;
  g_configVersion.store(version, std::memory_order_relaxed);
  // The storage library caches settings by configuration version.
  SetSecConfigVersion(version);
}

// ---- Writing and conversion -----------------------------------------------

int NxConfig::Set(const std::string& key, const std::string& value, const std::string* path) {
  // Set changes the transient tree alone. The value takes effect from the next lookup on, but
  // Commit does not write it to a file, because it saves just the trees in the list.
  return transient_->Set(key, value, path);
}
int NxConfig::Set(const std::string& key, unsigned short value, const std::string* path) {
  return transient_->Set(key, value, path);
}
int NxConfig::Set(const std::string& key, int value, const std::string* path) {
  return transient_->Set(key, value, path);
}

int NxConfig::Convert(unsigned short value, std::string& text) const {
  text = value ? "true" : "false";
  return 0;
}

int NxConfig::Convert(int value, std::string& text) const {
  text = std::to_string(value);
  return 0;
}

int NxConfig::Convert(const std::string& text, unsigned short& value) const {
  return nxcfg::ConvertFlag(text, value) ? 0 : ERR_NX_CFG_WRONG_TYPE;
}

int NxConfig::Convert(const std::string& text, int& value) const {
  return nxcfg::ConvertNumber(text, value) ? 0 : ERR_NX_CFG_WRONG_TYPE;
}

// ---- Whole configuration --------------------------------------------------

int NxConfig::Update() {
  NxConfigMutexObj guard(this, 1);
  if (g_printInfo.load(std::memory_order_relaxed) && nxcfgio::HasConsole()) {
    nxcfgio::ConsoleLine("NxConfig::Update");
  }
  int result = 0;
  bool changed = false;
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) {
    int rc = tree->NeedUpdate();
    // An error does not stop the loop: the remaining trees are still brought up to date, and the
    // last error becomes the result.
    if (rc < 0) result = rc;
    if (rc > 0) {
      changed = true;
      rc = tree->DoUpdate();
      if (rc < 0) result = rc;
    }
  }
  ReadTraceSwitches();
  // One failed tree keeps the version as it is, even if others were reloaded, so users who compare
  // versions notice no change until an update passes without error.
  if (changed && result >= 0) RaiseVersion();
  return result;
}

int NxConfig::Empty() {
  NxConfigMutexObj guard(this, 1);
  int result = 0;
  // Transient options are left alone; just the trees in the list are emptied.
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) {
    int rc = tree->Empty();
    if (rc != 0) result = rc;
  }
  return result;
}

int NxConfig::Commit() {
  NxConfigMutexObj guard(this, 0);
  int result = 0;
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) {
    if (tree->source_ == nullptr) continue;
    int rc = tree->source_->Save(tree);
    if (rc != 0) result = rc;
  }
  return result;
}

void NxConfig::Dump(NxOutStreamStub& out) {
  NxConfigMutexObj guard(this, 0);
  out << "# Transient Configuration Options";
  out.endl();
  transient_->Dump(out);
  for (NxConfigTree* tree = firstTree_; tree != nullptr; tree = tree->next_) {
    out.endl();
    out << "# Tree for: ";
    if (tree->source_ != nullptr) {
      out << tree->source_->GetPath().c_str() << "\\" << tree->source_->GetFileName().c_str();
    }
    out.endl();
    tree->Dump(out);
  }
}

int NxConfig::ToMemQueue(SmartMemQueue* queue) {
  return NxConfigByteForm<SmartMemQueue>::Write(*this, *queue);
}

int NxConfig::FromMemQueue(SmartMemQueue* queue) {
  return NxConfigByteForm<SmartMemQueue>::Read(*this, *queue);
}

int NxConfig::SplitPath(const std::string& text, std::string* out, int max) {
  // Without room for a single string not even the closing empty one could be written, so out is
  // left untouched.
  if (max < 1) return -1;
  size_t p = 0;
  if (p < text.size() && nxcfg::IsSeparator(text[p])) ++p;
  int count = 0;
  if (p >= text.size()) {
    out[0].clear();
    return 1;
  }
  while (true) {
    // Splitting "a", a separator and "b" with max 4 fills out with a, b and an empty string and
    // returns 1. With max 3 the check behind the separator stops after a and returns -1. In both
    // cases an empty string closes out, so a shortened path can still be walked.
    if (count >= max - 1) {
      out[max - 1].clear();
      return -1;
    }
    std::string name;
    // Inside quotes a separator is part of the name. Text between the closing quote and the next
    // separator is added to it, so "a"b gives ab, and a missing closing quote takes the rest of
    // the text. Behind a trailing separator p equals the size, where a string yields a zero
    // character, and the name becomes empty.
    if (text[p] == '"') {
      size_t close = text.find('"', p + 1);
      if (close == std::string::npos) {
        name = text.substr(p + 1);
        p = text.size();
      } else {
        name = text.substr(p + 1, close - p - 1);
        p = close + 1;
      }
    }
    while (p < text.size() && !nxcfg::IsSeparator(text[p])) name += text[p++];
    out[count++] = name;
    if (p >= text.size()) {
      out[count].clear();
      return 1;
    }
    ++p;  // the separator
    if (count >= max - 2) {
      out[count].clear();
      return -1;
    }
  }
}

// ---- Walker ---------------------------------------------------------------

namespace {
constexpr int kWalkPathLength = 16;
constexpr int kWalkTooDeep = -666;
}  // namespace

// Visits the trees in the order in which lookups search them. A negative result from a callback
// ends the whole walk and is returned, so a callback can use it to stop early.
int NxConfigWalker::Walk(NxConfig* config) {
  std::string path[kWalkPathLength];
  int rc = 0;
  NxConfigMemoryTree* transient = config->GetTransientTree();
  if (transient != nullptr) {
    rc = WalkTree("InMemoryConfig");
    if (rc < 0) return rc;
    rc = _Walk(transient, 0, path);
    if (rc < 0) return rc;
  }
  // Every source tree, newest first.
  for (NxConfigTree* tree = config->GetFirstConfigTree(); tree != nullptr;
       tree = config->GetNextConfigTree(tree)) {
    NxConfigSource* source = tree->GetConfigSource();
    rc = WalkTree(source != nullptr ? source->GetFileName() : std::string());
    if (rc < 0) return rc;
    rc = _Walk(tree, 0, path);
    if (rc < 0) return rc;
  }
  return rc;
}

int NxConfigWalker::_Walk(NxConfigTree* tree, int depth, std::string* path) {
  // Checked before the path is touched: the slot at depth holds the closing empty string, so the
  // 16 slots carry at most 15 names.
  if (depth >= kWalkPathLength) return kWalkTooDeep;
  path[depth].clear();
  NxConfigSource* source = tree->GetConfigSource();
  const std::string fileName = source != nullptr ? source->GetFileName() : std::string();
  int rc = WalkSection(path, fileName);
  if (rc < 0) return rc;
  int keys = 0;
  tree->GetTupleNumber(path, keys);
  for (int i = 0; i < keys; ++i) {
    std::string key;
    std::string value;
    if (tree->GetTuple(path, i, key, value) < 0) continue;
    rc = WalkTuple(path, key, value, fileName);
    if (rc < 0) return rc;
  }
  int children = 0;
  tree->GetChildNumber(path, children);
  for (int i = 0; i < children; ++i) {
    std::string name;
    // GetChildName expects the path of the parent, so the slot must be empty when it is called.
    // The child's name then goes into it for the recursion and is cleared again before an error is
    // passed on, which gives the caller its own path back.
    path[depth].clear();
    if (tree->GetChildName(path, i, name) < 0) continue;
    path[depth] = name;
    rc = _Walk(tree, depth + 1, path);
    path[depth].clear();
    if (rc < 0) return rc;
  }
  return rc;
}

// ---- Parameter sets from a section ----------------------------------------

int GetParameterSet(NxConfig* config, const std::string* path, NxParameterSet*& set) {
  // Set to null first, so a failed read leaves the caller nothing to free. The set is made with
  // the first name; a list that yields none returns 0 with a null set, so callers must test the
  // pointer too.
  set = nullptr;
  std::string list;
  int rc = config->Get(std::string("parameters"), list, path);
  if (rc < 0) return rc;
  for (const std::string& name : nxcfg::SplitList(list, ',')) {
    std::string value;
    // The result is ignored on purpose of the flow here: value is fresh for each name, so a listed
    // name without a setting is added with an empty value.
    config->Get(name, value, path);
    if (set == nullptr) set = new NxParameterSet(0);
    // A name listed twice is taken once.
    set->Append(name, value, 0);
  }
  return 0;
}
