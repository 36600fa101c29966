/*
 * Helpers for index lookup tests: they turn refs, object ids and class ids into their stored
 * bytes, build typed searches and collect what a seek returns. LookupTest sets up a world with a
 * member and a surrogate index, fills the former and seeks in it through position specs. It keeps
 * track of those specs, so TearDown deletes the ones a test has not deleted itself.
 */
#include "indexservice/test/lookup_fixture.h"

#include <algorithm>

namespace service_test {

NxTypeMgr& LookupTypes() {
  // Built on first use and shared, so the same type manager encodes the expected bytes and decodes
  // the keys.
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return types;
}

NxRef Ref(u32 n, u16 classNumber) {
  NxRef ref;
  ref.oid.L = n;
  ref.oid.H = 0;
  ref.D = 0;
  ref.clid = NxClassId(classNumber, 0);
  return ref;
}

namespace {
template <class T>
std::string Stored(char type, const T& value) {
  // The buffer is sized by DiskLenGet first, because Store writes straight into it.
  std::string bytes(LookupTypes().DiskLenGet(type, &value, 1, 1), '\0');
  (void)LookupTypes().Store(type, bytes.data(), &value, 1, 1);
  return bytes;
}
}  // namespace

std::string StoredRef(const NxRef& ref) { return Stored(NxREF_T, ref); }

std::string StoredOid(u32 n) { return Stored(NxOBJID_T, Ref(n).oid); }

std::string StoredClid(u16 classNumber) { return Stored(NxCLID_T, NxClassId(classNumber, 0)); }

u32 RefNumber(const NxRef& ref) { return ref.oid.L; }

ValueSearch::ValueSearch(char type, const void* value, u16 op) {
  value_.typeId = static_cast<i8>(type);
  // Only the pointer is kept, so the caller's value must outlive the search.
  value_.value = const_cast<void*>(value);
  value_.count = 1;
  // Points into this same object; a member-wise copy would still refer to the original's value_.
  spec_.values = &value_;
  spec_.valueCount = 1;
  spec_.flags = static_cast<u16>(NX_FORMAT_MEMORY | NxIDXSEARCH_TYPED);
  spec_.compareOp = static_cast<i16>(op);
}

SeekOut::SeekOut() : key_(0, keyBytes_, sizeof(keyBytes_)), data_(0, dataBytes_, sizeof(dataBytes_)) {}

NxIndexDataStream* SeekOut::key() {
  (void)key_.SetLength(sizeof(keyBytes_), 0);
  return &key_;
}

NxIndexDataStream* SeekOut::data() {
  (void)data_.SetLength(sizeof(dataBytes_), 0);
  return &data_;
}

namespace {
std::string Part(const NxSimpleIndexDataStream& s) {
  void* bytes = nullptr;
  u32 length = 0;
  // A failed read and a missing part both come back as an empty string.
  if (s.Get(bytes, length, 0) != 0 || bytes == nullptr) return std::string();
  return std::string(static_cast<const char*>(bytes), length);
}
}  // namespace

std::string SeekOut::Key() const { return Part(key_); }
std::string SeekOut::Data() const { return Part(data_); }

void LookupTest::SetUp() {
  ASSERT_EQ(world.CreateDataFile(), 0);
  ASSERT_EQ(world.OpenSession(1), 0);
  ASSERT_EQ(world.CreateMemberIndex("00100_member", member), 0);
  ASSERT_EQ(world.CreateSurrogateIndex(surrogate), 0);
}

void LookupTest::TearDown() {
  // Entries set to null by Delete are skipped.
  for (NxPositionSpec*& p : positions_) {
    if (p != nullptr) (void)world.service->DeletePositionSpec(p);
  }
  positions_.clear();
}

void LookupTest::Fill(const std::vector<i32>& keys) {
  // Key and object number are the same, so a found ref tells its key.
  for (i32 k : keys) ASSERT_EQ(Insert(k, static_cast<u32>(k)), 0) << k;
}

int LookupTest::Insert(i32 key, u32 object) {
  Strings k({Key(key)}), d({StoredRef(Ref(object))});
  return world.service->InsertData(member, k.get(), d.get());
}

NxPositionSpec* LookupTest::NewPosition(NxIndexSpec* spec, short indexNumber) {
  NxPositionSpec* position = nullptr;
  EXPECT_EQ(world.service->CreatePositionSpec(nullptr, indexNumber, spec, position), 0);
  positions_.push_back(position);
  return position;
}

void LookupTest::Delete(NxPositionSpec*& position) {
  // The entry is found by pointer value, so this must precede DeletePositionSpec, which nulls the
  // caller's pointer. Clearing the entry keeps TearDown from deleting the position twice.
  auto it = std::find(positions_.begin(), positions_.end(), position);
  if (it != positions_.end()) *it = nullptr;
  EXPECT_EQ(world.service->DeletePositionSpec(position), 0);
  EXPECT_EQ(position, nullptr);
}

int LookupTest::Seek(NxPositionSpec* position, int count, NxSeekMode mode, SeekOut& out, NxIndexSpec* spec) {
  return world.service->Seek(spec != nullptr ? spec : member, position, count, mode, out.key(), out.data(), 0);
}

i32 LookupTest::KeyOf(const std::string& key) {
  i32 n = 0;
  // A key that is not four bytes long yields 0, the same as a stored key of 0.
  if (key.size() == 4) (void)LookupTypes().Load(NxLONG_T, &n, key.data(), static_cast<u8>(1 | 0x80), 1);
  return n;
}

}  // namespace service_test
