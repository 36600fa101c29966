// The dictionary's own schema: every static record read into a class
// description gives the class of its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxmember.h"
#include "inc/nxmetatype.h"

namespace {

// Reads the built-in static class records into descriptions and compares them with a handwritten
// table. Read creates an empty description with the record's own make function and fills it, and
// its caller must delete the result. The first test walks the record array up to its null end and
// pairs record and row by index, so both must keep the same order. The second test picks single
// records by fixed index and checks member kinds, link names and qualifiers, which the table does
// not hold.
struct Row {
  const char* name;
  u16 number, version, attr;
  const char* base;  // "" without base
  u32 inheritBits;
  std::vector<std::string> members;
};

// The rows of the dictionary's schema, in order.
const std::vector<Row>& Rows() {
  // Built once on first use, so the returned reference stays valid. Number and version together
  // identify a row: NxMetaClass appears as 8/0 and as 8/1, the latter with the additional member
  // derivedIds. A row inserted in the middle shifts the fixed indices 6 and 33 used in the last
  // test.
  static const std::vector<Row> rows = {
      {"NxObject", 0, 0, 0x3, "", 0, {"Surrogate", "base", "LinkCount"}},
      {"NxInherit", 21, 0, 0x7, "NxObject", 1, {"attr", "classname", "LinkOdReg"}},
      {"NxMetaType", 1, 0, 0x2, "NxObject", 1, {"ctime", "typename", "descid", "attr"}},
      {"NxMetaClass", 8, 0, 0x2, "NxMetaType", 0, {"classtype", "classattr", "member", "inherits"}},
      {"NxMetaPersClass", 2, 0, 0x3, "NxMetaClass", 0, {"idxdescs"}},
      {"NxMetaNonPersClass", 3, 0, 0x3, "NxMetaClass", 0, {}},
      {"NxMetaClass",
       8,
       1,
       0x2,
       "NxMetaType",
       0,
       {"classtype", "classattr", "member", "inherits", "derivedIds"}},
      {"NxMetaPersClass", 2, 1, 0x3, "NxMetaClass", 0, {"idxdescs"}},
      {"NxMetaPersContainer",
       48,
       1,
       0x3,
       "NxMetaPersClass",
       0,
       {"linkname", "LinkOdReg", "_SetType"}},
      {"NxMetaNonPersClass", 3, 1, 0x3, "NxMetaClass", 0, {}},
      {"NxMetaOnDemand", 4, 0, 0x7, "NxMetaType", 0, {"linkname", "LinkOdReg"}},
      {"NxMetaContainer", 20, 0, 0x6, "NxMetaType", 0, {"linkname", "itemaccmeth"}},
      {"NxMetaSet", 9, 0, 0x6, "NxMetaContainer", 0, {"settype"}},
      {"NxMetaClassSet", 10, 0, 0x6, "NxMetaSet", 0, {"LinkOdReg"}},
      {"NxMetaPersClassSet", 15, 0, 0x7, "NxMetaClassSet", 0, {}},
      {"NxMetaNonPersClassSet", 16, 0, 0x7, "NxMetaClassSet", 0, {}},
      {"NxMetaOnDemandSet", 18, 0, 0x7, "NxMetaSet", 0, {"LinkOdReg"}},
      {"NxMetaTypeSet", 17, 0, 0x7, "NxMetaSet", 0, {"typeid"}},
      {"NxMetaContainerSet", 19, 0, 0x7, "NxMetaSet", 0, {"LinkOdReg"}},
      {"NxMetaBasicType", 49, 0, 0x7, "NxMetaType", 0, {"typeid"}},
      {"NxMember",
       6,
       0,
       0x6,
       "NxObject",
       1,
       {"membername", "linkname", "accmeth", "accspec", "storageclass", "modifier", "NumArrItems"}},
      {"NxClassMember", 7, 0, 0x6, "NxMember", 0, {"LinkOdReg"}},
      {"NxPersClassMember", 25, 0, 0x7, "NxClassMember", 0, {}},
      {"NxNonPersClassMember", 26, 0, 0x7, "NxClassMember", 0, {}},
      {"NxOnDemandMember", 28, 0, 0x7, "NxMember", 0, {"LinkOdReg"}},
      {"NxTypeMember", 27, 0, 0x7, "NxMember", 0, {"typeid"}},
      {"NxContainerMember", 29, 0, 0x7, "NxMember", 0, {"LinkOdReg"}},
      {"NxPersContainerMember", 50, 0, 0x7, "NxContainerMember", 0, {}},
      {"NxIdxEntry", 30, 0, 0x6, "NxObject", 1, {"significance"}},
      {"NxIdxMemberEntry", 31, 0, 0x7, "NxIdxEntry", 0, {"null_len", "membername"}},
      {"NxIdxFulltextEntry", 32, 0, 0x7, "NxIdxEntry", 0, {"membername", "parameters"}},
      {"NxIdxDesc", 33, 0, 0x7, "NxObject", 1, {"linkname", "LinkOdReg", "indexname", "entries"}},
      {"NxIdxDesc",
       33,
       1,
       0x7,
       "NxObject",
       1,
       {"linkname", "LinkOdReg", "indexname", "entries", "serviceName"}},
      {"NxIndexDesc", 34, 0, 0x7, "NxObject", 1, {"desc", "indexname"}},
      {"NxIdxClassEntry", 40, 0, 0x7, "NxIdxEntry", 0, {"membername", "pSubEntry"}},
      {"NxIdxCompoundEntry", 41, 0, 0x7, "NxIdxEntry", 0, {"components"}},
      {"NxClassNameAlias",
       52,
       0,
       0x3,
       "NxObject",
       1,
       {"nixoClassName", "nixoKey", "aliasClassName"}},
  };
  return rows;
}

NxMetaClass* Read(const NxStaticSystemClass* record) {
  NxPtr2SurrTuple* tuple = nullptr;
  // Made without base or id, since the content comes from the record alone. A failed read is
  // reported but the description is still returned, so the caller's delete is needed in that case
  // too.
  auto* desc = static_cast<NxMetaPersClass*>(record->makeDesc(nullptr, nullptr, tuple, nullptr));
  EXPECT_EQ(desc->ReadStaticDesc(record), 0);
  return desc;
}

// The ASSERT macros return from this function only. The caller goes on, deletes the description
// and continues with the next record, and the trace names the row in any failure message.
void ExpectRow(NxMetaClass* desc, const Row& row) {
  SCOPED_TRACE(row.name);
  EXPECT_STREQ(desc->GetTypeName().StrGet(), row.name);
  EXPECT_EQ(desc->GetDescId().classNumber, row.number);
  EXPECT_EQ(desc->GetDescId().version, row.version);
  EXPECT_EQ(desc->GetClassAttr(), row.attr);
  EXPECT_EQ(desc->GetClassType(), 1u);
  // Reading fills in names and members but neither links nor prepares the class.
  EXPECT_EQ(desc->GetState(), NxUNDEFINED_DESC_STATE);
  // An empty base name stands for a class without inheritance, as in the row of NxObject.
  // Otherwise exactly one base entry is expected.
  if (*row.base == '\0') {
    EXPECT_EQ(desc->GetNumInherit(), 0u);
  } else {
    ASSERT_EQ(desc->GetNumInherit(), 1u);
    NxInherit* entry = nullptr;
    ASSERT_EQ(desc->GetInherit(entry, 0, NxSTART), 0);
    EXPECT_STREQ(entry->GetClassName().StrGet(), row.base);
    // In the table the bits are 1 where NxObject is the direct base and 0 for the other bases.
    EXPECT_EQ(entry->GetAttr(), row.inheritBits);
  }
  // Must hold before the loop, which uses one index for both lists. A class without own members,
  // such as NxMetaNonPersClass, passes with 0 and skips the loop.
  ASSERT_EQ(desc->GetNumMember(), row.members.size());
  for (u32 k = 0; k < row.members.size(); ++k) {
    NxMember* m = nullptr;
    ASSERT_EQ(desc->GetMember(m, static_cast<int>(k), NxSTART), 0);
    EXPECT_EQ(m->GetMemberName().StrGet(), row.members[k]);
  }
}

TEST(StaticDescs, EveryRecordReadsAsItsRowInOrder) {
  size_t n = 0;
  for (; NxStaticClassDescs[n] != nullptr; ++n) {
    // Stops before Rows() would be read past its end if there are more records than rows. The
    // opposite case, fewer records, is caught by the comparison after the loop.
    ASSERT_LT(n, Rows().size());
    NxMetaClass* desc = Read(NxStaticClassDescs[n]);
    ExpectRow(desc, Rows()[n]);
    delete desc;
  }
  EXPECT_EQ(n, Rows().size());
}

TEST(StaticDescs, MemberKindsAndQualifiersComeFromTheRecords) {
  // Counted from 0, index 6 is the second NxMetaClass row. Its member 1 is classattr and its
  // member 2 is member.
  NxMetaClass* cls = Read(NxStaticClassDescs[6]);  // NxMetaClass 8/1
  NxMember* m = nullptr;
  ASSERT_EQ(cls->GetMember(m, 1, NxSTART), 0);
  // The cast answers null for a member of another kind, so it is asserted before the result is
  // used.
  ASSERT_NE(m->cast2NxTypeMember(), nullptr);
  EXPECT_EQ(m->cast2NxTypeMember()->GetTypeId(), static_cast<u8>(NxU2B_T));
  EXPECT_EQ(m->GetAccSpec(), 2u);
  ASSERT_EQ(cls->GetMember(m, 2, NxSTART), 0);
  ASSERT_NE(m->cast2NxContainerMember(), nullptr);
  EXPECT_STREQ(m->GetLinkName().StrGet(), "NxMemberCSetIndirect");
  EXPECT_EQ(m->GetModifier(), NxDEPENDQUALIFIER);
  delete cls;

  // Member 0 of the first record is Surrogate, which is transient although it has a type id like a
  // stored member. `m` is fetched anew because the description it came from has been deleted.
  NxMetaClass* object = Read(NxStaticClassDescs[0]);
  ASSERT_EQ(object->GetMember(m, 0, NxSTART), 0);
  EXPECT_TRUE(m->IsTransient());
  EXPECT_EQ(m->cast2NxTypeMember()->GetTypeId(), static_cast<u8>(NxOBJID_T));
  delete object;

  NxMetaClass* index = Read(NxStaticClassDescs[33]);  // NxIndexDesc
  ASSERT_EQ(index->GetMember(m, 0, NxSTART), 0);
  // The member desc is a pointer to another persistent class: the cast shows the kind, the access
  // method the indirection and the link name the target.
  ASSERT_NE(m->cast2NxPersClassMember(), nullptr);
  EXPECT_EQ(m->GetAccMeth(), NxINDIRECT);
  EXPECT_STREQ(m->GetLinkName().StrGet(), "NxIdxDesc");
  delete index;

  // This record is read by its own name and not by index. Its class number 54 has no row in the
  // table, so the walk over all rows does not cover it.
  NxMetaClass* params = Read(&NxStaticParameterSetDesc);
  EXPECT_EQ(params->GetDescId().classNumber, 54);
  EXPECT_EQ(params->GetClassAttr(), 0x7);
  ASSERT_EQ(params->GetMember(m, 0, NxSTART), 0);
  EXPECT_STREQ(m->GetMemberName().StrGet(), "params");
  delete params;
}

}  // namespace
