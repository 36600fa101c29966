// The process-wide configuration: an ordered set of configuration trees,
// each a hierarchy of named sections holding string keys. The transient
// tree receives every value set at run time and is asked first; the source
// trees (configuration files) follow newest first, so a run-time value
// overrides every file and a file read later overrides one read earlier.
//
// A section path is an array of section names ended by an empty string; a
// null path names the global keys. Text parameters are std::string until
// the type manager's string class is available; the operations keep the
// signatures and slot order they will have with it.
//
// Thread-safe: every configuration has one recursive reader/writer mutex;
// readers and writers are listed at each operation.
#ifndef NX_INC_NXCONFIG_H_
#define NX_INC_NXCONFIG_H_

#include <string>

#include "inc/nxexport.h"
#include "inc/nxparamset.h"
#include "inc/nxrwmutex.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxConfig;
class NxConfigMemoryTree;
class NxConfigTree;
class NxOutStreamStub;
class SmartMemQueue;

// Configuration flags.
constexpr u32 NxConfigScopeResolution = 2;  // missing sections and keys resolve outwards

// States of a configuration source.
constexpr u32 NxConfigSourceReadable = 0;
constexpr u32 NxConfigSourceNotFound = 2;
constexpr u32 NxConfigSourceSyntaxError = 3;
constexpr u32 NxConfigSourceLoadFailed = 4;

// Where a tree comes from. The base class loads, saves and checks nothing.
class NX_EXPORT NxConfigSource {
 public:
  NxConfigSource() = default;
  NxConfigSource(const std::string& fileName, const std::string& path)
      : fileName_(fileName), path_(path) {}

  virtual u32 GetState() const { return state_; }
  virtual const std::string& GetFileName() const { return fileName_; }
  virtual const std::string& GetPath() const { return path_; }
  virtual int NeedUpdate() { return 0; }
  virtual int Load(NxConfigTree*) { return 0; }
  virtual int Reload(NxConfigTree*) { return 0; }
  virtual int Save(NxConfigTree*) { return 0; }
  virtual ~NxConfigSource() = default;

  void SetState(u32 state) { state_ = state; }

 protected:
  u32 state_ = NxConfigSourceReadable;
  std::string fileName_;
  std::string path_;
};

// An abstract configuration tree. Owns its source.
class NX_EXPORT NxConfigTree {
 public:
  NxConfigTree(NxConfig* config, NxConfigSource* source) : source_(source), config_(config) {}
  NxConfigTree(const NxConfigTree&) = delete;
  NxConfigTree& operator=(const NxConfigTree&) = delete;

  virtual ~NxConfigTree() = default;
  virtual int Get(const std::string& key, std::string& value, const std::string* path) const = 0;
  virtual int Get(const std::string& key, unsigned short& value, const std::string* path) const;
  virtual int Get(const std::string& key, int& value, const std::string* path) const;
  virtual int Set(const std::string& key, const std::string& value, const std::string* path) = 0;
  virtual int Set(const std::string& key, unsigned short value, const std::string* path);
  virtual int Set(const std::string& key, int value, const std::string* path);
  virtual int DeleteTuple(const std::string& key, const std::string* path) = 0;
  virtual int GetChildName(const std::string* path, int index, std::string& name) const = 0;
  virtual int GetChildNumber(const std::string* path, int& count) const = 0;
  virtual int GetTuple(const std::string* path, int index, std::string& key,
                       std::string& value) const = 0;
  virtual int GetTupleNumber(const std::string* path, int& count) const = 0;
  virtual int NeedUpdate() { return 0; }
  virtual int DoUpdate() { return 0; }
  virtual int Empty() = 0;
  // Writes the tree's text form (the configuration file format).
  virtual void Dump(NxOutStreamStub& out) const = 0;
  virtual int ToMemQueue(SmartMemQueue* queue) const = 0;
  virtual int FromMemQueue(SmartMemQueue* queue) = 0;

  NxConfigSource* GetConfigSource() const { return source_; }
  int GetTreeId() const { return treeId_; }

 private:
  friend class NxConfig;
  template <class Queue>
  friend class NxConfigByteForm;
  NxConfigTree* next_ = nullptr;
  int treeId_ = 0;  // 0 transient, 1, 2, ... in the order added, -1 once removed

 protected:
  NxConfigSource* source_;
  NxConfig* config_;
};

class NX_EXPORT NxConfig {
 public:
  // A configuration with only the transient tree and scope resolution on.
  NxConfig();
  // A configuration read from the file `fileName` (found as the file
  // source finds it).
  explicit NxConfig(const std::string& fileName);
  NxConfig(const NxConfig&) = delete;
  NxConfig& operator=(const NxConfig&) = delete;

