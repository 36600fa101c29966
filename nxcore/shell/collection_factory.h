// What the collection shell operations' field tables, copies and
// factories share: a field's offset in its operation, the shallow copy,
// the behaviour an op code carries, and the factory whose operations own
// the objects their fields point at.
#ifndef NX_NXCORE_SHELL_COLLECTION_FACTORY_H_
#define NX_NXCORE_SHELL_COLLECTION_FACTORY_H_

#include <new>

#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxshellop.h"

namespace nx_shell {

template <class Op, class Owner, class T>
i32 FieldOffset(Op& op, T Owner::*member) {
  const char* start = reinterpret_cast<const char*>(static_cast<NxShellOperation*>(&op));
  return static_cast<i32>(reinterpret_cast<const char*>(&(op.*member)) - start);
}

template <class Op>
NxShellOperation* ShallowCopy(Op& op, u16 deep) {
  if (deep != 0) return nullptr;
  return new (std::nothrow) Op(op);
}

inline NxErrorBehavior BehaviourOf(u32 opCode) {
  return (opCode & NxSHELLOP_ALL_OR_NOTHING) != 0 ? NxALL_OR_NOTHING : NxGO_ON;
}

// The objects a collection operation's factory makes for it, in order of
// construction; destroyed in reverse order.
struct CollectionArgs {
  explicit CollectionArgs(NxDatabaseShell* shell)
      : collection(shell != nullptr ? shell->base : nullptr, nullptr) {}
  _NxIndexedExecutableCollection collection;
  NxString pattern;
  NxLockSpec lock;
  NxWatchSpec watch;
  NxParameterSet params;
};

struct ArgsHolder {
  explicit ArgsHolder(NxDatabaseShell* shell) : args(shell) {}
  CollectionArgs args;
};

// An operation that owns the objects its fields point at: they are made
// before it and destroyed after it. The shell may replace the operation's
// specification pointers (EvalLockWatch), so the owned objects are never
// found through them.
template <class Op>
class FactoryMade : private ArgsHolder, public Op {
 public:
  template <class Build>
  FactoryMade(NxDatabaseShell* shell, Build build) : ArgsHolder(shell), Op(build(args)) {}
};

template <class Op, class Build>
int CollectionFactory(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell,
                      NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp, Build build) {
  if (pp == nullptr) {
    FactoryMade<Op> op(dbShell, build);
    return op.ExecuteOnServer(serverShell, dbShell, in, out);
  }
  if (*pp == nullptr) {
    *pp = new (std::nothrow) FactoryMade<Op>(dbShell, build);
    return *pp != nullptr ? 0 : ERR_NX_MEMORY;
  }
  delete *pp;
  *pp = nullptr;
  return 0;
}

}  // namespace nx_shell

#endif  // NX_NXCORE_SHELL_COLLECTION_FACTORY_H_
