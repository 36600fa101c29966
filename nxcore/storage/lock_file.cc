// The database lock file: a text file beside the data file listing every
// application that has the database open, its names for it, its open mode
// and how it can be reached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxbks.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxservercontext.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/storage/db_config.h"

namespace {

// The lock file's text. Stored on disk and read by other processes and
// tools: changing it breaks them.
constexpr u16 kLockFileMagic = 0xFADE;
constexpr const char kInProcessProtocol[] = "none";
// Storage open modes of the lock file.
constexpr u32 kOpenExisting = MODE_RW | mode_denywr;          // 0x23
constexpr u32 kCreate = MODE_RW | mode_denywr | MODE_CREATE;  // 0x2B
constexpr u32 kReadShared = MODE_READ | mode_denyno;          // 0x41

std::string Text(const NxString& s) { return std::string(s.StrGet()); }

bool Exists(const std::string& path) { return bksaccess(path.c_str(), 0) == 0; }

bool IsFieldEnd(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n'; }

// A text as the reader gives it back: cut at its first blank, tab, comma
// or line end.
std::string AsRead(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && !IsFieldEnd(text[n])) ++n;
  return text.substr(0, n);
}

// A text that starts a line of the file (a logical name, a protocol name)
// as the reader gives it back: the reader takes a line that begins with
// "#" for a comment, so such a text is cut to nothing, as the reader would
// cut it at a blank or a comma.
std::string AsReadAtLineStart(const std::string& text) {
  std::string read = AsRead(text);
  if (!read.empty() && read[0] == '#') read.clear();
  return read;
}

// Whether one of the entry's protocols is, field by field in the form the
// reader gives back, one of the server's.
bool ListsOneOf(const NxLF_Apps& app, const std::vector<NxServerProtocol>& protocols) {
  for (NxLF_Protocol* p = app.FirstProtocol(); p != nullptr; p = p->Next()) {
    const std::string fields[5] = {Text(p->protocolName), Text(p->hostName), Text(p->third),
                                   Text(p->serviceName), Text(p->fifth)};
    for (const NxServerProtocol& line : protocols) {
      if (fields[0] == AsReadAtLineStart(line[0]) && fields[1] == AsRead(line[1]) &&
          fields[2] == AsRead(line[2]) && fields[3] == AsRead(line[3]) &&
          fields[4] == AsRead(line[4])) {
        return true;
      }
    }
  }
  return false;
}

// The parser of a lock file's bytes. Never reads past them.
class LockFileParser {
 public:
  LockFileParser(const char* data, size_t size) : data_(data), size_(size) {}

