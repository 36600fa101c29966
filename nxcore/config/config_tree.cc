// Configuration sections and the memory tree.
#include "inc/nxconfigtree.h"

#include "inc/smartmemqueue.h"
#include "nxcore/inc/config_byte_form.h"
#include "nxcore/inc/config_text.h"
#include "inc/nxerror.h"

namespace {

// A null configuration counts as one without scope resolution, so a tree can work without it.
bool ScopeResolution(const NxConfig* config) {
  return config != nullptr && (config->GetConfigFlags() & NxConfigScopeResolution) != 0;
}

// A path is an array of section names closed by an empty string. A null pointer is the empty path
// and stands for the node it is applied to.
bool EndOfPath(const std::string* path) { return path == nullptr || path->empty(); }

}  // namespace

// ---- NxConfigTree: the typed forms over the string form -------------------

int NxConfigTree::Get(const std::string& key, unsigned short& value,
                      const std::string* path) const {
  std::string text;
  int rc = Get(key, text, path);
  if (rc < 0) return rc;
  // Text other than "0", "1", "true" and "false" is a wrong type, and the caller's value then
  // stays as it was.
  return nxcfg::ConvertFlag(text, value) ? 0 : ERR_NX_CFG_WRONG_TYPE;
}

int NxConfigTree::Get(const std::string& key, int& value, const std::string* path) const {
  std::string text;
  int rc = Get(key, text, path);
  if (rc < 0) return rc;
  int number = 0;
  if (!nxcfg::ConvertNumber(text, number)) return ERR_NX_CFG_WRONG_TYPE;
  value = number;
  return 0;
}

// Every nonzero value is stored as "true": 5 comes back as 1 from the flag form of Get, and as
// ERR_NX_CFG_WRONG_TYPE from the int form, because "true" doesn't start like a number.
int NxConfigTree::Set(const std::string& key, unsigned short value, const std::string* path) {
  return Set(key, std::string(value ? "true" : "false"), path);
}

int NxConfigTree::Set(const std::string& key, int value, const std::string* path) {
  return Set(key, std::to_string(value), path);
}

// ---- NxConfigTreeNode -----------------------------------------------------

NxConfigTreeNode::NxConfigTreeNode(const std::string& name, NxConfigTreeNode* parent,
                                   NxConfig* config)
    : name_(name), config_(config), parent_(parent) {}

NxConfigTreeNode::~NxConfigTreeNode() { Clear(); }

// Deleting a child runs Clear on it through its destructor, so the whole subtree goes. The node
// itself keeps its name, parent and configuration and can be filled again.
void NxConfigTreeNode::Clear() {
  NxConfigTreeNode* child = firstChild_;
  while (child != nullptr) {
    // The link lives inside the child, so it has to be read before the delete.
    NxConfigTreeNode* next = child->nextSibling_;
    delete child;
    child = next;
  }
  firstChild_ = nullptr;
  keys_ = NxParameterSet(1);
}

NxConfigTreeNode* NxConfigTreeNode::GetChild(const std::string& name) const {
  for (NxConfigTreeNode* child = firstChild_; child != nullptr; child = child->nextSibling_) {
    if (child->name_ == name) return child;
  }
  return nullptr;
}

NxConfigTreeNode* NxConfigTreeNode::GetChild(const std::string* path) const {
  const NxConfigTreeNode* node = this;
  for (const std::string* name = path; !EndOfPath(name); ++name) {
    NxConfigTreeNode* child = node->GetChild(*name);
    // With scope resolution the search settles for the deepest section that exists: for a, b with
    // only a present it returns a. Without it, one missing name makes the whole lookup fail.
    if (child == nullptr) return ScopeResolution(config_) ? const_cast<NxConfigTreeNode*>(node) : nullptr;
    node = child;
  }
  return const_cast<NxConfigTreeNode*>(node);
}

// Returns the child already present under that name, or appends a new one at the end, so that
// siblings keep their order of creation. Dump and GetChildName follow that order.
NxConfigTreeNode* NxConfigTreeNode::MakeChild(const std::string& name) {
  NxConfigTreeNode* child = GetChild(name);
  if (child != nullptr) return child;
  child = new NxConfigTreeNode(name, this, config_);
  // Walking the address of the link rather than the node treats an empty list and the last sibling
  // alike.
  NxConfigTreeNode** link = &firstChild_;
  while (*link != nullptr) link = &(*link)->nextSibling_;
  *link = child;
  return child;
}

