// Class identifiers across schemas and the process's factory associations.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "inc/nxassoc.h"
#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxstring.h"

namespace {

// The order in which the cases are written is version, class number, schema name. Between the
// tried numbers 200 and 65300 the schema name takes part in the comparison; at 50 and at 65301 two
// identifiers are equal whatever their schemas, even when one has none.
TEST(ClassIdentifier, UserClassesCompareTheirSchemasOthersDoNot) {
  NxString a("A"), b("B"), alsoA("A");
  struct Case {
    NxClassIdentifier x, y;
    bool equal, equalWithoutVersion;
    bool sameWithoutVersion;  // CompareWithoutVersion == 0
  } cases[] = {
      {{1, 200, &a}, {1, 200, &b}, false, false, false},
      {{1, 200, &a}, {1, 200, &alsoA}, true, true, true},  // equal names
      {{1, 200, &a}, {2, 200, &a}, false, true, true},
      {{1, 50, &a}, {1, 50, &b}, true, true, true},  // not a user class
      {{1, 50, &a}, {1, 50, nullptr}, true, true, true},
      {{1, 200, nullptr}, {1, 200, nullptr}, true, true, true},
      {{1, 200, &a}, {1, 201, &a}, false, false, false},
      {{0, 65300, &a}, {0, 65300, &b}, false, false, false},  // last user class
      {{0, 65301, &a}, {0, 65301, &b}, true, true, true},
  };
  for (const Case& c : cases) {
    // The trace calls StrGet on the schema name of both sides, also where the schema is null, so
    // GetSchemaName has to give a usable string in that case.
    SCOPED_TRACE(testing::Message() << c.x.GetLocalClassId().classNumber << "/"
                                    << c.x.GetLocalClassId().version << " "
                                    << c.x.GetSchemaName().StrGet() << " vs "
                                    << c.y.GetLocalClassId().version << " "
                                    << c.y.GetSchemaName().StrGet());
    EXPECT_EQ(c.x == c.y, c.equal);
    EXPECT_EQ(c.x != c.y, !c.equal);
    // Equality has to be symmetric, which matters for the pair where just one side has a schema:
    // {1, 50, &a} against {1, 50, nullptr}.
    EXPECT_EQ(c.y == c.x, c.equal);
    EXPECT_EQ(c.x.EqualWithoutVersion(c.y), c.equalWithoutVersion);
    EXPECT_EQ(c.x.CompareWithoutVersion(c.y) == 0, c.sameWithoutVersion);
  }
  // The result is a difference and not just a sign: 300 - 200 = 100. A change that returned 1 here
  // would still order correctly but break this.
  EXPECT_EQ(NxClassIdentifier(0, 300, nullptr).CompareWithoutVersion({0, 200, nullptr}), 100);
}

// The two constructors take their numbers in opposite order: (3, 120, nullptr) is version 3 of
// class 120, while NxClassId(120, 3) names the class first. Both must end up as the same
// identifier.
TEST(ClassIdentifier, ConstructorsAndSchemaNames) {
  NxClassIdentifier none;
  EXPECT_EQ(none.GetLocalClassId().classNumber, 0);
  EXPECT_EQ(none.GetLocalClassId().version, 0);
  EXPECT_TRUE(none.GetSchemaName().IsEmpty());
  NxClassIdentifier versionFirst(3, 120, nullptr);
  EXPECT_EQ(versionFirst.GetLocalClassId().classNumber, 120);
  EXPECT_EQ(versionFirst.GetLocalClassId().version, 3);
  NxClassDict dict;  // reads no association yet
  NxClassIdentifier fromDict(NxClassId(120, 3), &dict);
  EXPECT_EQ(fromDict.GetSchema(), nullptr);
  EXPECT_EQ(fromDict, versionFirst);
  NxClassIdentifier noDict(NxClassId(120, 3), nullptr);
  EXPECT_EQ(noDict.GetSchema(), nullptr);
}

// Takes a snapshot of the process-wide list as plain pointers. It does not follow later changes,
// so callers list again after each step they want to check.
std::vector<NxAssoc*> Listed() {
  std::vector<NxAssoc*> all;
  for (NxAssoc* a = NxAssoc::GetFirstAssoc(); a != nullptr; a = a->GetNext()) all.push_back(a);
  return all;
}

// Compares addresses and dereferences nothing. The comparison adds 1 for a match, so an
// association linked twice would give 2.
int Count(const std::vector<NxAssoc*>& all, const NxAssoc* a) {
  int n = 0;
  for (NxAssoc* x : all) n += x == a;
  return n;
}

TEST(Assoc, ListedOnceAndGoneWhenDestroyed) {
  NxString name("Stock");
  auto* first = new NxAssoc(&name, nullptr, "2004-03-15 12:30:45", nullptr);
  auto* second = new NxAssoc(&name, nullptr, nullptr, nullptr);
  EXPECT_EQ(Count(Listed(), &NxRootAssocInstance), 1);  // the kernel's own
  // The constructor has already listed the object, before AddAssoc is called. The AddAssoc calls
  // that follow must therefore change nothing.
  EXPECT_EQ(Count(Listed(), first), 1);
  first->AddAssoc();
  second->AddAssoc();
  EXPECT_EQ(Count(Listed(), first), 1);
  EXPECT_EQ(Count(Listed(), second), 1);
  // Constructed again in its place (the last one listed): still once.
  second->~NxAssoc();
  // The storage is reused, so the new object has the old address and Count can look for the same
  // pointer. The later delete still matches the first new.
  second = new (second) NxAssoc(&name, nullptr, nullptr, nullptr);
  second->AddAssoc();
  EXPECT_EQ(Count(Listed(), second), 1);
  delete first;  // from the middle of the list
  std::vector<NxAssoc*> after = Listed();
  EXPECT_EQ(Count(after, first), 0);
  EXPECT_EQ(Count(after, second), 1);
  EXPECT_EQ(Count(after, &NxRootAssocInstance), 1);
  second->RemoveAssoc();
  second->RemoveAssoc();  // not listed: nothing changes
  // The snapshot was taken while second was listed, so its removal leaves one fewer. The delete
  // below must cope with an object that is no longer in the list.
  EXPECT_EQ(Listed().size(), after.size() - 1);
  delete second;
  EXPECT_EQ(Listed().size(), after.size() - 1);
}

// The digits are read at fixed positions, and the last one is the 19th character. "2004-03-15
// 12:30:4" has 18 and yields nothing, while text after the 19th is ignored. One bad digit zeroes
// the whole time, not just its own field.
TEST(Assoc, TimeStampTexts) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"2004-03-15 12:30:45", 2004, 3, 15, 12, 30, 45},
      {"2004/03/15T12.30.45 and more", 2004, 3, 15, 12, 30, 45},  // separators not read
      {"2004-03", 0, 0, 0, 0, 0, 0},                              // too short
      {"2004-03-15 12:30:4", 0, 0, 0, 0, 0, 0},
      {"2004-03-15 12:3x:45", 0, 0, 0, 0, 0, 0},  // a non-digit
      {"", 0, 0, 0, 0, 0, 0},
  };
  NxString name("T");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NxAssoc a(&name, nullptr, c.text, c.text);
    // The same text was passed for both times, so one loop checks that the two are parsed alike.
    for (const NxDateTime* t : {&a.GetTime1(), &a.GetTime2()}) {
      EXPECT_EQ(t->Year(), c.year);
      EXPECT_EQ(t->Month(), c.month);
      EXPECT_EQ(t->Day(), c.day);
      EXPECT_EQ(t->Hour(), c.hour);
      EXPECT_EQ(t->Minutes(), c.minute);
      EXPECT_EQ(t->Seconds(), c.second);
    }
    // The association hands back the caller's own string object, so the name has to outlive it.
    EXPECT_EQ(a.GetName(), &name);
  }
  NxAssoc none(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(none.GetTime1().Year(), 0);
}

}  // namespace
