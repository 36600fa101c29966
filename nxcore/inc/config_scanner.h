// The configuration file scanner. Its state is process-wide; one scan runs
// at a time, which the caller ensures by holding an NxCfgScannerSection.
#ifndef NX_NXCORE_INC_CONFIG_SCANNER_H_
#define NX_NXCORE_INC_CONFIG_SCANNER_H_

#include <cstddef>
#include <cstdio>
#include <mutex>

class NxFile;
class NxThreadMgr;
class NxConfigFileTree;
class NxConfigTreeNode;

// The file being read and the current section.
extern NxFile* pNxFile;
extern NxConfigTreeNode* nx_cfg_node;

// Reads all of pNxFile into the tree's sections. 0 at the end of the input;
// ERR_NX_MEMORY when the input buffer cannot be had (the tree then holds
// nothing of this read). `in` is not used.
int nxcfgscan(FILE* in, NxConfigFileTree* tree);
// Frees the input buffer; the next scan starts with a fresh one.
void nxcfgfreebuffer();

// Serialises the scans of the process for its lifetime: section 16 of the
// global thread manager once the kernel made one, and inside it the
// scanner's own lock, which alone keeps scans apart before the first start
// and in programs that read a file without starting the kernel.
class NxCfgScannerSection {
 public:
  NxCfgScannerSection();
  ~NxCfgScannerSection();
  NxCfgScannerSection(const NxCfgScannerSection&) = delete;
  NxCfgScannerSection& operator=(const NxCfgScannerSection&) = delete;

 private:
  NxThreadMgr* manager_;  // the manager whose section is held, or null
  std::unique_lock<std::mutex> own_;
};

// Test hook: replaces the allocator of the input buffer (null restores it);
// it must hand out blocks that free() releases.
using NxCfgReallocFn = void* (*)(void* block, size_t size);
void nxcfgSetBufferAllocatorForTest(NxCfgReallocFn fn);

#endif  // NX_NXCORE_INC_CONFIG_SCANNER_H_