  // The character-string forms read by the libraries below the kernel. The
  // path is an array of names ended by a null pointer (at most 31 used);
  // null means the global keys. `value` of the string form points at the
  // caller's buffer of at least 1025 bytes: it holds the default and gets
  // the value, cut at 1024 characters.
  virtual ~NxConfig();
  virtual int Get(const char* key, const char*& value, const char** path);
  virtual int Get(const char* key, unsigned short& value, const char** path);
  virtual int Get(const char* key, int& value, const char** path);
  int Get(const char* key, std::string& value, const char** path);

  // Lookup: the transient tree, then the source trees newest first, until
  // one answers other than ERR_NX_CFG_NOT_FOUND. 0, ERR_NX_CFG_NOT_FOUND
  // (value untouched) or ERR_NX_CFG_WRONG_TYPE. Reader lock.
  int Get(const std::string& key, std::string& value, const std::string* path);
  int Get(const std::string& key, unsigned short& value, const std::string* path);
  int Get(const std::string& key, int& value, const std::string* path);

  // The same in the system's string form: the texts are taken as 8-bit
  // characters, a path is an array of names ended by an empty string, and
  // a value read keeps the caller's string when the key is absent. (Numbers
  // are set through the text forms: a string form taking a number would
  // make every call with a literal key ambiguous, as a string converts
  // from a number.)
  int Get(const NxString& key, NxString& value, const NxString* path);
  int Get(const NxString& key, unsigned short& value, const NxString* path);
  int Get(const NxString& key, int& value, const NxString* path);
  int Get(const char* key, NxString& value, const char** path);
  int Set(const NxString& key, const NxString& value, const NxString* path);
  int GetDatabasesOrGlobalKey(const NxString& database, const NxString& key, NxString& value);
  int GetSchemataOrGlobalKey(const NxString& schema, const NxString& key, NxString& value);
  int GetDatabaseDirectory(NxString& dir);

  std::string GetString(const std::string& key);
  std::string GetString(const std::string& key, std::string& value);
  int GetLong(const std::string& key, int defaultValue);
  short GetShort(const std::string& key, short defaultValue);

  // The key of the database's (schema's) section under "databases"
  // ("schemata"), else the global key.
  int GetDatabasesOrGlobalKey(const std::string& database, const std::string& key,
                              std::string& value);
  int GetDatabasesOrGlobalKey(const std::string& database, const std::string& key,
                              unsigned short& value);
  int GetDatabasesOrGlobalKey(const std::string& database, const std::string& key, int& value);
  int GetSchemataOrGlobalKey(const std::string& schema, const std::string& key,
                             std::string& value);
  int GetSchemataOrGlobalKey(const std::string& schema, const std::string& key,
                             unsigned short& value);
  int GetSchemataOrGlobalKey(const std::string& schema, const std::string& key, int& value);
  // "databaseDirectory", else the environment's KARVELO_DATABASEDIRECTORY,
  // else `dir` unchanged. Returns 0.
  int GetDatabaseDirectory(std::string& dir);

  // Sets the key in the transient tree, creating missing sections.
  int Set(const std::string& key, const std::string& value, const std::string* path);
  int Set(const std::string& key, unsigned short value, const std::string* path);
  int Set(const std::string& key, int value, const std::string* path);

  int Convert(unsigned short value, std::string& text) const;
  int Convert(int value, std::string& text) const;
  int Convert(const std::string& text, unsigned short& value) const;
  int Convert(const std::string& text, int& value) const;

  // Trees. The list is newest first; the configuration owns its trees.
  NxConfigTree* MakeConfigTree(NxConfigSource* source);
  NxConfigTree* AddConfigTree(NxConfigTree* tree);
  int RemoveConfigTree(NxConfigTree* tree);
  int DeleteConfigTree(NxConfigSource* source);
  NxConfigTree* GetConfigTree(NxConfigSource* source);
  NxConfigTree* GetConfigTree(int id);
  NxConfigTree* GetNextConfigTree(NxConfigTree* tree) const { return tree ? tree->next_ : nullptr; }
  NxConfigTree* GetFirstConfigTree() const { return firstTree_; }
  int GetTreeNumber() const;
  std::string GetFileName();
  std::string GetPath();
  u32 GetState();

  void ActivateConfigFlags(u32 f) { flags_ |= f; }
  void DeActivateConfigFlags(u32 f) { flags_ &= ~f; }
  u32 GetConfigFlags() const { return flags_; }