// Creates each missing section on the way down. An empty path returns this node, which is how a
// key without a path lands in the root.
NxConfigTreeNode* NxConfigTreeNode::MakeChild(const std::string* path) {
  NxConfigTreeNode* node = this;
  for (const std::string* name = path; !EndOfPath(name); ++name) node = node->MakeChild(*name);
  return node;
}

int NxConfigTreeNode::Get(const std::string& key, std::string& value,
                          const std::string* path) const {
  if (path != nullptr) {
    const NxConfigTreeNode* section = GetChild(path);
    if (section == nullptr) return ERR_NX_CFG_NOT_FOUND;
    // The section is resolved once; the null path then sends the call to the search of the
    // section's own keys below.
    return section->Get(key, value, nullptr);
  }
  const std::string* found = nullptr;
  if (keys_.Find(key, found, nullptr) == 0) {
    value = *found;
    return 0;
  }
  // With scope resolution a key missing here is looked up in the parent, and so on up to the root.
  // A key set only in the root is thus found from any section below, and the innermost value wins.
  if (ScopeResolution(config_) && parent_ != nullptr) return parent_->Get(key, value, nullptr);
  return ERR_NX_CFG_NOT_FOUND;
}

// The null index makes the parameter set search from its first pair and replace a value it finds,
// so setting a key twice leaves one pair with the later value.
int NxConfigTreeNode::Set(const std::string& key, const std::string& value) {
  return keys_.Set(key, value, nullptr);
}

int NxConfigTreeNode::DeleteTuple(const std::string& key) { return keys_.Delete(key, nullptr); }

void NxConfigTreeNode::DumpValues(NxOutStreamStub& out) const {
  for (unsigned int i = 0; i < keys_.GetNum(); ++i) {
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    keys_.Element(i, key, value);
    out << key->c_str() << " = " << value->c_str();
    out.endl();
  }
}

// Writes this section and then its children, depth first. Only the first depth entries of path
// belong to this node; the rest may be left over from deeper sections visited before. A section
// without keys gets no header, but its children are still visited.
void NxConfigTreeNode::Dump(NxOutStreamStub& out, std::vector<std::string>& path,
                            int depth) const {
  if (keys_.GetNum() > 0) {
    out << "[";
    for (int i = 0; i < depth; ++i) {
      if (i > 0) out << "\\";
      const std::string& name = path[static_cast<size_t>(i)];
      // Quotes keep a slash inside a name apart from the separator: the sections a and b/c are
      // written as [a\"b/c"].
      bool quote = name.find_first_of("\\/") != std::string::npos;
      if (quote) out << "\"";
      out << name.c_str();
      if (quote) out << "\"";
    }
    out << "]";
    out.endl();
    DumpValues(out);
    out.endl();
  }
  for (NxConfigTreeNode* child = firstChild_; child != nullptr; child = child->nextSibling_) {
    // Sections of any depth are written: the path grows as needed.
    if (path.size() <= static_cast<size_t>(depth)) path.resize(static_cast<size_t>(depth) + 1);
    // Overwrites the name of the sibling handled before, so one vector serves the whole walk.
    path[static_cast<size_t>(depth)] = child->name_;
    child->Dump(out, path, depth + 1);
  }
}

// ---- NxConfigMemoryTree ---------------------------------------------------

NxConfigMemoryTree::NxConfigMemoryTree(NxConfig* config, NxConfigSource* source)
    : NxConfigTree(config, source), root_(config) {}

// The tree owns the source handed to its constructor; nobody else may delete it.
NxConfigMemoryTree::~NxConfigMemoryTree() { delete source_; }

int NxConfigMemoryTree::Get(const std::string& key, std::string& value,
                            const std::string* path) const {
  return root_.Get(key, value, path);
}

