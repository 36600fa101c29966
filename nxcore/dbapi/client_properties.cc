// A client handle's database-properties request to its server.
#include "inc/nxdbproperties.h"

#include <memory>
#include <new>

#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"

// Packs the caller's texts into a temporary set of strings and sends it with the property code
// through the connection, whose result it returns. A null connection is reported ahead of a null
// type manager, and a count of 0 still sends an empty set.
int NxAskServerProperty(NxBaseConnection* connection, NxTypeMgr* types, u32 code,
                        const NxString* texts, u32 count) {
  if (connection == nullptr) return ERR_NXC_DISCONNECT;
  if (types == nullptr) return ERR_NX_ILLEGAL_USE;
  const u32 size = types->MemLenGet(NxSTRING_T, 1);
  std::unique_ptr<NxSet> in(new (std::nothrow) NxCSet(static_cast<u16>(size), NxDIRECT, nullptr,
                                                      static_cast<int>(count)));
  if (in == nullptr) return ERR_NX_MEMORY;
  if (in->SetupForType(NxSTRING_T) != 0) return ERR_NX_ILLEGAL_USE;
  for (u32 i = 0; i < count; ++i) {
    NxString text = texts[i];
    if (in->baseAppend(&text) != 0) return ERR_NX_MEMORY;
  }
  NxSet* out = nullptr;
  const int rc = connection->DatabaseProperties(code, NxSTRING_T, in.get(), out);
  // A set handed back by the call is dropped unread, so the caller learns only the return code.
  delete out;
  return rc;
}
