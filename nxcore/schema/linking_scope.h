// Marks a link or prepare run of a dictionary on the running thread. While
// a scope lives, the dictionary's running mode has NxRM_DICT_LINKING (set by
// the first holder, reset when the last one on any thread ends), and handles reached by this
// thread hand out what they hold without starting a link or prepare of
// their own. Other threads are not affected: they wait on the dictionary's
// locks for the run to end.
#ifndef NX_NXCORE_SCHEMA_LINKING_SCOPE_H_
#define NX_NXCORE_SCHEMA_LINKING_SCOPE_H_

class NxBase;
class NxClassDict;

// The dictionary's linking bit as held by any number of scopes on any
// threads: the first holder sets NxRM_DICT_LINKING (unless something else
// had set it), the last one to leave resets it. Thread-safe.
void NxHoldDictLinking(NxBase* dict);
void NxReleaseDictLinking(NxBase* dict);

class NxDictLinkingScope {
 public:
  explicit NxDictLinkingScope(NxClassDict* dict);
  ~NxDictLinkingScope();
  NxDictLinkingScope(const NxDictLinkingScope&) = delete;
  NxDictLinkingScope& operator=(const NxDictLinkingScope&) = delete;

  // True while this thread runs a link or prepare of the dictionary.
  static bool RunsIn(const NxClassDict* dict);

 private:
  NxClassDict* dict_;
  NxDictLinkingScope* outer_;
};

#endif  // NX_NXCORE_SCHEMA_LINKING_SCOPE_H_