int NxConfigMemoryTree::Set(const std::string& key, const std::string& value,
                            const std::string* path) {
  // The guard lasts until the return and so covers both creating the sections and storing the
  // value. Its second argument is 1 here and in DeleteTuple, which change the tree, and 0 in the
  // methods that count or fetch entries.
  NxConfigMutexObj guard(config_, 1);
  return root_.MakeChild(path)->Set(key, value);
}

int NxConfigMemoryTree::DeleteTuple(const std::string& key, const std::string* path) {
  NxConfigMutexObj guard(config_, 1);
  NxConfigTreeNode* section = root_.GetChild(path);
  if (section == nullptr) return ERR_NX_CFG_NOT_FOUND;
  return section->DeleteTuple(key);
}

int NxConfigMemoryTree::GetTupleNumber(const std::string* path, int& count) const {
  NxConfigMutexObj guard(config_, 0);
  const NxConfigTreeNode* section = root_.GetChild(path);
  if (section == nullptr) return ERR_NX_CFG_NOT_FOUND;
  count = static_cast<int>(section->GetKeys().GetNum());
  return 0;
}

int NxConfigMemoryTree::GetTuple(const std::string* path, int index, std::string& key,
                                 std::string& value) const {
  NxConfigMutexObj guard(config_, 0);
  const NxConfigTreeNode* section = root_.GetChild(path);
  if (section == nullptr) return ERR_NX_CFG_NOT_FOUND;
  const std::string* name = nullptr;
  const std::string* text = nullptr;
  // The sign is tested before the cast, which would turn -1 into a huge unsigned index.
  if (index < 0 || section->GetKeys().Element(static_cast<unsigned int>(index), name, text) < 0) {
    return ERR_NX_RANGE;
  }
  // Element hands out pointers into the section's own storage, so the strings are copied while the
  // guard is still held.
  key = *name;
  value = *text;
  return 0;
}

int NxConfigMemoryTree::GetChildNumber(const std::string* path, int& count) const {
  NxConfigMutexObj guard(config_, 0);
  const NxConfigTreeNode* section = root_.GetChild(path);
  if (section == nullptr) return ERR_NX_CFG_NOT_FOUND;
  // Counts direct children only, by walking the sibling list; the number isn't kept anywhere.
  count = 0;
  for (NxConfigTreeNode* c = section->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    ++count;
  }
  return 0;
}

int NxConfigMemoryTree::GetChildName(const std::string* path, int index, std::string& name) const {
  NxConfigMutexObj guard(config_, 0);
  const NxConfigTreeNode* section = root_.GetChild(path);
  if (section == nullptr) return ERR_NX_CFG_NOT_FOUND;
  NxConfigTreeNode* child = section->GetFirstChild();
  // Index 0 takes no step and index 2 takes two. Running off the list gives ERR_NX_CFG_NOT_FOUND,
  // where GetTuple reports ERR_NX_RANGE for an index too large.
  for (int i = 1; i <= index && child != nullptr; ++i) child = child->GetNextSibling();
  if (child == nullptr) return ERR_NX_CFG_NOT_FOUND;
  name = child->GetName();
  return 0;
}

int NxConfigMemoryTree::NeedUpdate() { return source_ ? source_->NeedUpdate() : 0; }

// The source fills the tree it is given here. A tree without a source reports 0, as nothing has to
// be loaded.
int NxConfigMemoryTree::DoUpdate() { return source_ ? source_->Load(this) : 0; }

// The root is a member, so it is emptied rather than deleted, and the tree stays usable.
int NxConfigMemoryTree::Empty() {
  root_.Clear();
  return 0;
}

void NxConfigMemoryTree::Dump(NxOutStreamStub& out) const {
  // The 32 slots are only a starting size, as the node's Dump enlarges the vector. Depth 0 puts
  // the root's own keys under an empty header, "[]".
  std::vector<std::string> path(32);
  root_.Dump(out, path, 0);
}

int NxConfigMemoryTree::ToMemQueue(SmartMemQueue* queue) const {
  return NxConfigByteForm<SmartMemQueue>::WriteNode(root_, *queue);
}

int NxConfigMemoryTree::FromMemQueue(SmartMemQueue* queue) {
  return NxConfigByteForm<SmartMemQueue>::ReadNode(root_, *queue);
}
