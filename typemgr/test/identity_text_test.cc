// Text forms of object ids, class ids, references and seals: printing with
// the directives and the running count, scanning, the class operations and
// the conversion records.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxobjid.h"
#include "inc/nxseal.h"
#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "typemgr/test/identity_test_util.h"

namespace {

// Takes the length from Len(), and gives EXPECT_EQ a type that compares by content.
std::string Text(const NxString& s) { return std::string(s.StrGet(), s.Len()); }

using nx_typemgr_test::Id;
using nx_typemgr_test::Ref;

// The type-table print slot, format passed as it stands (null included).
std::string Print(char id, const void* value, const char* format) {
  // Calling the descriptor's slot directly keeps the manager from putting its default format in
  // place of a null one. The old text in out shows whether a type replaces the string or appends
  // to it.
  NxTypeMgr mgr(5);
  NxString out("old text");
  return Text(mgr.Descriptor(id)->printToNxString(out, value, format, 1));
}

// The start value lets a test see which fields a scan overwrites and which it leaves; with 8 in
// every field, a 0 afterwards must have been written.
template <class T>
T Scan(char id, const char* text, const char* format, T start = T()) {
  NxTypeMgr mgr(5);
  NxString in(text);
  mgr.ScanFromNxString(id, &start, in, format, 1);
  return start;
}

TEST(IdentityPrint, DirectivesAndDefaults) {
  const NxRef r = Ref(3, 17, 0, 0, 120, 2);
  EXPECT_EQ(Print(NxREF_T, &r, "(%D:%H-%L#%B, %C)"), "(0:0-17#3, 120)");
  EXPECT_EQ(Print(NxREF_T, &r, nullptr), "(0:0-17#3,120v2)");  // the slot's own default
  // The running count of %h and %l picks the parts of the default form.
  EXPECT_EQ(Print(NxREF_T, &r, "(%hu:%hu-%lu#%lu, %hu)"), "(0:0-17#3, 120)");
  const NxRef other = Ref(3, 17, 1, 4, 120, 2);
  // Each directive advances the count, whether it fits or not. The parts are D, H, L, B and class
  // number, so the third and fourth %hu meet the 32-bit L and B and print 0, and the fifth prints
  // 120.
  EXPECT_EQ(Print(NxREF_T, &other, "%hu %hu %hu %hu %hu"), "4 1 0 0 120");
  const NxClassId c(120, 7);
  EXPECT_EQ(Print(NxCLID_T, &c, "(%Cv%V)"), "(120v7)");
  // NxClassId has two parts, so a third directive prints 0.
  EXPECT_EQ(Print(NxCLID_T, &c, "%hu.%hu.%hu"), "120.7.0");
  EXPECT_EQ(Print(NxCLID_T, &c, "%B%L%%"), "BL%");  // letters of other types stand for themselves
  const NxClassId high(0xFFFF, 0);
  // A class number of 0xFFFF alone is not null; the null class id has 0xFFFF in the version as
  // well.
  EXPECT_EQ(Print(NxCLID_T, &high, "(%Cv%V)"), "(65535v0)");
  const NxObjId id = Id(0xFFFFFFFFu, 258, 0xFFFF);
  EXPECT_EQ(Print(NxOBJID_T, &id, nullptr), "(65535-258#4294967295)");
  EXPECT_EQ(Print(NxOBJID_T, &id, "%hu/%lu/%lu/%lu"), "65535/258/4294967295/0");
  EXPECT_EQ(Print(NxOBJID_T, &id, "L=%L %"), "L=258 ");  // a last '%' ends the text
  EXPECT_EQ(Print(NxOBJID_T, &id, ""), "");

  // Through the manager the type table's default format applies.
  NxTypeMgr mgr(5);
  NxString out;
  // This default leaves out the version that the slot's own default prints. The cast is needed
  // because the manager takes a pointer to non-const.
  EXPECT_EQ(Text(mgr.PrintToNxString(NxREF_T, out, const_cast<NxRef*>(&r), nullptr, 1)),
            "(0:0-17#3, 120)");
}

TEST(IdentityPrint, NullValuesPrintTheNullPrintString) {
  // L and H are 0 here, and the 7 in B does not keep the id from being null.
  const NxObjId id = Id(7, 0, 0);
  EXPECT_EQ(Print(NxOBJID_T, &id, "%B"), "{NULL}");
  const NxClassId c(0xFFFF, 0xFFFF);
  EXPECT_EQ(Print(NxCLID_T, &c, "(%Cv%V)"), "{NULL}");
  // A reference is null by its object id alone, whatever D and the class say.
  const NxRef r = Ref(1, 0, 0, 4, 120, 1);
  EXPECT_EQ(Print(NxREF_T, &r, nullptr), "{NULL}");
  // The null string is shared by all managers, so it is copied here and put back at the end;
  // otherwise later tests would not find "{NULL}".
  const NxString old = NxTypeMgr::GetNullPrintString();
  NxTypeMgr::SetNullPrintString(NxString("<none>"));
  EXPECT_EQ(Print(NxOBJID_T, &id, nullptr), "<none>");
  // Scanning recognises the string set at the moment, not a fixed "{NULL}".
  EXPECT_TRUE(Scan<NxObjId>(NxOBJID_T, "<none>", nullptr, Id(1, 2, 3)).IsNull());
  NxTypeMgr::SetNullPrintString(old);
}

TEST(IdentityScan, ObjectIds) {
  struct Case {
    const char* text;
    const char* format;
    u32 b, l;
    u16 h;
  } cases[] = {
      {"(5-17#3)", "(%H-%L#%B)", 3, 17, 5},
      {"17", "(%H-%L#%B)", 0, 17, 0},        // a lone number is L
      {"2-5", "(%H-%L#%B)", 0, 5, 2},
      {"(5x17#3)", "(%H-%L#%B)", 3, 17, 5},  // a wrong literal is passed over
      {"1:2:3", "%hu:%lu:%lu", 3, 2, 1},
      {"9 99999999999", "%hu %lu", 0, 1215752191u, 9},  // cut to 32 bits as "%u" does
      {"x", "%L", 0, 0, 0},
      {"", "(%H-%L#%B)", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Every field starts at 8, so the zeros expected for parts missing from the text prove that
    // the scan writes them.
    const NxObjId id = Scan<NxObjId>(NxOBJID_T, c.text, c.format, Id(8, 8, 8));
    EXPECT_EQ(id.B, c.b) << c.text;
    EXPECT_EQ(id.L, c.l) << c.text;
    EXPECT_EQ(id.H, c.h) << c.text;
  }
  // Text after the null string does not matter, and B is cleared along with the rest.
  const NxObjId null = Scan<NxObjId>(NxOBJID_T, "{NULL} and more", "(%H-%L#%B)", Id(8, 8, 8));
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.B, 0u);
  // A null destination is left alone.
  NxTypeMgr mgr(5);
  NxString in("5");
  EXPECT_EQ(mgr.Descriptor(NxOBJID_T)->scanFromNxString(nullptr, in, "%L", 1), nullptr);
}

TEST(IdentityScan, ClassIdsAndReferences) {
  const NxClassId c = Scan<NxClassId>(NxCLID_T, "(120v7)", "(%Cv%V)");
  EXPECT_EQ(c.classNumber, 120);
  EXPECT_EQ(c.version, 7);
  const NxClassId wrapped = Scan<NxClassId>(NxCLID_T, "70000.2", "%hu.%hu");
  // Numbers are cut to the field's 16 bits: 70000 - 65536 is 4464.
  EXPECT_EQ(wrapped.classNumber, 70000 & 0xFFFF);
  EXPECT_EQ(wrapped.version, 2);
  EXPECT_TRUE(Scan<NxClassId>(NxCLID_T, "{NULL}", "(%Cv%V)").IsNull());

  const NxRef r = Scan<NxRef>(NxREF_T, "(0:0-17#3, 120)", "(%D:%H-%L#%B, %C)",
                              Ref(9, 9, 9, 9, 9, 9));
  EXPECT_EQ(r.D, 0);
  EXPECT_EQ(r.oid.H, 0);
  EXPECT_EQ(r.oid.L, 17u);
  EXPECT_EQ(r.oid.B, 3u);
  EXPECT_EQ(r.clid.classNumber, 120);
  EXPECT_EQ(r.clid.version, 0);  // every field is written
  // Extra blanks and a doubled parenthesis before the first number are passed over.
  const NxRef spaced = Scan<NxRef>(NxREF_T, "  (( 2:1-5#0,  77v3", "(%D:%H-%L#%B,%Cv%V)");
  EXPECT_EQ(spaced.D, 2);
  EXPECT_EQ(spaced.oid.H, 1);
  EXPECT_EQ(spaced.oid.L, 5u);
  EXPECT_EQ(spaced.clid.classNumber, 77);
  EXPECT_EQ(spaced.clid.version, 3);
  const NxRef null = Scan<NxRef>(NxREF_T, "{NULL}", "(%D:%H-%L#%B, %C)", Ref(1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.D, 4);  // only the object id is cleared
  EXPECT_EQ(null.clid.classNumber, 5);
}

TEST(IdentityClassOperations, PrintAndScanWithTheirDefaults) {
  NxString s;
  EXPECT_EQ(Text(Id(3, 17, 5).PrintToNxString(s)), "(5-17#3)");
  NxObjId id;
  id.ScanFromNxString(NxString("(5-17#3)"));
  EXPECT_EQ(id.H, 5);
  EXPECT_EQ(id.B, 3u);
  EXPECT_EQ(Text(NxClassId(120, 7).PrintToNxString(s)), "(120v7)");
  const NxRef r = Ref(3, 17, 0, 0, 120, 2);
  EXPECT_EQ(Text(r.PrintToNxString(s)), "(0:0-17#3, 120)");
  NxRef back;
  back.ScanFromNxString(NxString("(0:0-17#3, 120)"));
  // The text carries no version, so the 2 in r is not read back; equality holds without it. The
  // class number gets its own check.
  EXPECT_TRUE(back == r);
  EXPECT_EQ(back.clid.classNumber, 120);

  NxLocalRef local;
  // The assignment drops D, which a local reference does not print.
  local = r;
  EXPECT_EQ(Text(local.PrintToNxString(s)), "(0-17#3,120)");
  NxLocalRef read;
  read.ScanFromNxString(NxString("(4-9#2,130)"));
  EXPECT_EQ(read.oid.H, 4);
  EXPECT_EQ(read.oid.L, 9u);
  EXPECT_EQ(read.oid.B, 2u);
  EXPECT_EQ(read.clid.classNumber, 130);
}

TEST(IdentityConvert, RecordsWithNullStrings) {
  NxTypeMgr mgr(5);
  NxObjId ids[2] = {Id(3, 17, 5), Id(9, 0, 0)};
  NxTypeConvertData* record = mgr.ConvertTo(NxOBJID_T, ids, 2);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->typeId, NxSTRING_T);
  EXPECT_EQ(Text(*record->GetString(0)), "(5-17#3)");
  // A null value travels as a null string, not as the text "{NULL}".
  EXPECT_TRUE(record->GetString(1)->IsNullValue());
  // Asking for three values from a record of two gives null for the one without a string.
  auto* back = static_cast<NxObjId*>(mgr.ConvertFrom(NxOBJID_T, record, 3));
  EXPECT_TRUE(back[0] == ids[0]);
  EXPECT_EQ(back[0].B, 3u);
  EXPECT_TRUE(back[1].IsNull());
  EXPECT_TRUE(back[2].IsNull());  // no string
  // The array goes back to the manager with the count it was made with, while the record is
  // deleted by the caller.
  mgr.Delete(NxOBJID_T, back, 3);
  delete record;

  NxClassId classes[2] = {NxClassId(120, 7), NxClassId(0xFFFF, 0xFFFF)};
  record = mgr.ConvertTo(NxCLID_T, classes, 2);
  EXPECT_EQ(Text(*record->GetString(0)), "(120v7)");
  EXPECT_TRUE(record->GetString(1)->IsNullValue());
  auto* cback = static_cast<NxClassId*>(mgr.ConvertFrom(NxCLID_T, record, 2));
  EXPECT_EQ(cback[0].version, 7);
  EXPECT_TRUE(cback[1].IsNull());
  mgr.Delete(NxCLID_T, cback, 2);
  delete record;

  NxRef refs[1] = {Ref(3, 17, 0, 1, 120, 2)};
  record = mgr.ConvertTo(NxREF_T, refs, 1);
  // D is 1 and appears in front of the colon; the version 2 is left out of the record, and the
  // equality below does not need it.
  EXPECT_EQ(Text(*record->GetString(0)), "(1:0-17#3, 120)");
  auto* rback = static_cast<NxRef*>(mgr.ConvertFrom(NxREF_T, record, 1));
  EXPECT_TRUE(rback[0] == refs[0]);
  EXPECT_EQ(rback[0].clid.classNumber, 120);
  mgr.Delete(NxREF_T, rback, 1);
  delete record;
}

TEST(SealText, DecimalDigits) {
  NxSeal seal;
  // H forms the bits above the 32 bits of L: 1 * 2^32 + 2 is 4294967298.
  seal.ConvertFrom(Id(0, 2, 1));
  NxString s("v=");
  EXPECT_EQ(Text(seal.PrintToNxString(s)), "v=4294967298");  // appended
  // The seal ignores the format and adds to the string, where the other types replace its text.
  EXPECT_EQ(Print(NxSEAL_T, &seal, "ignored"), "old text4294967298");
  NxSeal read(1, 2, 3);
  read.ScanFromNxString(NxString(""));
  EXPECT_TRUE(read == NxSeal());
  read.ScanFromNxString(NxString("4294967298"));
  EXPECT_TRUE(read == seal);
  read.ScanFromNxString(NxString("-1"));  // the low 48 bits
  EXPECT_TRUE(read == NxSeal(0xFFFF, 0xFFFF, 0xFFFF));
  read.ScanFromNxString(NxString("281474976710659"));  // 2^48 + 3
  EXPECT_TRUE(read == NxSeal(0, 0, 3));
  // The three arguments are 16-bit parts, highest first, so 65536 sets the middle one to 1.
  EXPECT_TRUE(Scan<NxSeal>(NxSEAL_T, "65536", nullptr) == NxSeal(0, 1, 0));

  NxTypeMgr mgr(5);
  NxSeal seals[2] = {NxSeal(0, 0, 5), NxSeal(0, 0, 7)};
  NxTypeConvertData* record = mgr.ConvertTo(NxSEAL_T, seals, 2);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->typeId, NxSTRING_T);
  EXPECT_EQ(Text(*record->GetString(0)), "5");
  EXPECT_EQ(Text(*record->GetString(1)), "7");
  auto* back = static_cast<NxSeal*>(mgr.ConvertFrom(NxSEAL_T, record, 3));
  EXPECT_TRUE(back[1] == seals[1]);
  // With no string left for the third seal, it takes the value of a default-constructed one.
  EXPECT_TRUE(back[2] == NxSeal());
  mgr.Delete(NxSEAL_T, back, 3);
  delete record;
}

}  // namespace
