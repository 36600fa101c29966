// The classes that are a given class or derived from it, as query
// processing asks about them for every object, reference or key it meets.
// A list is bound to its base class and dictionary at its first build; it
// holds one entry per class number asked about, with the answer, filled
// eagerly from the base class (and optionally its whole subclass tree) and
// lazily for every other class number by asking the dictionary once.
//
// Thread-safe: the list guards its table with a section of its own, so one
// list (as the base's cache hands out) can be tested by many threads while
// another builds it. The dictionary is not owned and must outlive the list
// or its next Clear.
#ifndef NX_INC_NXDERIVEDLIST_H_
#define NX_INC_NXDERIVEDLIST_H_

#include "inc/nxexport.h"
#include "inc/nxhash.h"
#include "inc/tools/nxentrycache.h"
#include "sys/nxplatform.h"

class NxClassDict;
class NxClassId;
class NxCritSect;
class NxMetaClass;

class NX_EXPORT NxDerivedList : private NxHashTable {
 public:
  NxDerivedList();
  ~NxDerivedList() override;
  NxDerivedList(const NxDerivedList&) = delete;
  NxDerivedList& operator=(const NxDerivedList&) = delete;

  // Forgets dictionary, base class and every entry.
  void Clear();
  // Enters the class with answer 1: 0, or ERR_NX_INTERNAL_ERROR when the
  // table fails. The first build binds the list to the class.
  int BuildDerivedClassesFrom(NxMetaClass* cls);
  // Enters the class and, recursively, every class derived from it: 0 or
  // the first error (entries made so far stay).
  int BuildCompleteDerivedClassesFrom(NxMetaClass* cls);
  // Non-zero when the class is the base class or derived from it. A class
  // the dictionary does not describe, or a list never built, answers 0
  // without storing it. `mode` goes to NxMetaClass::IsDerivedFrom.
  unsigned short IsDerivedFrom(const NxClassId& cid, unsigned short mode);
  // Whether a build has bound the list to a class.
  bool IsBuilt() const { return baseClass != nullptr; }

  // The hash table's entries come from the list's own block allocator.
  NxHashEntry* CreateHashEntryX(const char* key, void* value, unsigned int hash) override;
  void DestroyHashEntry(NxHashEntry* entry) override;

 private:
  // Binds the list to cls at its first build.
  void BindTo(NxMetaClass* cls);
  // The stored answer of the class number; false when absent.
  bool Find(u16 number, u16& answer) const;
  // Enters the answer: replacing or keeping an existing entry. 0,
  // ERR_NX_RANGE when kept, or ERR_NX_MEMORY.
  int Enter(u16 number, u16 answer, bool replace);
  int BuildComplete(NxMetaClass* cls);

  NxEntryCache entryCache;
  NxClassDict* dictionary = nullptr;  // not owned
  NxMetaClass* baseClass = nullptr;   // not owned
  u32 generation = 0;                 // raised by Clear: answers asked before it are not stored
  NxCritSect* section;                // owned; guards the table and the fields above
};

#endif  // NX_INC_NXDERIVEDLIST_H_
