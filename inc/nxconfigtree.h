// Concrete configuration trees: sections and keys in memory, the tree read
// from a configuration file, the file source that finds, loads, saves and
// watches the file, and the small buffered file it reads and writes with.
#ifndef NX_INC_NXCONFIGTREE_H_
#define NX_INC_NXCONFIGTREE_H_

#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxexport.h"
#include "inc/nxparamset.h"
#include "inc/tools/nxoutstream.h"
#include "sys/nxplatform.h"

// Names of the configuration file.
#define NxCONFIG_FILENAME "nixo.cfg"
#define NxSERVER_CONFIG_FILENAME "nxserver.cfg"
#define NxCONFIG_DEFAULT_PATH "."
#define NxCONFIG_ENV_FILENAME "NXINIFILE"
#define NxCONFIG_USER_PATH "NXPATH"
#define NxCONFIG_ENV_VERBOSE "VEZIZARAD"
#define Nx_CONFIG_FILENAME_PARAMETER "ConfigFile"

// One section. Owns its children; children keep the order in which they
// were made, keys the order in which they were first set.
class NX_EXPORT NxConfigTreeNode {
 public:
  NxConfigTreeNode(const std::string& name, NxConfigTreeNode* parent, NxConfig* config);
  NxConfigTreeNode(const NxConfigTreeNode&) = delete;
  NxConfigTreeNode& operator=(const NxConfigTreeNode&) = delete;
  virtual ~NxConfigTreeNode();

  const std::string& GetName() const { return name_; }
  NxConfigTreeNode* GetParent() const { return parent_; }
  NxConfigTreeNode* GetFirstChild() const { return firstChild_; }
  NxConfigTreeNode* GetNextSibling() const { return nextSibling_; }
  const NxParameterSet& GetKeys() const { return keys_; }

  NxConfigTreeNode* GetChild(const std::string& name) const;
  // The section the path names from here; with scope resolution the
  // deepest existing section on the path, else null when one is missing.
  NxConfigTreeNode* GetChild(const std::string* path) const;
  NxConfigTreeNode* MakeChild(const std::string& name);
  NxConfigTreeNode* MakeChild(const std::string* path);

  int Get(const std::string& key, std::string& value, const std::string* path) const;
  int Set(const std::string& key, const std::string& value);
  int DeleteTuple(const std::string& key);

  // Deletes every child section and every key.
  void Clear();
  // Writes the section and its subtree in the file format; `path` holds
  // the names of the sections above (depth of them).
  void Dump(NxOutStreamStub& out, std::vector<std::string>& path, int depth) const;
  void DumpValues(NxOutStreamStub& out) const;

 private:
  std::string name_;
  NxConfig* config_;
  NxConfigTreeNode* parent_;
  NxConfigTreeNode* firstChild_ = nullptr;
  NxConfigTreeNode* nextSibling_ = nullptr;
  NxParameterSet keys_{1};
};

// The root section of a tree; its keys are the global keys.
class NX_EXPORT NxConfigTreeRoot : public NxConfigTreeNode {
 public:
  explicit NxConfigTreeRoot(NxConfig* config) : NxConfigTreeNode("\\", nullptr, config) {}
};

// Sections and keys in memory. Owns its source and its sections.
class NX_EXPORT NxConfigMemoryTree : public NxConfigTree {
 public:
  NxConfigMemoryTree(NxConfig* config, NxConfigSource* source);
  ~NxConfigMemoryTree() override;

  using NxConfigTree::Get;
  using NxConfigTree::Set;
  int Get(const std::string& key, std::string& value, const std::string* path) const override;
  int Set(const std::string& key, const std::string& value, const std::string* path) override;
  int DeleteTuple(const std::string& key, const std::string* path) override;
  int GetChildName(const std::string* path, int index, std::string& name) const override;
  int GetChildNumber(const std::string* path, int& count) const override;
  int GetTuple(const std::string* path, int index, std::string& key,
               std::string& value) const override;
  int GetTupleNumber(const std::string* path, int& count) const override;
  int NeedUpdate() override;
  int DoUpdate() override;
  int Empty() override;
  void Dump(NxOutStreamStub& out) const override;
  int ToMemQueue(SmartMemQueue* queue) const override;
  int FromMemQueue(SmartMemQueue* queue) override;

