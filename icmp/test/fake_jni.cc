/*
 * Backs a fake JNI function table with plain C++ objects, so native methods can run in a test
 * without a Java VM. A test builds classes, objects, strings and arrays with the factory methods
 * and hands env() to the native code, whose calls then reach the static entries through the table.
 * Each reference is a FakeObject pointer in disguise, and a field ID points to an interned "name
 * signature" text. The pending exception and the counts of held copies live in the FakeJni
 * instance, which Owner finds from the env pointer.
 */
#include "icmp/test/fake_jni.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace icmp_test {

namespace {

// Every entry a library is not expected to call.
[[noreturn]] void Unexpected() {
  // All unused slots share this function, so the message cannot name the entry; the stack at the
  // abort shows the caller.
  std::fprintf(stderr, "fake JNI: a native method called an entry the test does not provide\n");
  std::abort();
}

// Class must build its declared entries in this same form, or GetFieldID will not find them.
std::string Key(const char* name, const char* signature) { return std::string(name) + " " + signature; }

// Splits at the first space: "rtt I" gives "rtt". The ID must come from GetFieldID, because it is
// dereferenced as a string.
std::string NameOf(jfieldID field) {
  const std::string& key = *reinterpret_cast<const std::string*>(field);
  return key.substr(0, key.find(' '));
}

std::string SignatureOf(jfieldID field) {
  const std::string& key = *reinterpret_cast<const std::string*>(field);
  return key.substr(key.find(' ') + 1);
}

}  // namespace

// Treats the table as an array of pointers and fills all of it first; the real entries must be
// assigned after the loop or it would overwrite them.
FakeJni::FakeJni() {
  void** slots = reinterpret_cast<void**>(&table_);
  for (size_t i = 0; i < sizeof table_ / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&Unexpected);
  table_.GetObjectClass = GetObjectClass;
  table_.GetFieldID = GetFieldID;
  table_.ExceptionCheck = ExceptionCheck;
  table_.ExceptionClear = ExceptionClear;
  table_.GetIntField = GetIntField;
  table_.SetIntField = SetIntField;
  table_.SetShortField = SetShortField;
  table_.GetObjectField = GetObjectField;
  table_.SetObjectField = SetObjectField;
  table_.NewStringUTF = NewStringUTF;
  table_.DeleteLocalRef = DeleteLocalRef;
  table_.GetArrayLength = GetArrayLength;
  table_.GetStringUTFChars = GetStringUTFChars;
  table_.ReleaseStringUTFChars = ReleaseStringUTFChars;
  table_.GetByteArrayElements = GetByteArrayElements;
  table_.ReleaseByteArrayElements = ReleaseByteArrayElements;
  table_.SetByteArrayRegion = SetByteArrayRegion;
  table_.GetIntArrayElements = GetIntArrayElements;
  table_.ReleaseIntArrayElements = ReleaseIntArrayElements;
  table_.GetObjectArrayElement = GetObjectArrayElement;
  holder_.env.functions = &table_;
  holder_.owner = this;
}

FakeJni::~FakeJni() = default;

// Objects are held by unique_ptr, so their addresses stay valid as references while the vector
// grows. They are freed only with the FakeJni.
FakeObject* FakeJni::Make(FakeObject::Kind kind) {
  objects_.push_back(std::make_unique<FakeObject>());
  objects_.back()->kind = kind;
  return objects_.back().get();
}

FakeObject* FakeJni::Class(std::vector<std::pair<std::string, std::string>> fields) {
  FakeObject* cls = Make(FakeObject::Kind::kClass);
  for (auto& [name, signature] : fields) cls->declared.insert(name + " " + signature);
  return cls;
}

// Fields need no setup: the maps start empty, and a first read creates a zero or null entry.
FakeObject* FakeJni::Object(FakeObject* cls) {
  FakeObject* o = Make(FakeObject::Kind::kObject);
  o->cls = cls;
  return o;
}

jstring FakeJni::String(const std::string& text) {
  FakeObject* s = Make(FakeObject::Kind::kString);
  s->text = text;
  return reinterpret_cast<jstring>(s);
}

jbyteArray FakeJni::Bytes(size_t length) {
  FakeObject* a = Make(FakeObject::Kind::kByteArray);
  a->bytes.assign(length, 0);
  return reinterpret_cast<jbyteArray>(a);
}

jintArray FakeJni::Ints(std::vector<jint> values) {
  FakeObject* a = Make(FakeObject::Kind::kIntArray);
  a->intValues = std::move(values);
  return reinterpret_cast<jintArray>(a);
}

// A null text must not reach String, whose std::string parameter cannot be built from a null
// pointer.
jobjectArray FakeJni::Strings(const std::vector<const char*>& texts) {
  FakeObject* a = Make(FakeObject::Kind::kObjectArray);
  for (const char* t : texts) a->elements.push_back(t ? Of(String(t)) : nullptr);
  return reinterpret_cast<jobjectArray>(a);
}

jclass FakeJni::GetObjectClass(JNIEnv*, jobject o) { return reinterpret_cast<jclass>(Of(o)->cls); }

// An undeclared field gives null and leaves an exception pending, so native code has to call
// ExceptionClear before its next lookup or the expectation here fails. IDs are interned by key and
// not by class: two classes declaring "rtt I" share one ID, which works because the accessors use
// only its name and signature.
jfieldID FakeJni::GetFieldID(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  FakeJni& self = Owner(env);
  EXPECT_FALSE(self.pending_) << "GetFieldID with an exception pending";
  std::string key = Key(name, signature);
  if (Of(cls)->declared.count(key) == 0) {
    self.pending_ = true;  // NoSuchFieldError
    return nullptr;
  }
  auto& id = self.fieldIds_[key];
  if (!id) id = std::make_unique<std::string>(key);
  return reinterpret_cast<jfieldID>(id.get());
}

