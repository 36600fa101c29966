// NxError, NxLoginError and the registry of application code ranges.
#include "inc/tools/nxerrortext.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/message_table.h"
#include "inc/nxerror.h"

namespace {

// The query language keeps its own texts for these codes.
constexpr int kOqlFirstError = -3099;
constexpr int kOqlLastError = -3001;
constexpr int kOqlFirstWarning = 3001;
constexpr int kOqlLastWarning = 3003;
// Small positive results that no text names are counts.
constexpr int kLargestCount = 999;

constexpr const char kOqlText[] =
    "To get the OQL-Errors, use GetOqlErrMsg(...) at one of the OQL-Interface-Classes";
constexpr const char kOkText[] = "ok";
constexpr const char kCountText[] = "count";
constexpr const char kUnknownText[] = "unknown error";

// Login results with a fixed text.
constexpr int kLoginToDatabase = 0;
constexpr int kLoginToDictionary = 1;

// Each thread has its own result buffer for callers that pass none, so
// concurrent callers never see each other's texts.
thread_local char t_error_buffer[NX_ERROR_TEXT_BUFFER];
thread_local char t_login_buffer[NX_ERROR_TEXT_BUFFER];

// The caller's buffer has no known size: the caller guarantees room for
// the whole result. The thread's own buffer cuts it to fit.
struct ResultBuffer {
  char* data;
  std::size_t size;
};

ResultBuffer ChooseBuffer(char* buffer, char* own) {
  if (buffer != nullptr) return {buffer, SIZE_MAX};
  return {own, NX_ERROR_TEXT_BUFFER};
}

const char* ChooseText(int code) {
  if ((code >= kOqlFirstError && code <= kOqlLastError) ||
      (code >= kOqlFirstWarning && code <= kOqlLastWarning)) {
    return kOqlText;
  }
  if (const char* text = NxModuleErrorCallbackList::GetInstance().GetError(code)) return text;
  if (const char* text = NxFindMessageText(code)) return text;
  return code >= 1 && code <= kLargestCount ? kCountText : kUnknownText;
}

// Writes "<prefix> : <code> -> <text>", or the text alone without a prefix.
const char* Compose(ResultBuffer out, const char* prefix, int code, const char* text) {
  if (prefix != nullptr) {
    std::snprintf(out.data, out.size, "%s : %d -> %s", prefix, code, text);
  } else {
    std::snprintf(out.data, out.size, "%s", text);
  }
  return out.data;
}

}  // namespace

const char* NxFindMessageText(int code) {
  const NxMessageEntry* end = kNxMessageTable + kNxMessageTableSize;
  const NxMessageEntry* found = std::lower_bound(
      kNxMessageTable, end, code, [](const NxMessageEntry& e, int c) { return e.code < c; });
  return found != end && found->code == code ? found->text : nullptr;
}

const char* NxError(char* buffer, const char* prefix, int code, int textOnly) {
  const char* text = code == 0 ? kOkText : ChooseText(code);
  if (textOnly) return text;
  ResultBuffer out = ChooseBuffer(buffer, t_error_buffer);
  if (code == 0) {
    if (prefix != nullptr) {
      std::snprintf(out.data, out.size, "%s : ok", prefix);
    } else {
      std::snprintf(out.data, out.size, "0");
    }
    return out.data;
  }
  return Compose(out, prefix, code, text);
}

const char* NxLoginError(char* buffer, const char* prefix, int code, int textOnly) {
  const char* text = nullptr;
  switch (code) {
    case kLoginToDatabase: text = "Login to Database"; break;
    case kLoginToDictionary: text = "Login to Dictionary"; break;
    case ERR_NX_WRONG_PASSWORD: text = "Password is invalid"; break;
    case ERR_NX_USERNAME_NOT_FOUND: text = "Login name is invalid"; break;
    case ERR_NX_USERNAME_NOT_UNIQUE: text = "Login name is not unique, please contact Admin"; break;
    case ERR_NX_ALREADY_DELETED:  // found as inconsistent login data
      text = "Login data inconsistent, please contact Admin"; break;
    default: break;
  }
  ResultBuffer out = ChooseBuffer(buffer, t_login_buffer);
  if (text == nullptr) {
    char failed[64];
    std::snprintf(failed, sizeof failed, "Login failed, Error was: %d", code);
    if (textOnly) {
      std::snprintf(out.data, out.size, "%s", failed);
      return out.data;
    }
    return Compose(out, prefix, code, failed);
  }
  if (textOnly) return text;
  return Compose(out, prefix, code, text);
}

NxModuleErrorCallbackList& NxModuleErrorCallbackList::GetInstance() {
  static NxModuleErrorCallbackList registry;
  return registry;
}

int NxModuleErrorCallbackList::SetModuleErrorCallback(NxModuleErrorCallback callback, int upper,
                                                      int lower) {
  if (callback == nullptr) {
    if (upper != upper_ || lower != lower_) return ERR_NX_ILLEGAL_PARAMETER;
    callback_ = nullptr;
    upper_ = 0;
    lower_ = 0;
    return 0;
  }
  if (upper < lower || callback_ != nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  callback_ = callback;
  upper_ = upper;
  lower_ = lower;
  return 0;
}

char* NxModuleErrorCallbackList::GetError(int code) const {
  if (callback_ == nullptr || !(lower_ < code && code < upper_)) return nullptr;
  return callback_(code);
}
