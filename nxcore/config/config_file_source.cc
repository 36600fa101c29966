// The configuration file: finding it, loading, saving and the change check.
#include <cstdlib>

#include "inc/nxconfigtree.h"
#include "nxcore/inc/config_platform.h"
#include "nxcore/inc/config_scanner.h"
#include "nxcore/inc/config_text.h"
#include "inc/nxerror.h"

namespace {

// Deepest section a file can hold (the scanner reads at most 18 names).
constexpr size_t kMaxFileDepth = 18;

const char* GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool HasEdgeBlank(const std::string& text) {
  return !text.empty() && (nxcfg::IsBlank(text.front()) || nxcfg::IsBlank(text.back()));
}

// Whether the scanner reads the key and its value back as they are.
bool KeyReadsBack(const std::string& key) {
  if (key.find_first_of("\n\r=[") != std::string::npos || HasEdgeBlank(key)) return false;
  return key.empty() || (key[0] != '#' && key[0] != ';');
}

bool ValueReadsBack(const std::string& value) {
  return value.find_first_of("\n\r#;") == std::string::npos && !HasEdgeBlank(value);
}

bool SectionNameReadsBack(const std::string& name) {
  return !name.empty() && name.find_first_of("\n\r[]\"") == std::string::npos;
}

// Checks every section that will be written (those with keys): its names,
// its depth, its keys and values.
bool TreeReadsBack(const NxConfigTreeNode& node, std::vector<const std::string*>& names) {
  if (node.GetKeys().GetNum() > 0) {
    if (names.size() > kMaxFileDepth) return false;
    for (const std::string* name : names) {
      if (!SectionNameReadsBack(*name)) return false;
    }
    for (unsigned int i = 0; i < node.GetKeys().GetNum(); ++i) {
      const std::string* key = nullptr;
      const std::string* value = nullptr;
      node.GetKeys().Element(i, key, value);
      if (!KeyReadsBack(*key) || !ValueReadsBack(*value)) return false;
    }
  }
  for (NxConfigTreeNode* child = node.GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    names.push_back(&child->GetName());
    bool ok = TreeReadsBack(*child, names);
    names.pop_back();
    if (!ok) return false;
  }
  return true;
}

}  // namespace

NxConfigFileSource::NxConfigFileSource() : NxConfigFileSource(std::string(), std::string(), 0) {}

NxConfigFileSource::NxConfigFileSource(const std::string& fileName, const std::string& path,
                                       int noEnvOverride)
    : NxConfigSource(fileName.empty() ? NxCONFIG_FILENAME : fileName,
                     path.empty() ? NxCONFIG_DEFAULT_PATH : path) {
  state_ = static_cast<u32>(GenerateFilename(fileName_, fileName_, noEnvOverride));
  file_ = new NxFile;
}

NxConfigFileSource::~NxConfigFileSource() { delete file_; }

std::string NxConfigFileSource::kill_slash(std::string text) {
  if (!text.empty() && nxcfg::IsSeparator(text.back())) text.pop_back();
  return text;
}

bool NxConfigFileSource::is_directory(const std::string& name) {
  return nxcfgio::IsDirectory(name.c_str());
}

std::string NxConfigFileSource::construct_filename(const std::string& dir,
                                                   const std::string& file) {
  if (file.empty()) return std::string();
  std::string candidate;
  if (dir.empty()) {
    candidate = file;
  } else if (is_directory(dir)) {
    candidate = kill_slash(dir) + "/" + file;
  } else {
    // An element that is no directory names a file: its directory is used.
    size_t cut = dir.find_last_of("/\\");
    candidate = (cut == std::string::npos ? std::string() : dir.substr(0, cut)) + "/" + file;
  }
  return nxcfgio::CanRead(candidate.c_str()) ? candidate : std::string();
}

std::string NxConfigFileSource::find_file_in_path(const std::string& list,
                                                  const std::string& file) {
  if (list.empty()) return std::string();
  size_t position = 0;
  while (true) {
    size_t next = list.find(':', position);
    std::string element = list.substr(position, next == std::string::npos ? std::string::npos
                                                                           : next - position);
    std::string found = construct_filename(element, file);
    if (!found.empty()) return found;
    if (next == std::string::npos) return std::string();
    position = next + 1;
  }
}

