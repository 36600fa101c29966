// A read-only container view over count elements of fixed size stored back
// to back in a memory file, from the file's position when the view was
// made. The file is borrowed and must outlive the view; walking moves the
// file's position.
//
// Not thread-safe.
#ifndef NX_INC_TOOLS_NXMEMFILECONTAINER_H_
#define NX_INC_TOOLS_NXMEMFILECONTAINER_H_

#include "nxexport.h"
#include "sys/nxplatform.h"
#include "tools/memfile.h"
#include "tools/nxcontainer.h"

class NX_EXPORT NxMemFileContainer : public NxVContainer {
 public:
  NxMemFileContainer(MemFile* file, u32 elementSize, u32 count);

  int GetType() const override;
  NxVIterator* CreateIterator(void* ctx) override;

  MemFile* GetFile() const { return file_; }
  u32 GetStartOffset() const { return start_; }

 private:
  MemFile* file_;
  u32 start_;
};

class NX_EXPORT NxMemFileIterator : public NxVIterator {
 public:
  NxMemFileIterator(void* ctx, NxMemFileContainer* container);

  int GetType() const override;
  NxVIterator* Clone() override;
  // NxVIT_BEFORE_FIRST when the view is empty or the file holds nothing at
  // the start offset.
  int First() override;
  // The element one element size further; NxVIT_AFTER_LAST after the
  // count-th element or where the file ends.
  int Next() override;
  // Compares the two current elements as unsigned bytes over the element
  // size; both results are -1, 0 or 1.
  int CompareElement(NxVIterator* other, NxVParameter* parameter, int& result1, int& result2,
                     NxVParameter* parameter2) override;
  void* GetEntry(int& status, NxVParameter* parameter) override;

 private:
  NxMemFileContainer* View() const { return static_cast<NxMemFileContainer*>(container_); }
  // Positions on element index; false when the file holds no whole element
  // there.
  bool MoveTo(u32 index);

  u32 index_ = 0;
  u8* current_ = nullptr;
};

#endif  // NX_INC_TOOLS_NXMEMFILECONTAINER_H_
