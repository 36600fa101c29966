// Critical section 19 of the root's thread manager, which serialises OQL
// parses and the shared OQL type tables. Before the kernel has a thread
// manager nothing is entered.
#ifndef NX_OQL_OQLSECTION_H_
#define NX_OQL_OQLSECTION_H_

class NxOqlSection {
 public:
  // `name` names the caller for diagnostics; it must outlive the guard.
  explicit NxOqlSection(const char* name);
  ~NxOqlSection();
  NxOqlSection(const NxOqlSection&) = delete;
  NxOqlSection& operator=(const NxOqlSection&) = delete;

 private:
  const char* name_;
  bool entered_;
};

#endif  // NX_OQL_OQLSECTION_H_