  void SkipComments() {
    while (pos_ < size_ && data_[pos_] == '#') {
      while (pos_ < size_ && data_[pos_] != '\n') ++pos_;
      if (pos_ < size_) ++pos_;
    }
  }
  // The next field: up to the first blank, tab, comma or line end; the
  // rest up to the separator is dropped, and comment lines after a line
  // end are skipped.
  std::string Field() {
    const size_t start = pos_;
    while (pos_ < size_ && !IsFieldEnd(data_[pos_])) ++pos_;
    std::string field(data_ + start, pos_ - start);
    while (pos_ < size_ && data_[pos_] != ',' && data_[pos_] != '\n') ++pos_;
    if (pos_ < size_) {
      const bool lineEnd = data_[pos_] == '\n';
      ++pos_;
      if (lineEnd) SkipComments();
    }
    return field;
  }
  long Number() {
    const std::string field = Field();
    return std::strtol(field.c_str(), nullptr, 0);
  }
  size_t Left() const { return size_ - pos_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads the whole file from the start; ERR_NXLF_NO_ACCESS when it is empty
// or cannot be read whole.
int ReadAll(NxFileHandle handle, std::vector<char>& bytes) {
  const i64 size = bksXlen(handle, nullptr);
  if (size < 1 || size > 0x7FFFFFFF) return ERR_NXLF_NO_ACCESS;
  bytes.resize(static_cast<size_t>(size));
  const int n = bksXread(handle, 0, nullptr, bytes.data(), static_cast<u32>(size));
  if (n != static_cast<int>(size)) return ERR_NXLF_NO_ACCESS;
  return 0;
}

// Opens the lock file with `mode`; closed by the guard on every path.
class LockFileHandle {
 public:
  LockFileHandle(const std::string& path, u32 mode) {
    int error = 0;
    handle_ = bksopen(path.c_str(), mode, error);
  }
  ~LockFileHandle() { Close(); }
  bool IsOpen() const { return handle_ != NX_NO_FILE_HANDLE; }
  NxFileHandle Get() const { return handle_; }
  void Close() {
    if (handle_ != NX_NO_FILE_HANDLE) (void)bksclose(handle_);  // nothing buffered to lose
    handle_ = NX_NO_FILE_HANDLE;
  }

 private:
  NxFileHandle handle_ = NX_NO_FILE_HANDLE;
};

bool IsExclusiveWriter(u16 mode) { return (mode & NxOPEN_READ) == 0 && mode != NxOPEN_SHARED_RW; }

// 1 when an opener with `own` mode may not join an application listed with
// `listed`.
bool Clashes(u16 own, u16 listed) {
  if (own == NxOPEN_READ && listed != NxOPEN_READ) return true;
  if ((own & NxOPEN_SHARED_MASK) != 0 && (listed & NxOPEN_SHARED_MASK) == 0) return true;
  if (own == NxOPEN_SHARED_RW && listed == NxOPEN_SHARED_RW) return true;
  return false;
}

}  // namespace

NxLF_Protocol::~NxLF_Protocol() = default;

NxLF_Protocol* NxLF_Protocol::Next() const {
  return static_cast<NxLF_Protocol*>(static_cast<NxLinkedListItem*>(GetNext()));
}

NxLF_Apps::~NxLF_Apps() = default;

NxLF_Apps* NxLF_Apps::Next() const { return static_cast<NxLF_Apps*>(GetNext()); }

NxLF_Protocol* NxLF_Apps::FirstProtocol() const {
  return static_cast<NxLF_Protocol*>(protocols.GetHead());
}

void NxLF_Apps::AppendProtocol(NxLF_Protocol* protocol) { protocols.Append(protocol); }

u32 NxLF_Apps::NumProtocols() const {
  u32 n = 0;
  for (NxLF_Protocol* p = FirstProtocol(); p != nullptr; p = p->Next()) ++n;
  return n;
}

NxLockFileInfo::~NxLockFileInfo() = default;

NxLF_Apps* NxLockFileInfo::First() const { return static_cast<NxLF_Apps*>(GetHead()); }

void NxLockFileInfo::Append(NxLF_Apps* app) { NxLinkedList::Append(app); }

void NxLockFileInfo::Delete(NxLF_Apps* app) { (void)DeleteItem(app); }

u32 NxLockFileInfo::Num() const {
  u32 n = 0;
  for (NxLF_Apps* a = First(); a != nullptr; a = a->Next()) ++n;
  return n;
}

int NxRootBlock::GenLockFileName(const NxString& dataFileName, NxString& base,
                                 NxString& extension) {
  const std::string name = Text(dataFileName);
  size_t dot = std::string::npos;
  for (size_t i = name.size(); i-- > 1;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot != std::string::npos && dot + 1 < name.size()) {
    base = NxString(name.substr(0, dot).c_str());
    std::string ext = name.substr(dot + 1);
    ext[0] = '_';
    extension = NxString(ext.c_str());
    return 0;
  }
  std::string stem = name;
  if (dot != std::string::npos) stem.pop_back();  // a name ending in '.'
  base = NxString(stem.c_str());
  extension = NxString("_lf");
  return 0;
}

NxString NxRootBlock::LockFileName(const NxString& dataFileName) {
  NxString base, extension;
  (void)GenLockFileName(dataFileName, base, extension);  // always 0
  return NxString((Text(base) + "." + Text(extension)).c_str());
}

int NxRootBlock::WriteLockFileEntries(NxFileHandle handle, NxLockFileInfo* info) {
  std::string text = "# database lock file\n";
  char line[64];
  std::snprintf(line, sizeof(line), "0x%x\n", kLockFileMagic);
  text += line;
  text += "# number of apps\n";
  std::snprintf(line, sizeof(line), "%u\n", info != nullptr ? info->Num() : 0u);
  text += line;
  for (NxLF_Apps* app = info != nullptr ? info->First() : nullptr; app != nullptr;
       app = app->Next()) {
    text += "# names and openmode\n";
    // Every field is written as the reader gives it back: a blank or a
    // comma inside a name would otherwise shift every later field.
    text += AsReadAtLineStart(Text(app->logicalName)) + "," + AsRead(Text(app->physicalName)) + ",";
    std::snprintf(line, sizeof(line), "%hd\n", app->openMode);
    text += line;
    text += "# number of protocols\n";
    std::snprintf(line, sizeof(line), "%u\n", app->NumProtocols());
    text += line;
    for (NxLF_Protocol* p = app->FirstProtocol(); p != nullptr; p = p->Next()) {
      text += "# protocol\n";
      text += AsReadAtLineStart(Text(p->protocolName)) + "," + AsRead(Text(p->hostName)) + "," +
              AsRead(Text(p->third)) + "," + AsRead(Text(p->serviceName)) + "," +
              AsRead(Text(p->fifth)) + "\n";
    }
  }
  text += "# end of database lock file\n";
  const int n = bksXwrite(handle, 0, nullptr, text.data(), static_cast<u32>(text.size()));
  return n == static_cast<int>(text.size()) ? 0 : ERR_NXLF_NO_ACCESS;
}

int NxRootBlock::ReadLockFileEntries(NxFileHandle handle, NxLockFileInfo*& info) {
  std::vector<char> bytes;
  int rc = ReadAll(handle, bytes);
  if (rc < 0) return rc;
  LockFileParser parser(bytes.data(), bytes.size());
  parser.SkipComments();
  if (static_cast<u16>(parser.Number()) != kLockFileMagic) return ERR_NXLF_MAGIC;
  // Counts come from the file: none may promise more entries than bytes
  // are left, so a damaged count is refused before anything is made.
  const unsigned long apps = static_cast<u32>(parser.Number());
  if (apps > parser.Left()) return ERR_NXLF_MAGIC;
  std::unique_ptr<NxLockFileInfo> made;
  if (info == nullptr) {
    made = std::make_unique<NxLockFileInfo>();
  }
  NxLockFileInfo* target = info != nullptr ? info : made.get();
  std::vector<NxLF_Apps*> added;
  for (unsigned long i = 0; i < apps; ++i) {
    auto* app = new NxLF_Apps();
    target->Append(app);
    added.push_back(app);
    app->logicalName = NxString(parser.Field().c_str());
    app->physicalName = NxString(parser.Field().c_str());
    app->openMode = static_cast<i16>(parser.Number());
    const unsigned long protocols = static_cast<u32>(parser.Number());
    if (protocols > parser.Left()) {
      for (NxLF_Apps* a : added) target->Delete(a);
      return ERR_NXLF_MAGIC;
    }
    for (unsigned long k = 0; k < protocols; ++k) {
      auto* p = new NxLF_Protocol();
      app->AppendProtocol(p);
      p->protocolName = NxString(parser.Field().c_str());
      p->hostName = NxString(parser.Field().c_str());
      p->third = NxString(parser.Field().c_str());
      p->serviceName = NxString(parser.Field().c_str());
      p->fifth = NxString(parser.Field().c_str());
    }
  }
  if (made != nullptr) info = made.release();
  return 0;
}

int NxRootBlock::CreateLockFile() {
  const std::string logical = base != nullptr ? base->GetLogicalName().StrGet() : "";
  u16 wanted = 0;
  if (nx_storage::ReadDatabaseKey(logical, "createLockFile",
                                  nx_storage::KeyScope::kDatabaseThenGlobal, wanted) < 0 ||
      wanted == 0) {
    return 0;
  }
  if (!Exists(Text(dataFileName))) return ERR_NX_NO_DATABASE;
  const std::string path = Text(LockFileName(dataFileName));
  const u16 own = base->GetOpenMode();
  const bool existed = Exists(path);
  if (existed && (own == NxOPEN_EXCLUSIVE_SEQUENTIAL || own == NxOPEN_EXCLUSIVE ||
                  ((own & NxOPEN_READ) == 0 && own != NxOPEN_SHARED_RW))) {
    return ERR_NXLF_DATABASE_LOCKED;
  }
  LockFileHandle file(path, existed ? kOpenExisting : kCreate);
  if (!file.IsOpen()) return ERR_NXLF_NO_ACCESS;
  NxLockFileInfo info;
  if (existed) {
    NxLockFileInfo* read = &info;
    int rc = ReadLockFileEntries(file.Get(), read);
    if (rc < 0) return rc;
    for (NxLF_Apps* app = info.First(); app != nullptr; app = app->Next()) {
      if (Clashes(own, static_cast<u16>(app->openMode))) return ERR_NXLF_DATABASE_LOCKED;
    }
  }
  auto* entry = new NxLF_Apps();
  info.Append(entry);
  entry->logicalName = NxString(logical.c_str());
  entry->physicalName = base->GetPhysicalName();
  entry->openMode = static_cast<i16>(own);
  if (base->GetCommMode() == NxCM_LOCAL) {
    auto* p = new NxLF_Protocol();
    p->protocolName = NxString(kInProcessProtocol);
    p->hostName = base->GetHostName();
    entry->AppendProtocol(p);
  } else if (base->GetCommMode() == NxCM_SERVER) {
    // A base the database server opened: how to reach the server.
    for (const NxServerProtocol& line : NxServerProtocols()) {
      auto* p = new NxLF_Protocol();
      p->protocolName = NxString(line[0].c_str());
      p->hostName = NxString(line[1].c_str());
      p->third = NxString(line[2].c_str());
      p->serviceName = NxString(line[3].c_str());
      p->fifth = NxString(line[4].c_str());
      entry->AppendProtocol(p);
    }
  }
  return WriteLockFileEntries(file.Get(), &info);
}

int NxRootBlock::UnlinkLockFile() {
  if (!Exists(Text(dataFileName))) return ERR_NX_NO_DATABASE;
  const std::string path = Text(LockFileName(dataFileName));
  if (!Exists(path)) return 0;
  const u16 own = base->GetOpenMode();
  if (IsExclusiveWriter(own)) return bksdelet(path.c_str()) < 0 ? ERR_NXLF_NO_ACCESS : 0;
  LockFileHandle file(path, kOpenExisting);
  if (!file.IsOpen()) return ERR_NXLF_NO_ACCESS;
  NxLockFileInfo info;
  NxLockFileInfo* read = &info;
  int rc = ReadLockFileEntries(file.Get(), read);
  if (rc < 0) return rc;
  // The own entry is compared in the form the reader gives back, so that a
  // name with a blank or a comma still finds its entry.
  const std::string logical = AsReadAtLineStart(base->GetLogicalName().StrGet());
  const std::string physical = AsRead(base->GetPhysicalName().StrGet());
  const std::string host = AsRead(base->GetHostName().StrGet());
  std::vector<NxServerProtocol> serverProtocols;
  if (base->GetCommMode() == NxCM_SERVER) serverProtocols = NxServerProtocols();
  NxLF_Apps* own_entry = nullptr;
  for (NxLF_Apps* app = info.First(); app != nullptr && own_entry == nullptr; app = app->Next()) {
    if (Text(app->logicalName) != logical || Text(app->physicalName) != physical ||
        static_cast<u16>(app->openMode) != own) {
      continue;
    }
    NxLF_Protocol* p = app->FirstProtocol();
    if (base->GetCommMode() == NxCM_LOCAL && p != nullptr &&
        Text(p->protocolName) == kInProcessProtocol && Text(p->hostName) == host) {
      own_entry = app;
    }
    if (base->GetCommMode() == NxCM_SERVER && ListsOneOf(*app, serverProtocols)) own_entry = app;
  }
  if (own_entry == nullptr) return 0;
  info.Delete(own_entry);
  if (info.Num() > 0) return WriteLockFileEntries(file.Get(), &info);
  file.Close();
  return bksdelet(path.c_str()) < 0 ? ERR_NXLF_NO_ACCESS : 0;
}

int NxRootBlock::DeleteLockFile(const NxString& dataFileName) {
  if (!Exists(Text(dataFileName))) return ERR_NX_NO_DATABASE;
  const std::string path = Text(LockFileName(dataFileName));
  if (!Exists(path)) return 0;
  return bksdelet(path.c_str()) < 0 ? ERR_NXLF_NO_ACCESS : 0;
}

int NxRootBlock::HasLockFile(const NxString& dataFileName) {
  return Exists(Text(dataFileName)) && Exists(Text(LockFileName(dataFileName))) ? 1 : 0;
}

int NxRootBlock::GetLockFileInfo(const NxString& dataFileName, NxLockFileInfo*& info) {
  info = nullptr;
  if (!Exists(Text(dataFileName))) return ERR_NX_NO_DATABASE;
  const std::string path = Text(LockFileName(dataFileName));
  if (!Exists(path)) return ERR_NXLF_NO_FILE;
  LockFileHandle file(path, kReadShared);
  if (!file.IsOpen()) return ERR_NXLF_NO_ACCESS;
  return ReadLockFileEntries(file.Get(), info);
}
