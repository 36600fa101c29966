// NxOql: the query facade, from a text to an NxOqlResult.
#include "inc/nxoql.h"

#include "inc/nxbase.h"
#include "inc/nxemboql.h"
#include "inc/nxoqlerr.h"
#include "inc/nxoqlresult.h"
#include "oql/nxanalyser.h"
#include "oql/nxoqltre.h"
#include "oql/nxoqltyp.h"
#include "oql/oqlerror.h"
#include "oql/oqlhandle.h"
#include "oql/oqlparser.h"
#include "oql/oqlrun.h"

// Runs an OQL text through parser and analyser and wraps the resulting handle in an NxOqlResult.
// Both work on one shared tree, type system and error list, so Query clears the errors and
// destructs the types first, and the messages describe the latest Query.
NxOql::NxOql(const NxBase* b)
    : base(const_cast<NxBase*>(b)),
      dictionary(b != nullptr ? b->GetDictionary() : nullptr),
      typeSystem(new NxOqlTypeSys()),
      tree(nullptr),
      parser(nullptr),
      analyser(nullptr),
      errors(new NxOqlErrorMgr()) {
  // Built in this order because the tree takes the type system and the error list, and the other
  // two take the tree.
  tree = new NxOqlTree(base, typeSystem, errors);
  parser = new NxOqlParser(tree, typeSystem, errors);
  analyser = new NxOqlAnalyser(base, tree, typeSystem, errors, 1);
}

// The analyser's creator goes before the tree whose symbols its lists name.
NxOql::~NxOql() {
  delete analyser;
  parser->Reset();
  delete parser;
  delete tree;
  errors->Clear();
  delete errors;
  delete typeSystem;
}

int NxOql::Query(const NxString& text, NxOqlResult*& result) {
  result = nullptr;
  errors->Clear();
  // A failure here skips parsing and analysis, though the types are still reset and the
  // configuration read.
  int rc = NxOqlCheckOpen(base, dictionary, errors);
  typeSystem->DestructTypes();
  ReadOqlConfiguration();
  NxOqlRunConsole console(tree);
  if (rc == 0) rc = NxOqlParseText(parser, tree, typeSystem, errors, text, nullptr);
  if (rc == 0) {
    analyser->Reset();
    analyser->AssignOqlTree(tree);
    analyser->SetResultType(NxOQL_ONDEMAND_SET);
    NxOqlHandle* handle = nullptr;
    rc = analyser->Run(handle, static_cast<NxMetaType*>(nullptr));
    if (handle != nullptr && rc >= 0) {
      handle->UnsetAssociation();
      result = new NxOqlResult(handle);
    } else {
      delete handle;
      // A non-negative code without a handle becomes a syntax error, so success always comes with
      // a result.
      if (rc >= 0) {
        errors->AddError(ERR_OQL_SYNTAX_ERROR, NxString("Illegal query."));
        rc = ERR_OQL_SYNTAX_ERROR;
      }
    }
  }
  return rc;
}

NxString& NxOql::GetOqlErrMsg(NxString& out) const { return errors->GetOqlErrMsg(out); }

NxString& NxOql::GetOqlErrMsg(NxString& out, const NxString& where) const {
  return errors->GetOqlErrMsg(out, where);
}