  // The configuration's recursive reader/writer mutex; a holder may enter
  // again in either mode, and a writer may read, but a reader must not
  // become a writer.
  // (The mutex's results are 0: it waits without a time limit.)
  void BeginReading() { (void)lock_->StartRW(NxRW_READER, 0, nullptr, nullptr, nullptr, kForever); }
  void EndReading() { (void)lock_->EndRW(NxRW_READER, 0, nullptr); }
  void BeginWriting() { (void)lock_->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, kForever); }
  void EndWriting() { (void)lock_->EndRW(NxRW_WRITER, 0, nullptr); }

  // Re-reads every source that changed; raises the configuration version
  // once when something changed and nothing failed.
  int Update();
  // Empties every source tree.
  int Empty();
  // Saves every source tree into its source.
  int Commit();
  // The text of every tree, the transient tree first.
  void Dump(NxOutStreamStub& out);
  // The byte form sent between client and server.
  int ToMemQueue(SmartMemQueue* queue);
  int FromMemQueue(SmartMemQueue* queue);

  // Splits a section text at "/" and "\" into at most max - 2 names (quoted
  // names may hold separators), ended by an empty string. 1, or -1 when
  // further names were cut off.
  static int SplitPath(const std::string& text, std::string* out, int max);

  // Replaces $(name) references by the keys of the section "variables".
  int SubstituteVariables(std::string& value);

  NxConfigMemoryTree* GetTransientTree() const { return transient_; }

 private:
  template <class Queue>
  friend class NxConfigByteForm;
  template <class T>
  int Lookup(int type, const std::string& key, T& value, const std::string* path);
  template <class T>
  int SectionOrGlobal(const char* section, const std::string& name, const std::string& key,
                      T& value);
  void ReadTraceSwitches();
  void PrintInfo(int type, const std::string& key, const std::string* path, const void* value,
                 int result);
  void RaiseVersion();
  void MakeLock();

  static constexpr unsigned int kForever = 0xFFFFFFFFu;

  NxRW_Mutex* lock_ = nullptr;  // owned
  NxConfigTree* firstTree_ = nullptr;
  NxConfigMemoryTree* transient_ = nullptr;
  u32 flags_ = 0;
  u32 lastTreeId_ = 0;
};

// Holds the configuration's lock for a scope.
class NX_EXPORT NxConfigMutexObj {
 public:
  NxConfigMutexObj(NxConfig* config, unsigned short writer) : config_(config), writer_(writer) {
    if (config_ == nullptr) return;
    if (writer_) {
      config_->BeginWriting();
    } else {
      config_->BeginReading();
    }
  }
  ~NxConfigMutexObj() {
    if (config_ == nullptr) return;
    if (writer_) {
      config_->EndWriting();
    } else {
      config_->EndReading();
    }
  }
  NxConfigMutexObj(const NxConfigMutexObj&) = delete;
  NxConfigMutexObj& operator=(const NxConfigMutexObj&) = delete;

 private:
  NxConfig* config_;
  unsigned short writer_;
};

// Visits every tree, section and key of a configuration. A negative result
// of a visit stops the walk and is returned by Walk.
class NX_EXPORT NxConfigWalker {
 public:
  virtual ~NxConfigWalker() = default;
  virtual int WalkTree(const std::string& treeName) = 0;
  virtual int WalkSection(std::string* path, const std::string& fileName) = 0;
  virtual int WalkTuple(std::string* path, const std::string& key, const std::string& value,
                        const std::string& fileName) = 0;

  int Walk(NxConfig* config);

 private:
  int _Walk(NxConfigTree* tree, int depth, std::string* path);
};

// Builds a parameter set from the keys that the section's key "parameters"
// lists; `set` is null when the section has no such key. The caller owns
// the set.
NX_EXPORT int GetParameterSet(NxConfig* config, const std::string* path, NxParameterSet*& set);
NX_EXPORT int GetParameterSet(NxConfig* config, const NxString* path, NxParameterSet*& set);

// Makes `config` the process default (DefaultConfig) and lets the libraries
// below the kernel read its keys (NxSetConfigAccess); null removes it.
// Answers the previous default.
NX_EXPORT NxConfig* NxInstallDefaultConfig(NxConfig* config);

// The configuration version: starts at 1, raised when a configuration
// re-read a source or received trees; never 0.
NX_EXPORT u32 GetConfigVersion();

#endif  // NX_INC_NXCONFIG_H_
