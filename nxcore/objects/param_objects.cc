// Parameter objects and the file information records.
#include "inc/nxparamobj.h"

// Gives each file information record its own type constant through GetType, and lets the root
// block record unpack the build number it requires.
NxParamObject::~NxParamObject() = default;

NxFileInfo::NxFileInfo(unsigned int revision) : NxParamObject(revision), fileSize(0) {}
NxFileInfo::~NxFileInfo() = default;
unsigned int NxFileInfo::GetType() const { return NxPARAM_FILE_INFO; }

NxFileInfoExtended::NxFileInfoExtended(unsigned int revision) : NxFileInfo(revision) {}
NxFileInfoExtended::~NxFileInfoExtended() = default;
unsigned int NxFileInfoExtended::GetType() const { return NxPARAM_FILE_INFO_EXTENDED; }

NxFileInfoRootBlock::NxFileInfoRootBlock(unsigned int revision) : NxFileInfo(revision) {}
NxFileInfoRootBlock::~NxFileInfoRootBlock() = default;
unsigned int NxFileInfoRootBlock::GetType() const { return NxPARAM_FILE_INFO_ROOT_BLOCK; }

void NxFileInfoRootBlock::GetNeededBuild(int& major, int& minor, int& release,
                                         int& build) const {
  NxRootBlock_GetNeededBuild(requiredBuild, major, minor, release, build);
}

// From the top, the fields take 4, 4, 8 and 16 bits. For example, 0x74320011 gives major 7, minor
// 4, release 50 (0x32) and build 17 (0x11).
void NxRootBlock_GetNeededBuild(u32 packed, int& major, int& minor, int& release, int& build) {
  major = static_cast<int>(packed >> 28);
  minor = static_cast<int>((packed >> 24) & 0xF);
  release = static_cast<int>((packed >> 16) & 0xFF);
  build = static_cast<int>(packed & 0xFFFF);
}
