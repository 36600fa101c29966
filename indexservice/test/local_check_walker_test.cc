// The check walker on records read raw from a local database's data file:
// the example's items and the link to one of them. Sound records pass; a
// record checked under another object's reference is refused; a reference
// whose class the dictionary does not know is reported through the
// default callback, and a walker that overrides the callback sees it and
// decides.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "indexservice/test/local_objects_child.h"
#include "nxcore/inc/nxrepairbuf.h"

namespace local_crash {
namespace {

// The record of ref as the data file holds it, behind the 14 bytes a
// repair buffer leaves to its caller; empty when it cannot be read.
std::string RawRecord(Session& session, const NxRef& ref) {
  const std::string bytes = StoredRecord(session, ref);
  u32 clusterSize = 0;
  u16 prefix = 0;
  dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin())->GetDiskParms(clusterSize, prefix);
  return bytes.empty() || bytes.size() < prefix
             ? ""
             : std::string(NxRepairPCBuf::kImageOffset, '\0') + bytes.substr(prefix);
}

// Counts the references the dictionary does not know, and lets the walk go
// on.
class CountingWalker : public NxCheckWalker {
 public:
  explicit CountingWalker(NxBase* base) : NxCheckWalker(base) {}
  int ClassIdCorruptedCallback(int result, NxMetaClass*, NxRef ref, u32) override {
    ++unknown;
    classNumber = ref.clid.classNumber;
    return result == ERR_NX_NO_CLASSDESC ? 0 : result;
  }
  int unknown = 0;
  int classNumber = 0;
};

int Check(Session& session, const std::string& bytes, const NxRef& nominal, NxCheckWalker& walker) {
  MemFile record;
  if (record.SizeSet(static_cast<int>(bytes.size())) < 0) return ERR_NX_MEMORY;
  (void)record.Put(reinterpret_cast<const u8*>(bytes.data()), 0, static_cast<int>(bytes.size()));
  NxRepairPCBuf buffer(session.base()->CurrentTransactionResource(), nullptr, nominal, record);
  return walker(&buffer);
}

class LocalCheckWalker : public LocalSessionTest {
 protected:
  LocalCheckWalker() : LocalSessionTest(ExampleSchema(), &RegisterFactoryTab) {}
};

TEST_F(LocalCheckWalker, SoundRecordsPassAndDamagedOnesAreReported) {
  ChildEnd checked = InSession(config_, [&](Lines& out, Session& session) {
    NxRef refs[kObjectsPerTxn];
    if (!StoreOneTransaction(out, session, refs)) return;
    const NxRef item = refs[0];
    const NxRef link = refs[kItemsPerTxn];
    const std::string itemRecord = RawRecord(session, item);
    std::string linkRecord = RawRecord(session, link);
    if (!out.Check(!itemRecord.empty() && !linkRecord.empty(), "the records cannot be read")) return;

    NxCheckWalker walker(session.base());
    out.Result("item", Check(session, itemRecord, item, walker));
    out.Result("link", Check(session, linkRecord, link, walker));
    NxRef other = link;
    other.oid.L += 1000;
    out.Result("other object", Check(session, linkRecord, other, walker));

    // The link's reference to the item as stored: B, L, H, the database
    // part and the class number; found by L, H, the part and the class.
    const std::string stored = StoredReference(item);
    const size_t at = linkRecord.find(stored, NxRepairPCBuf::kImageOffset + 12);
    if (!out.Check(at != std::string::npos, "the link's reference is not in its record")) return;
    linkRecord[at + 8] = static_cast<char>(0xE7);  // class number 999
    linkRecord[at + 9] = static_cast<char>(0x03);
    out.Result("unknown class", Check(session, linkRecord, link, walker));
    CountingWalker counting(session.base());
    out.Result("overridden", Check(session, linkRecord, link, counting));
    out.Result("seen", counting.unknown);
    out.Result("seen class", counting.classNumber);
  });
  ASSERT_EQ(checked.exitCode, 0) << checked.text;
  EXPECT_EQ(checked.Result("item"), 0);
  EXPECT_EQ(checked.Result("link"), 0);
  EXPECT_EQ(checked.Result("other object"), ERR_NX_DIFFERENT_SURR);
  EXPECT_EQ(checked.Result("unknown class"), ERR_NX_REFERENCE_CORRUPTED);
  EXPECT_EQ(checked.Result("overridden"), 0);
  EXPECT_EQ(checked.Result("seen"), 1);
  EXPECT_EQ(checked.Result("seen class"), 999);
}

}  // namespace
}  // namespace local_crash
