// A fake JNI environment for the ping libraries' tests: objects with named
// fields, strings and arrays, and a function table whose unused entries end
// the test. It counts what a native method takes and releases.
#pragma once

#include <jni.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace icmp_test {

struct FakeObject {
  enum class Kind { kClass, kObject, kString, kByteArray, kIntArray, kObjectArray };
  Kind kind = Kind::kObject;
  FakeObject* cls = nullptr;              // of an object
  std::set<std::string> declared;         // of a class: "name signature"
  std::map<std::string, jint> ints;       // fields of type I
  std::map<std::string, jshort> shorts;   // fields of type S
  std::map<std::string, FakeObject*> objects;  // fields of object types
  std::string text;                       // a string
  std::vector<jbyte> bytes;               // a byte array
  std::vector<jint> intValues;            // an int array
  std::vector<FakeObject*> elements;      // an object array
};

class FakeJni {
 public:
  FakeJni();
  ~FakeJni();
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env() { return &holder_.env; }

  // A class declaring the fields given as {name, signature}.
  FakeObject* Class(std::vector<std::pair<std::string, std::string>> fields);
  FakeObject* Object(FakeObject* cls);
  jobject Ref(FakeObject* o) { return reinterpret_cast<jobject>(o); }
  static FakeObject* Of(jobject o) { return reinterpret_cast<FakeObject*>(o); }

  jstring String(const std::string& text);
  jbyteArray Bytes(size_t length);
  jintArray Ints(std::vector<jint> values);
  jobjectArray Strings(const std::vector<const char*>& texts);  // null entries stay null

  // What the native side holds and has not released.
  int OutstandingStrings() const { return strings_; }
  int OutstandingArrays() const { return arrays_; }
  int PendingExceptions() const { return pending_ ? 1 : 0; }

 private:
  struct Holder {
    JNIEnv env;
    FakeJni* owner;
  };
  static FakeJni& Owner(JNIEnv* env) { return *reinterpret_cast<Holder*>(env)->owner; }
  FakeObject* Make(FakeObject::Kind kind);

  // The entries the libraries use.
  static jclass GetObjectClass(JNIEnv* env, jobject o);
  static jfieldID GetFieldID(JNIEnv* env, jclass cls, const char* name, const char* signature);
  static jboolean ExceptionCheck(JNIEnv* env);
  static void ExceptionClear(JNIEnv* env);
  static jint GetIntField(JNIEnv* env, jobject o, jfieldID field);
  static void SetIntField(JNIEnv* env, jobject o, jfieldID field, jint value);
  static void SetShortField(JNIEnv* env, jobject o, jfieldID field, jshort value);
  static jobject GetObjectField(JNIEnv* env, jobject o, jfieldID field);
  static void SetObjectField(JNIEnv* env, jobject o, jfieldID field, jobject value);
  static jstring NewStringUTF(JNIEnv* env, const char* text);
  static void DeleteLocalRef(JNIEnv* env, jobject o);
  static jsize GetArrayLength(JNIEnv* env, jarray array);
  static const char* GetStringUTFChars(JNIEnv* env, jstring s, jboolean* copy);
  static void ReleaseStringUTFChars(JNIEnv* env, jstring s, const char* chars);
  static jbyte* GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* copy);
  static void ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elements, jint mode);
  static void SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* from);
  static jint* GetIntArrayElements(JNIEnv* env, jintArray array, jboolean* copy);
  static void ReleaseIntArrayElements(JNIEnv* env, jintArray array, jint* elements, jint mode);
  static jobject GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index);

  JNINativeInterface_ table_;
  Holder holder_;
  std::vector<std::unique_ptr<FakeObject>> objects_;
  std::map<std::string, std::unique_ptr<std::string>> fieldIds_;  // "name signature"
  bool pending_ = false;
  int strings_ = 0;
  int arrays_ = 0;
};

}  // namespace icmp_test