jboolean FakeJni::ExceptionCheck(JNIEnv* env) { return Owner(env).pending_ ? JNI_TRUE : JNI_FALSE; }
void FakeJni::ExceptionClear(JNIEnv* env) { Owner(env).pending_ = false; }

// An int field never set reads as 0, as in a new Java object.
jint FakeJni::GetIntField(JNIEnv*, jobject o, jfieldID field) {
  EXPECT_EQ(SignatureOf(field), "I");
  return Of(o)->ints[NameOf(field)];
}

void FakeJni::SetIntField(JNIEnv*, jobject o, jfieldID field, jint value) {
  EXPECT_EQ(SignatureOf(field), "I");
  Of(o)->ints[NameOf(field)] = value;
}

void FakeJni::SetShortField(JNIEnv*, jobject o, jfieldID field, jshort value) {
  EXPECT_EQ(SignatureOf(field), "S");
  Of(o)->shorts[NameOf(field)] = value;
}

// Unlike the int and short accessors, this one does not check the signature; an unset field reads
// as null.
jobject FakeJni::GetObjectField(JNIEnv*, jobject o, jfieldID field) {
  return reinterpret_cast<jobject>(Of(o)->objects[NameOf(field)]);
}

void FakeJni::SetObjectField(JNIEnv*, jobject o, jfieldID field, jobject value) {
  Of(o)->objects[NameOf(field)] = Of(value);
}

jstring FakeJni::NewStringUTF(JNIEnv* env, const char* text) { return Owner(env).String(text); }

// Nothing to free, since references stay valid until the FakeJni is destroyed.
void FakeJni::DeleteLocalRef(JNIEnv*, jobject) {}

jsize FakeJni::GetArrayLength(JNIEnv*, jarray array) {
  FakeObject* a = Of(array);
  switch (a->kind) {
    case FakeObject::Kind::kByteArray: return static_cast<jsize>(a->bytes.size());
    case FakeObject::Kind::kIntArray: return static_cast<jsize>(a->intValues.size());
    case FakeObject::Kind::kObjectArray: return static_cast<jsize>(a->elements.size());
    default: ADD_FAILURE() << "GetArrayLength of a non-array"; return 0;
  }
}

// Hands out a separate heap copy and counts it, so a missing release shows in OutstandingStrings.
const char* FakeJni::GetStringUTFChars(JNIEnv* env, jstring s, jboolean* copy) {
  if (copy) *copy = JNI_TRUE;
  ++Owner(env).strings_;
  return strdup(Of(s)->text.c_str());
}

void FakeJni::ReleaseStringUTFChars(JNIEnv* env, jstring, const char* chars) {
  --Owner(env).strings_;
  std::free(const_cast<char*>(chars));
}

jbyte* FakeJni::GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* copy) {
  if (copy) *copy = JNI_TRUE;
  ++Owner(env).arrays_;
  FakeObject* a = Of(array);
  // Exactly the array's bytes: a read past them is caught by the sanitizer.
  jbyte* out = static_cast<jbyte*>(std::malloc(a->bytes.size() ? a->bytes.size() : 1));
  std::memcpy(out, a->bytes.data(), a->bytes.size());
  return out;
}

// Mode 0 copies back and frees, JNI_COMMIT copies back but keeps the buffer and its count, and
// JNI_ABORT frees without copying.
void FakeJni::ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elements, jint mode) {
  if (mode != JNI_ABORT) std::memcpy(Of(array)->bytes.data(), elements, Of(array)->bytes.size());
  if (mode != JNI_COMMIT) {
    --Owner(env).arrays_;
    std::free(elements);
  }
}

void FakeJni::SetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length, const jbyte* from) {
  FakeObject* a = Of(array);
  // A failed ASSERT returns from this void function, so the copy is not reached. Start 4 with
  // length 8 in a 10-byte array gives 12 > 10 and stops here.
  ASSERT_GE(start, 0);
  ASSERT_LE(static_cast<size_t>(start) + static_cast<size_t>(length), a->bytes.size()) << "write past the array";
  std::memcpy(a->bytes.data() + start, from, static_cast<size_t>(length));
}

jint* FakeJni::GetIntArrayElements(JNIEnv* env, jintArray array, jboolean* copy) {
  if (copy) *copy = JNI_TRUE;
  ++Owner(env).arrays_;
  FakeObject* a = Of(array);
  jint* out = static_cast<jint*>(std::malloc(a->intValues.size() ? a->intValues.size() * sizeof(jint) : 1));
  std::memcpy(out, a->intValues.data(), a->intValues.size() * sizeof(jint));
  return out;
}

// Follows the same modes as the byte version, with sizes scaled by sizeof(jint).
void FakeJni::ReleaseIntArrayElements(JNIEnv* env, jintArray array, jint* elements, jint mode) {
  if (mode != JNI_ABORT) std::memcpy(Of(array)->intValues.data(), elements, Of(array)->intValues.size() * sizeof(jint));
  if (mode != JNI_COMMIT) {
    --Owner(env).arrays_;
    std::free(elements);
  }
}

jobject FakeJni::GetObjectArrayElement(JNIEnv*, jobjectArray array, jsize index) {
  FakeObject* a = Of(array);
  EXPECT_GE(index, 0);
  EXPECT_LT(static_cast<size_t>(index), a->elements.size());
  // The expectations above only record a failure and go on; at() then throws for a bad index
  // instead of reading outside the vector.
  return reinterpret_cast<jobject>(a->elements.at(static_cast<size_t>(index)));
}

}  // namespace icmp_test
