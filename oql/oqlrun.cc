// The steps of a run shared by the embedded query and the facade.
#include "oql/oqlrun.h"

#include "inc/nxbase.h"
#include "inc/nxemboql.h"
#include "inc/nxoqlerr.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlerror.h"
#include "oql/oqlparser.h"

// Brackets a query run: the open check comes first and records its own error, the console object
// attaches traces to the tree for its lifetime, and the parse reduces its outcome to one code and
// prints through that console if attached.
int NxOqlCheckOpen(const NxBase* base, const NxClassDict* dictionary, NxOqlErrorMgr* errors) {
  if (base != nullptr && base->GetState() == NxOPENED && dictionary != nullptr &&
      dictionary->GetState() == NxOPENED) {
    return 0;
  }
  errors->AddError(ERR_OQL_NO_BASE_OPENED, NxString("no Karvelo database opened"));
  return ERR_OQL_NO_BASE_OPENED;
}

NxOqlRunConsole::NxOqlRunConsole(NxOqlTree* tree) : tree_(tree) {
  const int level = NxOqlDebugLevel();
  if (tree_ == nullptr || level == 0) {
    // A null tree_ marks that nothing was attached, so the destructor leaves the tree alone.
    tree_ = nullptr;
    return;
  }
  tree_->console = &console_;
  tree_->debugFlags = static_cast<u32>(level);
}

NxOqlRunConsole::~NxOqlRunConsole() {
  if (tree_ == nullptr) return;
  console_.flush();
  // The console is a member of this object, so the tree must drop its pointer before the object
  // goes.
  tree_->console = nullptr;
  tree_->debugFlags = 0;
}

int NxOqlParseText(NxOqlParser* parser, NxOqlTree* tree, NxOqlTypeSys* types,
                   NxOqlErrorMgr* errors, const NxString& text, const char* receiverClass) {
  int rc = parser->Parse(text, receiverClass);
  // A recorded error decides the result even when the parser returned 0.
  if (errors->count > 0) {
    rc = errors->Get(0)->code;
  } else if (rc > 0) {
    rc = ERR_OQL_SYNTAX_ERROR;
  }
  if (tree->console != nullptr) {
    if ((tree->debugFlags & 1) != 0) {
      *tree->console << *tree;
      endl(*tree->console);
    }
    if ((tree->debugFlags & 4) != 0) {
      types->PrintOn(*tree->console);
      endl(*tree->console);
    }
  }
  return rc;
}
