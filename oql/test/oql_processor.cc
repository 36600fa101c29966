/*
 * Turns an OQL text into either a kernel query chain or a result handle, on one set of types,
 * errors and tree that the steps share. Both routes start with Parse, which drops the types and
 * errors of the text before, and they end there if it reports an error. A new analyser then takes
 * over the tree, and its own return code becomes the answer. What a failed analysis hands out is
 * destroyed here instead of reaching the caller.
 */
#include "oql/test/oql_processor.h"

#include "inc/nxbase.h"
#include "inc/nxgenqry.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxoqlerr.h"
#include "inc/nxquery.h"
#include "oql/nxanalyser.h"
#include "oql/oqlhandle.h"
#include "oql/oqlqclist.h"

namespace oqltest {

OqlProcessor::OqlProcessor(NxBase* b)
    : base(b), tree(b, &types, &errors), echo_(std::fopen("/dev/null", "w")) {
  parser.echo = echo_;
}

OqlProcessor::~OqlProcessor() {
  if (echo_ != nullptr) std::fclose(echo_);
}

int OqlProcessor::FirstError(int rc) const {
  // A negative rc wins over the list. Otherwise the first entry decides, so even an rc of 0 turns
  // into an error when the parse recorded one on its way.
  if (rc < 0 || errors.first == nullptr) return rc;
  return static_cast<const NxOqlError*>(errors.first)->code;
}

int OqlProcessor::Parse(const std::string& text, const char* receiver) {
  types.DestructTypes();
  errors.Clear();
  const int rc = parser.Parse(text.c_str(), receiver);
  // A syntax error (1) or a stack overflow (2) leaves its entry.
  return FirstError(rc > 0 ? 0 : rc);
}

int OqlProcessor::Generate(const std::string& text, NxQuery*& query, const char* receiver) {
  query = nullptr;
  int rc = Parse(text, receiver);
  if (rc != 0) return rc;
  // The receiver class goes in by its id, as an extent's request gives it.
  NxClassId receiverId;
  // Without a receiver the id stays as its constructor left it and goes to the analyser like that.
  if (receiver != nullptr && ClassIdOf(base, receiver, receiverId) < 0) return ERR_OQL_NO_DESC;
  NxOqlAnalyser analyser(base, nullptr, &types, &errors, 0);
  analyser.Reset();
  analyser.AssignOqlTree(&tree);
  analyser.SetResultType(NxOQL_NO_RESULT);
  NxOqlHandle* handle = nullptr;
  // The analysis answers for itself: a step whose failure it does not look
  // at may have left an entry.
  rc = analyser.Run(handle, static_cast<NxBasicContainer*>(nullptr), receiverId, nullptr);
  delete handle;
  // A query handed over is no longer one of the creator's.
  NxQuery* handed = analyser.runQuery;
  for (VListObj* at = analyser.creator.queries.first; at != nullptr && handed != nullptr;
       at = at->next) {
    // Found on the creator's list, the query still belongs there. Clearing handed keeps it from
    // being freed here or given to the caller, so query can be null although the result is 0.
    if (static_cast<NxQueryListObj*>(at)->query == handed) handed = nullptr;
  }
  if (rc == 0) {
    query = handed;
  } else {
    FreeQueryChain(handed);
  }
  analyser.Reset();
  return rc;
}

int OqlProcessor::Run(const std::string& text, NxOqlHandle*& handle, NxOqlResultType kind) {
  handle = nullptr;
  int rc = Parse(text);
  if (rc != 0) return rc;
  NxOqlAnalyser analyser(base, nullptr, &types, &errors, 1);
  analyser.Reset();
  analyser.AssignOqlTree(&tree);
  analyser.SetResultType(kind);
  rc = analyser.Run(handle, static_cast<NxMetaType*>(nullptr));
  analyser.Reset();
  // Only a negative result drops the handle; a positive one is returned together with it.
  if (rc < 0) {
    delete handle;
    handle = nullptr;
  }
  return rc;
}

std::string OqlProcessor::Message() const {
  NxString out;
  errors.GetOqlErrMsg(out);
  return out.StrGet();
}

int ClassIdOf(NxBase* base, const char* name, NxClassId& id) {
  NxMetaType* desc = nullptr;
  NxClassDict* dict = base != nullptr ? base->GetDictionary() : nullptr;
  if (dict == nullptr || dict->Get(&desc, NxString(name)) < 0 || desc == nullptr ||
      desc->GetHandle() == nullptr) {
    return -1;
  }
  id = desc->GetHandle()->GetDescId();
  return 0;
}

void FreeQueryChain(NxQuery* query) {
  if (query == nullptr) return;
  // The sub-queries are reached through this query, so they have to go first.
  query->FreeSubQueries();
  delete query;
}

}  // namespace oqltest
