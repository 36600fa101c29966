// An object's key image, which keeps a small image inside its owner and a
// larger one on the heap, holds exactly the bytes the same member paths
// write into a plain heap file: members of each integer width, strings
// short, long and absent, and a compound key, for records whose image fits
// the inline room and records whose image grows past it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxobjdesc.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/test/objlayout/class_instance.h"
#include "nxcore/test/objlayout/transfer_fixture.h"
#include "nxcore/test/schema/link_dict.h"

namespace {

using nxtest::Instance;

class KeyImage : public ::testing::Test {
 protected:
  // Two classes of the same members: one whose paths' image fits the inline
  // room, one with two wide compound keys whose image grows past it.
  void SetUp() override {
    narrow_ = AddClass("Gauge", 141,
                       {{"tiny"}, {"small"}, {"mid"}, {"wide"}, {"name"}, {"note"},
                        {"small", "name"}});
    wide_ = AddClass("Meter", 142,
                     {{"tiny"}, {"small"}, {"wide"}, {"name"}, {"note"},
                      {"wide", "w2", "w3", "name", "note"}, {"w2", "w3", "mid", "name", "note"}});
  }

  // A class with the members and one index per list of members (a compound
  // key for more than one).
  NxMetaPersClass* AddClass(const char* name, u16 number,
                            const std::vector<std::vector<const char*>>& indexes) {
    NxMetaPersClass* cls = dict_.PersClass(name, number);
    dict_.Basic(cls, "tiny", Nx1B_T);
    dict_.Basic(cls, "small", Nx2B_T);
    dict_.Basic(cls, "mid", Nx4B_T);
    dict_.Basic(cls, "wide", Nx8B_T);
    dict_.Basic(cls, "w2", Nx8B_T);
    dict_.Basic(cls, "w3", Nx8B_T);
    dict_.Basic(cls, "name", NxSTRING_T);
    dict_.Basic(cls, "note", NxSTRING_T);
    auto member = [](const char* m) {
      auto* entry = new NxIdxMemberEntry;
      entry->membername = m;
      return entry;
    };
    int n = 0;
    for (const std::vector<const char*>& members : indexes) {
      NxIdxEntry* root = nullptr;
      if (members.size() == 1) {
        root = member(members[0]);
      } else {
        auto* compound = new NxIdxCompoundEntry;
        for (const char* m : members) EXPECT_EQ(compound->Append(member(m)), 0);
        root = compound;
      }
      EXPECT_NE(nxtest::LinkIndex(cls, ("i" + std::to_string(++n)).c_str(), root), nullptr);
    }
    EXPECT_EQ(cls->Prepare(), 0);
    EXPECT_EQ(cls->GetNumDefIdxParms(), indexes.size());
    return cls;
  }

  // Writes the keys of every path of the class for the record into the
  // file, as a stored object's image is made.
  void Extract(NxMetaPersClass* cls, NxPersClassBuffer& record, MemFile* file) {
    record.ResetPosition();
    NxClassBuffer view(&record, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
    NxIndexMP* path = nullptr;
    for (int pos = 0; cls->GetDefIdxParm(path, pos, NxSTART) == 0; ++pos) {
      ASSERT_GE(path->Extract(&world_.resource, &view, file), 0) << pos;
    }
    record.ResetPosition();
  }

  static std::vector<u8> Written(MemFile& file) {
    const u8* at = file.GetPtr(0);
    return std::vector<u8>(at, at + file.Position());
  }

  nxtest::LinkDict dict_;
  nxtest::TransferWorld world_;
  NxMetaPersClass* narrow_ = nullptr;
  NxMetaPersClass* wide_ = nullptr;
};

TEST_F(KeyImage, TheImageHoldsTheBytesAHeapFileGetsOnBothSidesOfTheInlineRoom) {
  struct Case {
    const char* what;
    i8 tiny;
    i16 small;
    i32 mid;
    i64 wide;
    std::string name;  // empty: never set
    std::string note;
  };
  const Case cases[] = {
      {"zeros and absent strings", 0, 0, 0, 0, "", ""},
      {"extreme integers, short strings", -128, -32768, -2147483647 - 1, -1, "a", "bc"},
      {"a long string", 7, 300, 70000, i64{1} << 40, std::string(300, 'n'), "x"},
      {"two long strings", 1, 2, 3, 4, std::string(140, 'p'), std::string(1000, 'q')},
  };
  bool sawInline = false;
  bool sawHeap = false;
  u32 id = 0;
  for (NxMetaPersClass* cls : {narrow_, wide_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << cls->GetTypeName().StrGet() << ": " << c.what);
      Instance object(cls, Instance::Strings(cls), nullptr);
      object.Field<i8>("tiny") = c.tiny;
      object.Field<i16>("small") = c.small;
      object.Field<i32>("mid") = c.mid;
      object.Field<i64>("wide") = c.wide;
      object.Field<i64>("w2") = c.wide + 1;
      object.Field<i64>("w3") = -c.wide;
      if (!c.name.empty()) object.Field<NxString>("name") = c.name.c_str();
      if (!c.note.empty()) object.Field<NxString>("note") = c.note.c_str();
      std::unique_ptr<NxPersClassBuffer> record = world_.NewRecord(++id);
      ASSERT_EQ(cls->StoreBuffer(object.Data(), record.get(), 0), 0);

      // The first size the descriptor's image gets, and a second image made
      // as large as the first, as an update of the object makes it.
      const int first = static_cast<int>(16 * (cls->GetNumDefIdxParms() + 1));
      NxKeyReg image(first);
      MemFile heap(first);
      Extract(cls, *record, &image);
      Extract(cls, *record, &heap);
      ASSERT_GT(heap.Position(), 0u);
      EXPECT_EQ(image.Position(), heap.Position());
      EXPECT_EQ(Written(image), Written(heap));
      NxKeyReg again(image.SizeGet());
      Extract(cls, *record, &again);
      EXPECT_EQ(Written(again), Written(heap));

      const auto* self = reinterpret_cast<const u8*>(&image);
      const bool inside = image.GetPtr(0) >= self && image.GetPtr(0) < self + sizeof image;
      EXPECT_EQ(inside, image.AllocatedBytes() <= 128);
      (inside ? sawInline : sawHeap) = true;
    }
  }
  EXPECT_TRUE(sawInline) << "no image stayed inside: the cases miss the inline room";
  EXPECT_TRUE(sawHeap) << "no image grew past the inline room";
}

}  // namespace
