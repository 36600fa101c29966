// The byte form of a configuration, as client and server exchange it:
//   short number of source trees;
//   the transient tree: short 0, "transient tree" twice, its contents;
//   each source tree in list order: short id, file name, path, contents;
// contents, from the root section down: short number of keys, each key's
// name and value; short number of child sections, each child's name and
// contents. Strings and shorts go through the queue's typed Put and Get.
//
// Written over any queue with Put/Get for short and std::string, so that
// the form does not depend on how the queue stores its values.
#ifndef NX_NXCORE_INC_CONFIG_BYTE_FORM_H_
#define NX_NXCORE_INC_CONFIG_BYTE_FORM_H_

#include <string>

#include "inc/nxconfig.h"
#include "inc/nxconfigtree.h"
#include "inc/nxerror.h"

template <class Queue>
class NxConfigByteForm {
 public:
  // Keys for which `leaveOut` answers true are not written (a form for a
  // partner that may not see them).
  using KeyFilter = bool (*)(const std::string& key);

  // Reader lock.
  static int Write(NxConfig& config, Queue& queue, KeyFilter leaveOut = nullptr) {
    NxConfigMutexObj guard(&config, 0);
    int rc = PutCount(queue, config.GetTreeNumber());
    if (rc == 0) rc = queue.Put(static_cast<short>(0));
    if (rc == 0) rc = queue.Put(std::string(kTransientName));
    if (rc == 0) rc = queue.Put(std::string(kTransientName));
    if (rc == 0) rc = WriteNode(config.GetTransientTree()->GetRoot(), queue, leaveOut);
    for (NxConfigTree* tree = config.firstTree_; tree != nullptr && rc == 0; tree = tree->next_) {
      NxConfigMemoryTree* memory = dynamic_cast<NxConfigMemoryTree*>(tree);
      if (memory == nullptr) return ERR_NX_NOT_IMPL;
      rc = queue.Put(static_cast<short>(tree->treeId_));
      if (rc == 0) rc = queue.Put(tree->config_ ? config.GetFileName() : std::string(kNoName));
      if (rc == 0) rc = queue.Put(tree->config_ ? config.GetPath() : std::string(kNoName));
      if (rc == 0) rc = WriteNode(memory->GetRoot(), queue, leaveOut);
    }
    return rc;
  }

  // Writer lock. The first read error is returned at once; what was read
  // stays.
  static int Read(NxConfig& config, Queue& queue) {
    NxConfigMutexObj guard(&config, 1);
    short count = 0;
    int rc = queue.Get(count);
    if (rc < 0) return rc;
    if (count < 0) return 0;
    for (int entry = 0; entry <= count; ++entry) {
      short id = 0;
      std::string fileName;
      std::string path;
      rc = queue.Get(id);
      if (rc == 0) rc = queue.Get(fileName);
      if (rc == 0) rc = queue.Get(path);
      if (rc < 0) return rc;
      NxConfigTree* tree = config.GetConfigTree(static_cast<int>(id));
      if (tree == nullptr) {
        tree = config.MakeConfigTree(new NxConfigSource(fileName, path));
        tree->treeId_ = id;
        config.lastTreeId_ = static_cast<u32>(id) + 1;
      }
      NxConfigMemoryTree* memory = dynamic_cast<NxConfigMemoryTree*>(tree);
      if (memory == nullptr) return ERR_NX_NOT_IMPL;
      memory->Empty();
      rc = ReadNode(memory->GetRoot(), queue);
      if (rc < 0) return rc;
    }
    config.RaiseVersion();
    return 0;
  }

 private:
  static constexpr const char* kTransientName = "transient tree";
  static constexpr const char* kNoName = "no name";

  // Counts travel as shorts; a section too large for one is refused rather
  // than sent wrong.
  static int PutCount(Queue& queue, unsigned int count) {
    if (count > 0x7FFF) return ERR_NX_RANGE;
    return queue.Put(static_cast<short>(count));
  }

 public:
  // One section and its subtree.
  static int WriteNode(const NxConfigTreeNode& node, Queue& queue, KeyFilter leaveOut = nullptr) {
    const NxParameterSet& keys = node.GetKeys();
    unsigned int written = 0;
    for (unsigned int i = 0; i < keys.GetNum(); ++i) {
      const std::string* key = nullptr;
      const std::string* value = nullptr;
      keys.Element(i, key, value);
      if (leaveOut == nullptr || !leaveOut(*key)) ++written;
    }
    int rc = PutCount(queue, written);
    for (unsigned int i = 0; i < keys.GetNum() && rc == 0; ++i) {
      const std::string* key = nullptr;
      const std::string* value = nullptr;
      keys.Element(i, key, value);
      if (leaveOut != nullptr && leaveOut(*key)) continue;
      rc = queue.Put(*key);
      if (rc == 0) rc = queue.Put(*value);
    }
    unsigned int children = 0;
    for (NxConfigTreeNode* c = node.GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      ++children;
    }
    if (rc == 0) rc = PutCount(queue, children);
    for (NxConfigTreeNode* c = node.GetFirstChild(); c != nullptr && rc == 0;
         c = c->GetNextSibling()) {
      rc = queue.Put(c->GetName());
      if (rc == 0) rc = WriteNode(*c, queue, leaveOut);
    }
    return rc;
  }

  static int ReadNode(NxConfigTreeNode& node, Queue& queue) {
    short keys = 0;
    int rc = queue.Get(keys);
    if (rc < 0) return rc;
    if (keys < 0) return ERR_NX_RANGE;
    for (short i = 0; i < keys; ++i) {
      std::string key;
      std::string value;
      rc = queue.Get(key);
      if (rc == 0) rc = queue.Get(value);
      if (rc < 0) return rc;
      node.Set(key, value);
    }
    short children = 0;
    rc = queue.Get(children);
    if (rc < 0) return rc;
    if (children < 0) return ERR_NX_RANGE;
    for (short i = 0; i < children; ++i) {
      std::string name;
      rc = queue.Get(name);
      if (rc < 0) return rc;
      rc = ReadNode(*node.MakeChild(name), queue);
      if (rc < 0) return rc;
    }
    return 0;
  }
};

#endif  // NX_NXCORE_INC_CONFIG_BYTE_FORM_H_
