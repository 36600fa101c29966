// The configuration's operations in the system's string form, over the
// text forms.
#include <string>
#include <vector>

#include "inc/nxconfig.h"
#include "inc/nxstring.h"

namespace {

std::string Text(const NxString& s) { return std::string(s.StrGet()); }

// A string path as a text path; null stays null.
class TextPath {
 public:
  explicit TextPath(const NxString* path) {
    if (path == nullptr) return;
    // The array must end with an empty name, since nothing else stops the loop: {"A", "B", ""}
    // copies "A" and "B".
    for (const NxString* name = path; !name->IsEmpty(); ++name) names_.push_back(Text(*name));
    // The end mark is added back for the text form. It also keeps names_ filled for an empty path,
    // so get() gives null only for a null path.
    names_.emplace_back();
  }
  // The pointer leads into names_, so the TextPath must outlive the call that uses it; the callers
  // hold it in a local variable.
  const std::string* get() const { return names_.empty() ? nullptr : names_.data(); }

 private:
  std::vector<std::string> names_;
};

// Runs a string read with the caller's value as the default and copies
// the result back only when the key was read.
template <class Read>
int ReadString(NxString& value, Read read) {
  std::string text = Text(value);
  const int rc = read(text);
  if (rc == 0) value = text.c_str();
  return rc;
}

}  // namespace

int NxConfig::Get(const NxString& key, NxString& value, const NxString* path) {
  TextPath p(path);
  // With std::string arguments the inner Get resolves to the text overload, not back to this one.
  return ReadString(value, [&](std::string& v) { return Get(Text(key), v, p.get()); });
}

int NxConfig::Get(const NxString& key, unsigned short& value, const NxString* path) {
  TextPath p(path);
  return Get(Text(key), value, p.get());
}

int NxConfig::Get(const NxString& key, int& value, const NxString* path) {
  TextPath p(path);
  return Get(Text(key), value, p.get());
}

int NxConfig::Get(const char* key, NxString& value, const char** path) {
  return ReadString(value, [&](std::string& v) { return Get(key, v, path); });
}

int NxConfig::Set(const NxString& key, const NxString& value, const NxString* path) {
  TextPath p(path);
  return Set(Text(key), Text(value), p.get());
}

int NxConfig::GetDatabasesOrGlobalKey(const NxString& database, const NxString& key,
                                      NxString& value) {
  return ReadString(value, [&](std::string& v) {
    return GetDatabasesOrGlobalKey(Text(database), Text(key), v);
  });
}

int NxConfig::GetSchemataOrGlobalKey(const NxString& schema, const NxString& key,
                                     NxString& value) {
  return ReadString(value, [&](std::string& v) {
    return GetSchemataOrGlobalKey(Text(schema), Text(key), v);
  });
}

int NxConfig::GetDatabaseDirectory(NxString& dir) {
  std::string text = Text(dir);
  const int rc = GetDatabaseDirectory(text);
  // Unlike in ReadString, the result code does not decide the copy: a directory that the text form
  // changed reaches the caller even when rc is not 0, and an unchanged one is not assigned again.
  if (text != dir.StrGet()) dir = text.c_str();
  return rc;
}

int GetParameterSet(NxConfig* config, const NxString* path, NxParameterSet*& set) {
  TextPath p(path);
  return GetParameterSet(config, p.get(), set);
}
