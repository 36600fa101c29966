// The steps of a run that the embedded query and the facade share: the
// check that the database is open, the debug console of one run and the
// parse with its debug prints.
#ifndef NX_OQL_OQLRUN_H_
#define NX_OQL_OQLRUN_H_

#include "inc/nxexport.h"
#include "oql/oqlconsole.h"

class NxBase;
class NxClassDict;
class NxOqlErrorMgr;
class NxOqlParser;
class NxOqlTree;
class NxOqlTypeSys;
class NxString;

// 0 when base and dictionary are open; else ERR_OQL_NO_BASE_OPENED,
// recorded with its text.
NX_EXPORT int NxOqlCheckOpen(const NxBase* base, const NxClassDict* dictionary,
                             NxOqlErrorMgr* errors);

// While the debug level is not 0, the tree writes its traces on a console
// over the default output (standard error) for the lifetime of this object.
class NX_EXPORT NxOqlRunConsole {
 public:
  explicit NxOqlRunConsole(NxOqlTree* tree);
  ~NxOqlRunConsole();
  NxOqlRunConsole(const NxOqlRunConsole&) = delete;
  NxOqlRunConsole& operator=(const NxOqlRunConsole&) = delete;

 private:
  NxOqlTree* tree_;
  _NxOqlConsole output_;
  NxOqlConsole console_{&output_};
};

// Parses text (receiverClass names the class of `this`; empty for none),
// then prints the tree (debug bit 1) and the type system (bit 4): 0, or
// the code of the first error recorded (ERR_OQL_SYNTAX_ERROR for a failed
// parse that recorded none).
NX_EXPORT int NxOqlParseText(NxOqlParser* parser, NxOqlTree* tree, NxOqlTypeSys* types,
                             NxOqlErrorMgr* errors, const NxString& text,
                             const char* receiverClass);

#endif  // NX_OQL_OQLRUN_H_
