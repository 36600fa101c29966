// The administration's reports: the router of the block files' callbacks,
// traces to the base's event receiver, and the naming of class files and
// index specifications.
#include <string>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxexcmgr.h"
#include "inc/nxnote.h"
#include "nxcore/inc/nxlocaladmin.h"

namespace {

// The receiver the base has now: one it replaced (and deleted) after the
// administration was made is never called. Without a base, the one given.
NxExcept* CurrentReceiver(NxLocalAdmin* admin, NxExcept* given) {
  NxBase* base = admin != nullptr ? admin->GetBase() : nullptr;
  return base != nullptr ? base->GetExcept() : given;
}

}  // namespace

void NxIORouter::ActionStarting() {
  NxExcept* receiver = CurrentReceiver(admin_, receiver_);
  if (receiver != nullptr) (void)receiver->ActionStarting();
}

void NxIORouter::ActionTerminated() {
  NxExcept* receiver = CurrentReceiver(admin_, receiver_);
  if (receiver != nullptr) (void)receiver->ActionTerminated();
}

int NxIORouter::ActionPending(int percent) {
  NxExcept* receiver = CurrentReceiver(admin_, receiver_);
  return receiver != nullptr ? receiver->ActionPending(static_cast<short>(percent)) : 0;
}

int NxIORouter::Error(int code) {
  NxBase* base = admin_ != nullptr ? admin_->GetBase() : nullptr;
  NxExcMgr* manager = base != nullptr ? base->GetThisExcMgr() : nullptr;
  return manager != nullptr ? manager->Error(code) : 0;
}

int NxIORouter::Information(int code, const char* text, const char* detail) {
  NxExcept* receiver = CurrentReceiver(admin_, receiver_);
  if (receiver == nullptr) return 0;
  // One record per call: block files report from any thread.
  NxInformation info;
  info.code = code;
  info.message = NxString(text != nullptr ? text : "");
  info.argument = NxString(detail != nullptr ? detail : "");
  return receiver->Information(info);
}

int NxIORouter::GetTraceMode(u32) { return static_cast<int>(0xFFFFFFFFu); }

void NxIORouter::Trace(const char* text) { (void)Information(0, text, ""); }

void NxIORouter::Dispatch(NxEvent* event) {
  if (admin_ != nullptr && event != nullptr) (void)admin_->Dispatch(event);
}

int NxLocalAdmin::Trace(const NxString& text, int code) {
  NxExcept* receiver = base_ != nullptr ? base_->GetExcept() : nullptr;
  if (receiver == nullptr) return 0;
  NxInformation info;
  info.code = code;
  info.message = text;
  return receiver->Information(info);
}

int NxLocalAdmin::CreateDatabase(const NxString& name, const NxString& dictName,
                                 const NxString& server, NxParameterSet* parameters) {
  // Only a dictionary creates databases; a request for a database is
  // refused rather than trusted.
  if (base_ == nullptr || base_->IsDictionary() == 0) return ERR_NX_ILLEGAL_USAGE;
  NxClassDict* dict = base_->cast2NxClassDict();
  if (dict == nullptr) return ERR_NX_ILLEGAL_USAGE;
  return dict->baseCreateDatabase(name, dictName, server, parameters);
}

int NxLocalAdmin::GenClassId(const NxString& name, u32& classNumber) {
  classNumber = 0;
  const char* text = name.StrGet();
  if (text == nullptr) return 0;
  if (*text == '_') ++text;
  for (; *text >= '0' && *text <= '9'; ++text) {
    classNumber = classNumber * 10u + static_cast<u32>(*text - '0');
  }
  return 0;
}

int NxLocalAdmin::GenIndexSpecName(u16 number, const char* base, int dictionary, NxString& out) {
  char prefix[8];
  char* end = ClassNumberText(number, dictionary != 0, prefix);
  *end++ = '_';
  const std::string name = std::string(prefix, end) + (base != nullptr ? base : "");
  out = NxString(name.c_str());
  return 0;
}
