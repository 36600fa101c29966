// Factory associations: each application schema registers its factory
// table under the schema's association name, with two time stamps, usually
// through a static NxAssoc. The dictionary finds its factory table by that
// name; the server lists the names of all associations. The kernel makes
// its own association (no name, no table) when its library is loaded, so
// the list is never empty while the kernel is loaded.
//
// Thread-safe: the process list is changed and walked under its own lock,
// since a module's static associations may be constructed while other
// threads run. The name and the table are not owned and must outlive the
// association.
#ifndef NX_INC_NXASSOC_H_
#define NX_INC_NXASSOC_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"

class NxFactoryTab;
class NxString;

class NX_EXPORT NxAssoc {
 public:
  // Keeps the name and the table, reads the two time stamps from their
  // texts when given (Init) and enters the association into the process
  // list (AddAssoc).
  NxAssoc(const NxString* name, NxFactoryTab* table, const char* time1, const char* time2);
  NxAssoc(const NxAssoc&) = delete;
  NxAssoc& operator=(const NxAssoc&) = delete;
  // Leaves the process list (RemoveAssoc).
  ~NxAssoc();

  // Reads a time stamp text "yyyy-mm-dd hh:mm:ss" (any one character
  // between the fields) into `stamp`. A null text, one shorter than 19
  // characters or one with a non-digit where a digit belongs leaves the
  // stamp 0 and answers 0; 1 when read.
  static int Init(const char* text, NxDateTime& stamp);
  // Appends the association to the list unless it is listed already.
  void AddAssoc();
  // Unlinks the association wherever it is; nothing when it is not listed.
  void RemoveAssoc();

  // The first association of the process, or null.
  static NxAssoc* GetFirstAssoc();
  // The next association; read it while the association is listed.
  NxAssoc* GetNext() const;

  const NxString* GetName() const { return name_; }
  NxFactoryTab* GetFactoryTab() const { return table_; }
  const NxDateTime& GetTime1() const { return time1_; }
  const NxDateTime& GetTime2() const { return time2_; }

 private:
  NxAssoc* next_ = nullptr;  // guarded by the list lock
  const NxString* name_;
  NxFactoryTab* table_;
  NxDateTime time1_{0, 0, 0, 0, 0, 0};
  NxDateTime time2_{0, 0, 0, 0, 0, 0};
};

// The kernel's own association.
NX_EXPORT extern NxAssoc NxRootAssocInstance;

#endif  // NX_INC_NXASSOC_H_