int NxConfigFileSource::GenerateFilename(const std::string& name, std::string& result,
                                         int noEnvOverride) {
  const char* fromEnvironment = noEnvOverride ? nullptr : GetEnvironment(NxCONFIG_ENV_FILENAME);
  const std::string wanted = fromEnvironment != nullptr ? std::string(fromEnvironment) : name;
  const bool verbose = GetEnvironment(NxCONFIG_ENV_VERBOSE) != nullptr && nxcfgio::HasConsole();

  std::string found = nxcfgio::CanRead(wanted.c_str()) ? wanted : std::string();
  if (found.empty()) {
    const char* userPath = GetEnvironment(NxCONFIG_USER_PATH);
    if (userPath != nullptr) found = find_file_in_path(userPath, wanted);
  }
  if (found.empty()) found = find_file_in_path(path_.empty() ? NxCONFIG_DEFAULT_PATH : path_, wanted);

  if (found.empty() || nxcfgio::AbsolutePath(found.c_str(), result) < 0) {
    if (verbose) nxcfgio::ConsoleLine("NxConfig: unable to find " + wanted);
    result = wanted;
    return static_cast<int>(NxConfigSourceNotFound);
  }
  if (verbose) nxcfgio::ConsoleLine("NxConfig: reads " + result);
  return static_cast<int>(NxConfigSourceReadable);
}

int NxConfigFileSource::ReadModificationTime() {
  u64 time = 0;
  if (file_->ModificationTime(time) < 0) return ERR_NX_CFG_CANT_OPEN;
  modificationTime_ = time;
  return 0;
}

int NxConfigFileSource::Load(NxConfigTree* tree) {
  NxConfigFileTree* fileTree = dynamic_cast<NxConfigFileTree*>(tree);
  if (state_ != NxConfigSourceReadable || fileTree == nullptr) return ERR_NX_CFG_CANT_OPEN;
  if (file_->Open(fileName_, 0) < 0) return ERR_NX_CFG_CANT_OPEN;
  int rc = ReadModificationTime();
  if (rc == 0) {
    tree->Empty();
    NxCfgScannerSection scanning;
    pNxFile = file_;
    rc = nxcfgscan(nullptr, fileTree);
    nxcfgfreebuffer();
    nx_cfg_node = nullptr;
    pNxFile = nullptr;
    if (rc >= 0 && file_->GetFirstError() != 0) {
      nxcfgio::LogError("Configuration file: read failed with error %d", file_->GetFirstError());
      rc = ERR_NX_CFG_CANT_OPEN;
    }
  }
  file_->Close();
  return rc;
}

int NxConfigFileSource::Save(NxConfigTree* tree) {
  if (state_ != NxConfigSourceReadable) return ERR_NX_CFG_CANT_OPEN;
  // A value the file cannot carry is refused rather than saved in a form
  // that reads back differently.
  NxConfigMemoryTree* memoryTree = dynamic_cast<NxConfigMemoryTree*>(tree);
  if (memoryTree != nullptr) {
    std::vector<const std::string*> names;
    if (!TreeReadsBack(memoryTree->GetRoot(), names)) return ERR_NX_CFG_SYNTAX;
  }

  // The new text goes to a temporary file that replaces the old one only
  // once it is on the disk: a crash leaves either file whole.
  const std::string temporary = fileName_ + ".tmp";
  if (file_->Open(temporary, 1) < 0) return ERR_NX_CFG_CANT_OPEN;
  NxOutStreamNxFile stream(file_);
  tree->Dump(stream);
  int error = file_->GetFirstError();
  if (error == 0) error = file_->Flush();
  if (error != 0) {
    nxcfgio::LogError("Configuration file: write failed with error %d", error);
    file_->Close();
    nxcfgio::Remove(temporary.c_str());
    return ERR_NX_CFG_CANT_OPEN;
  }
  file_->Close();
  int rc = nxcfgio::Rename(temporary.c_str(), fileName_.c_str());
  if (rc < 0) {
    nxcfgio::LogError("Configuration file: write failed with error %d", rc);
    nxcfgio::Remove(temporary.c_str());
    return ERR_NX_CFG_CANT_OPEN;
  }
  // The file's new time is remembered, so that the save is no outside change.
  if (state_ != NxConfigSourceReadable || file_->Open(fileName_, 0) < 0) return ERR_NX_CFG_CANT_OPEN;
  rc = ReadModificationTime();
  file_->Close();
  return rc;
}

int NxConfigFileSource::NeedUpdate() {
  if (state_ != NxConfigSourceReadable) return ERR_NX_CFG_CANT_OPEN;
  // Every database's open asks. A file that is still readable and not
  // newer is told from its directory entry: the open with its share locks
  // costs six calls more. Saves replace the file whole (a new name renamed
  // over it), so a write in progress never shows as the old file.
  u64 seen = 0;
  if (nxcfgio::ModificationTimeOf(fileName_.c_str(), seen) == 0 && seen <= modificationTime_ &&
      nxcfgio::CanRead(fileName_.c_str())) {
    return 0;
  }
  if (file_->Open(fileName_, 0) < 0) return ERR_NX_CFG_CANT_OPEN;
  u64 time = 0;
  int rc = file_->ModificationTime(time);
  file_->Close();
  if (rc < 0) return ERR_NX_CFG_CANT_OPEN;
  return time > modificationTime_ ? 1 : 0;
}
