// The generic container interface: NxVContainer and NxVIterator let callers
// walk, search and change ordered collections without knowing their
// storage. A container describes its elements through callbacks that build
// an element from another, release one, compare two and extract an
// element's key, data part and flags.
//
// NxOneEntryContainer is a container of exactly one caller-owned entry.
//
// Not thread-safe; callers hold the containers' locks.
#ifndef NX_INC_TOOLS_NXCONTAINER_H_
#define NX_INC_TOOLS_NXCONTAINER_H_

#include "nxexport.h"
#include "sys/nxplatform.h"
#include "tools/nxcontainer_codes.h"

class NxVContainer;
class NxVIterator;

// Kinds of containers (GetType).
enum NxVContainerType : int {
  NxVC_GENERIC = 0,
  NxVC_RBTREE = 1,
  NxVC_MEMFILE = 3,
  NxVC_ONE_ENTRY = 4,
};

// A parameter block passed through to the callbacks: one opaque word.
class NX_EXPORT NxVParameter {
 public:
  explicit NxVParameter(u64 word = 0) : word_(word) {}
  NxVParameter(const NxVParameter&) = default;
  NxVParameter& operator=(const NxVParameter&) = default;
  virtual ~NxVParameter();
  virtual int GetType() const;

  u64 GetWord() const { return word_; }
  void SetWord(u64 word) { word_ = word; }

 private:
  u64 word_;
};

// The argument block of a compare callback. The callback writes the order of
// the first element relative to the second (negative, 0, positive) into
// result1 (keys only) and result2 (key, then data), and returns a status.
struct NxVCompareArgs {
  NxVContainer* container;
  int result1;
  int result2;
  NxVIterator* other;
  const void* key1;
  const void* data1;  // null: no data part
  const void* key2;
  const void* data2;
  NxVParameter* parameter;
};

using NxVConstructFn = int (*)(NxVContainer* container, void* element, const void* source);
using NxVDestructFn = void (*)(NxVContainer* container, void* element, void* ctx);
using NxVCompareFn = int (*)(NxVCompareArgs& args);
using NxVPartFn = const void* (*)(NxVContainer* container, const void* element, int& status,
                                  NxVParameter* parameter);
using NxVFlagsFn = u32 (*)(NxVContainer* container, const void* element, int& status,
                           NxVParameter* parameter);

class NX_EXPORT NxVContainer {
 public:
  // Installs the default callbacks: construct copies the element size in
  // bytes, no destructor, compare reports equal, the key is the element
  // itself, there is no data part, flags are 1.
  NxVContainer(u32 elementSize, u16 flags);
  // Copies count, element size, flags and callbacks.
  NxVContainer(const NxVContainer& other);
  NxVContainer& operator=(const NxVContainer&) = delete;

  virtual ~NxVContainer();
  virtual NxVContainer* Clone();
  virtual int GetType() const;
  virtual int Clear(void* ctx, u32* oldCount, NxVContainer* other);
  virtual int ClearPending(void* ctx);
  // Positions result (when given) on the element equal to what's current
  // element.
  virtual int SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                            NxVParameter* parameter);
  // Inserts a copy of source's current element (made by the construct
  // callback); positions result on it when given.
  virtual int InsertElement(NxVIterator* source, NxVIterator* result, u16 mode,
                            NxVParameter* parameter);
  // Removes the element equal to what's current element.
  virtual int DeleteElement(NxVIterator* what, u16 mode, NxVParameter* parameter);
  virtual void* GetElementOfEntry(void* entry);
  // The caller owns the new iterator; null when no memory is left.
  virtual NxVIterator* CreateIterator(void* ctx);

  u32 GetCount() const { return count_; }
  u32 GetElementSize() const { return elementSize_; }
  u16 GetFlags() const { return flags_; }

  // Callbacks; null leaves a part without a callback (the destructor's
  // default).
  void SetCallbacks(NxVConstructFn construct, NxVDestructFn destruct, NxVCompareFn compare,
                    NxVPartFn keyOf, NxVPartFn dataOf, NxVFlagsFn flagsOf);
  NxVConstructFn GetConstructFn() const { return construct_; }
  NxVDestructFn GetDestructFn() const { return destruct_; }
  NxVCompareFn GetCompareFn() const { return compare_; }
  NxVPartFn GetKeyFn() const { return keyOf_; }
  NxVPartFn GetDataFn() const { return dataOf_; }
  NxVFlagsFn GetFlagsFn() const { return flagsOf_; }

  // The default callbacks.
  static int DefaultConstruct(NxVContainer* container, void* element, const void* source);
  static int DefaultCompare(NxVCompareArgs& args);
  static const void* DefaultKey(NxVContainer* container, const void* element, int& status,
                                NxVParameter* parameter);
  static const void* DefaultData(NxVContainer* container, const void* element, int& status,
                                 NxVParameter* parameter);
  static u32 DefaultFlags(NxVContainer* container, const void* element, int& status,
                          NxVParameter* parameter);

 protected:
  u32 count_ = 0;
  u32 elementSize_;
  u16 flags_;

 private:
  NxVConstructFn construct_;
  NxVDestructFn destruct_;
  NxVCompareFn compare_;
  NxVPartFn keyOf_;
  NxVPartFn dataOf_;
  NxVFlagsFn flagsOf_;
};