  NxConfigTreeRoot& GetRoot() { return root_; }
  const NxConfigTreeRoot& GetRoot() const { return root_; }

 private:
  NxConfigTreeRoot root_;
};

// A tree made for a source; the scanner fills it.
class NX_EXPORT NxConfigFileTree : public NxConfigMemoryTree {
 public:
  NxConfigFileTree(NxConfig* config, NxConfigSource* source) : NxConfigMemoryTree(config, source) {}
};

// A file read or written whole, with a 4096-byte read buffer. A carriage
// return before a line feed is dropped by ReadT. The first failure of a
// read or write is kept until the file is closed.
// Not thread-safe.
class NX_EXPORT NxFile {
 public:
  NxFile() { Init(); }
  NxFile(const NxFile&) = delete;
  NxFile& operator=(const NxFile&) = delete;
  ~NxFile();

  void Init();
  // Opens for reading, or for writing with the file truncated to length 0.
  int Open(const std::string& name, unsigned int forWrite);
  int Close();
  int Write(const char* data, unsigned int n);
  // Delivers up to n bytes and sets n to the bytes delivered: 0 when all
  // were delivered, kNxFileEndOfData when the data ended, or a read error.
  int Read(char* data, unsigned int& n);
  int ReadT(char* c);
  // Writes the file's buffers to the device.
  int Flush();
  int ModificationTime(u64& t);
  int GetFirstError() const { return firstError_; }
  bool IsOpen() const { return handle_ >= 0; }

  static constexpr int kNxFileEndOfData = -326;
  static constexpr unsigned int kBufferCapacity = 4096;

 private:
  int ReadByte(char* c);

  i64 handle_;
  u64 position_;
  u32 capacity_;
  char* buffer_;
  u32 readIndex_;
  u32 bytesInBuffer_;
  int firstError_;
  u8 pushedBack_;
  u8 hasPushedBack_;
  u8 endSeen_;  // a refill was short: the data end there
};

// A text output stream into an NxFile, which it borrows.
class NX_EXPORT NxOutStreamNxFile : public NxOutStreamStub {
 public:
  explicit NxOutStreamNxFile(NxFile* file) : file_(file) {}
  using NxOutStreamStub::operator<<;
  NxOutStreamStub& operator<<(const char* text) override;
  NxOutStreamStub& operator<<(long long value) override;
  NxOutStreamStub& operator<<(int value) override;
  NxOutStreamStub& operator<<(short value) override;
  NxOutStreamStub& operator<<(unsigned long long value) override;
  NxOutStreamStub& operator<<(unsigned int value) override;
  NxOutStreamStub& operator<<(unsigned short value) override;
  NxOutStreamStub& operator<<(float value) override;
  NxOutStreamStub& operator<<(double value) override;
  NxOutStreamStub& operator<<(char value) override;
  NxOutStreamStub& operator<<(const void* value) override;
  // One line feed.
  NxOutStreamStub& endl() override;
  NxOutStreamStub& flush() override;

 private:
  NxOutStreamStub& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  NxFile* file_;  // not owned
};

// A configuration file. The file is open only during Load, Save and
// NeedUpdate. Owns its NxFile.
class NX_EXPORT NxConfigFileSource : public NxConfigSource {
 public:
  NxConfigFileSource();
  // File name "nixo.cfg" and path "." unless given; NXINIFILE overrides the
  // name unless noEnvOverride is set.
  NxConfigFileSource(const std::string& fileName, const std::string& path, int noEnvOverride);
  ~NxConfigFileSource() override;

  int NeedUpdate() override;
  int Load(NxConfigTree* tree) override;
  int Save(NxConfigTree* tree) override;

  // 0 and the absolute name found, or 2 and the name looked for.
  int GenerateFilename(const std::string& name, std::string& result, int noEnvOverride);
  static std::string construct_filename(const std::string& dir, const std::string& file);
  static std::string find_file_in_path(const std::string& list, const std::string& file);
  static std::string kill_slash(std::string text);
  static bool is_directory(const std::string& name);

  u64 GetModificationTime() const { return modificationTime_; }

 private:
  int ReadModificationTime();

  NxFile* file_;
  u64 modificationTime_ = 0;
};

#endif  // NX_INC_NXCONFIGTREE_H_