class NX_EXPORT NxVIterator {
 public:
  // No container: status NxVIT_NO_CONTAINER.
  explicit NxVIterator(void* ctx);
  // Status NxVIT_BEFORE_FIRST with a container, NxVIT_NO_CONTAINER without.
  NxVIterator(void* ctx, NxVContainer* container);
  // Takes over context, container and status.
  NxVIterator(const NxVIterator& other) = default;
  NxVIterator& operator=(const NxVIterator& other) = default;
  NxVIterator& operator=(NxVContainer* container);
  void SetContainer(NxVContainer* container);

  virtual ~NxVIterator();
  virtual int GetType() const;
  // The caller owns the copy; null when the iterator cannot be copied.
  virtual NxVIterator* Clone();
  virtual int First();
  virtual int Next();
  virtual int Prior();
  virtual int Last();
  // The order of this iterator's element relative to other's: result1 for
  // the keys, result2 for key and data.
  virtual int CompareElement(NxVIterator* other, NxVParameter* parameter, int& result1,
                             int& result2, NxVParameter* parameter2);
  // Positions this iterator on the element equal to what's current element.
  virtual int SearchElement(NxVIterator* what, u16 mode, NxVParameter* parameter);
  // Inserts a copy of source's current element and positions on it.
  virtual int InsertElement(NxVIterator* source, u16 mode, NxVParameter* parameter);
  virtual int UpdateElement(NxVIterator* source, u16 mode, NxVParameter* parameter);
  // Removes the current element.
  virtual int DeleteElement(u16 mode, NxVParameter* parameter);
  // Detaches from the container.
  virtual void Destroy();
  virtual void* GetEntry(int& status, NxVParameter* parameter);
  // Fills the requested parts (non-null pointers) of entry, or of the
  // current entry when entry is null.
  virtual int GetEntryParts(void* entry, const void** key, const void** data, u32* flags,
                            u32* size, NxVParameter* parameter);
  virtual void* GetElement(int& status, NxVParameter* parameter);
  virtual const void* GetKey(int& status, NxVParameter* parameter);
  virtual const void* GetDat(int& status, NxVParameter* parameter);
  virtual u32 GetFlags(int& status, NxVParameter* parameter);

  NxVContainer* GetContainer() const { return container_; }
  void* GetContext() const { return ctx_; }
  int GetStatus() const { return status_; }

 protected:
  NxVContainer* container_;
  void* ctx_;
  int status_;
};

// A container of exactly one entry, owned by the caller. Its callbacks
// return the entry as key, the data part (none when null) and the flags.
class NX_EXPORT NxOneEntryContainer : public NxVContainer {
 public:
  NxOneEntryContainer(void* entry, void* data, u32 flags, u32 elementSize);

  int GetType() const override;
  // Always ERR_NXC_NOT_FOUND; result is left after the last element.
  int SearchElement(NxVIterator* what, NxVIterator* result, u16 mode,
                    NxVParameter* parameter) override;
  NxVIterator* CreateIterator(void* ctx) override;

  // Installs the key, data and flags callbacks of the one entry.
  void SetFunctions();

  void* GetStoredEntry() const { return entry_; }
  void* GetStoredData() const { return data_; }
  u32 GetStoredFlags() const { return entryFlags_; }

 private:
  void* entry_;
  void* data_;
  u32 entryFlags_;
};

class NX_EXPORT NxOneEntryIterator : public NxVIterator {
 public:
  NxOneEntryIterator(void* ctx, NxOneEntryContainer* container);

  int GetType() const override;
  NxVIterator* Clone() override;
  int First() override;
  int Next() override;
  int Prior() override;
  int Last() override;
  void* GetEntry(int& status, NxVParameter* parameter) override;

 private:
  NxOneEntryContainer* One() const { return static_cast<NxOneEntryContainer*>(container_); }
};

#endif  // NX_INC_TOOLS_NXCONTAINER_H_
