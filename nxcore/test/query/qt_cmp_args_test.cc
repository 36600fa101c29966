// The compare arguments: the reference lists of a memory argument with
// their roll-back, the preparation for one object or buffer, and the
// full-text expressions that operators build.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxerror.h"
#include "inc/nxqreflist.h"
#include "inc/nxqtcmparg.h"
#include "nxcore/test/query/qtree_world.h"

namespace {

NxQRef RefOf(u32 low, u32 position) {
  NxQRef r;
  r.ref.oid.L = low;
  r.position = position;
  return r;
}

class QTCmpArgs : public nxtest::QTreeTest {};

// The merge arguments are built from the memory arguments yet answer NxQTCA_MERGE, so code that
// branches on GetType can tell the two apart although they share lists.
TEST_F(QTCmpArgs, EachArgumentAnswersItsKind) {
  NxQTBufCmpArgs buffer;
  NxQTXCmpArgs key;
  NxQTMemoryCmpArgs memory;
  NxQTMemMergeArgs merge(&memory);
  NxQTFTCmpArgs text;
  EXPECT_EQ(buffer.GetType(), NxQTCA_BUFFER);
  EXPECT_EQ(key.GetType(), NxQTCA_KEY);
  EXPECT_EQ(memory.GetType(), NxQTCA_MEMORY);
  EXPECT_EQ(merge.GetType(), NxQTCA_MERGE);
  EXPECT_EQ(text.GetType(), NxQTCA_FULLTEXT);
  // A default full-text argument is an expression with an empty text, not a constant. AddArg
  // relies on this state when it starts from nothing.
  EXPECT_EQ(text.value, NxQTFTCmpArgs::kExpression);
  EXPECT_TRUE(text.text.IsEmpty());
  EXPECT_EQ(key.key, nullptr);
  EXPECT_EQ(key.sortValues, nullptr);
  EXPECT_EQ(buffer.classBuffer, nullptr);
}

TEST_F(QTCmpArgs, ABufferCopyTakesEveryField) {
  NxRef ref;
  ref.oid.L = 42;
  ref.D = 3;
  NxQTBufCmpArgs source(nullptr, ref);
  // The description is assigned after construction, so the copy below can only get it by reading
  // the source's field.
  source.classDesc = w.owner;
  NxQTBufCmpArgs copy(&source);
  EXPECT_TRUE(copy.ref == ref);
  EXPECT_EQ(copy.classDesc, w.owner);
}

// Roll-back returns to the state at the latest _InitCompare, not to empty lists. Traced: list 0
// holds 1 entry and list 1 none when object 1 is prepared; the object brings them to 3 and 1;
// UndoLastCompare must bring them back to 1 and 0.
TEST_F(QTCmpArgs, AFailedObjectLosesWhatItCollectedInEveryList) {
  NxQTMemoryCmpArgs args;
  ASSERT_EQ(args.MakeLists(2), 0);
  ASSERT_EQ(args.numRefLists, 2);
  u8 image[16] = {};
  // The first object keeps its references.
  ASSERT_EQ(args._InitCompare(nullptr, 0, image, w.owner), 0);
  NxQRef a = RefOf(1, 0);
  ASSERT_EQ(args.refLists[0].Append(a), 0);
  // The second collects into both lists and fails, with the position of
  // the first list moved back by a reader.
  ASSERT_EQ(args._InitCompare(nullptr, 1, image, w.owner), 0);
  NxQRef b = RefOf(2, 1);
  NxQRef c = RefOf(3, 1);
  ASSERT_EQ(args.refLists[0].Append(b), 0);
  ASSERT_EQ(args.refLists[0].Append(c), 0);
  ASSERT_EQ(args.refLists[1].Append(b), 0);
  // A roll-back that counted from the current position would go wrong here, so the result must not
  // depend on where a reader left the list.
  ASSERT_EQ(args.refLists[0].Seek(0, NxSTART), 0);
  args.UndoLastCompare();
  EXPECT_EQ(args.refLists[0].GetCount(), 1u);
  EXPECT_EQ(args.refLists[1].GetCount(), 0u);
  NxQRef kept;
  // Reading from the start names the entry by index whatever position the roll-back left behind.
  // The id 1 shows that the first object's entry survived and not one of the second's.
  ASSERT_EQ(args.refLists[0].Get(kept, 0, NxSTART), 0);
  EXPECT_EQ(kept.ref.oid.L, 1u);

  // A merge copy shares the lists; new lists replace the old ones.
  NxQTMemMergeArgs merge(&args);
  EXPECT_EQ(merge.refLists, args.refLists);
  // GetList hands out addresses inside the shared array and checks both ends: with two lists, 1 is
  // the last valid index, and 2 and -1 give null instead of an address outside the array.
  EXPECT_EQ(merge.GetList(1), &args.refLists[1]);
  EXPECT_EQ(merge.GetList(2), nullptr);
  EXPECT_EQ(merge.GetList(-1), nullptr);
  // Zero lists is a valid request: it succeeds, drops the two lists and leaves a null pointer
  // together with a count of 0.
  ASSERT_EQ(args.MakeLists(0), 0);
  EXPECT_EQ(args.refLists, nullptr);
  EXPECT_EQ(args.numRefLists, 0);
}

TEST_F(QTCmpArgs, PreparingABufferNeedsItsDescription) {
  NxQTMemoryCmpArgs args;
  u8 image[8] = {};
  // The image alone is not enough: without a class description the call is refused, even though
  // the buffer is valid.
  EXPECT_EQ(args._InitCompare(nullptr, 5, image, nullptr), ERR_NX_ILLEGAL_PARAMETER);
  // Index 5 is passed with a null object, and objectIndex still ends as 0. A caller that prepares
  // bare buffers can't rely on the index it gave.
  ASSERT_EQ(args._InitCompare(nullptr, 5, image, w.owner), 0);
  EXPECT_EQ(args.image, image);
  EXPECT_EQ(args.currentPosition, image);
  EXPECT_EQ(args.metaClass, w.owner);
  // Without an object the position is not the object's.
  EXPECT_EQ(args.objectIndex, 0u);
}

TEST_F(QTCmpArgs, PointersAreReadOnlyWhereThereIsOne) {
  NxQTMemoryCmpArgs args;
  EXPECT_EQ(args.DeRefCurAsNxObjectPtr(w.owner), nullptr);  // no member address
  // The slot gives currentPosition a real address whose content is a null pointer. That separates
  // two cases with the same null answer: no address to read from, and an address that stores null.
  void* slot = nullptr;
  args.currentPosition = reinterpret_cast<u8*>(&slot);
  EXPECT_EQ(args.DeRefCurAsNxObjectPtr(nullptr), nullptr);
  EXPECT_EQ(args.DeRefCurAsNxObjectPtr(w.owner), nullptr);  // a null pointer stored
  EXPECT_EQ(args.DeRefCurAsNxOnDemandPtr(nullptr), nullptr);
}

// ---- Full-text expressions ----------------------------------------------------

using Ft = NxQTFTCmpArgs;

std::string Text(const Ft& f) { return f.text.StrGet(); }

TEST(QTFTCmpArgs, NotFlipsConstantsAndWrapsExpressions) {
  Ft out;
  // The text of a constant carries no meaning, so SetNot must drop it: "ignored" may not turn up
  // in the result, only the flipped value.
  Ft f(NxString("ignored"), Ft::kFalse);
  out.SetNot(&f);
  EXPECT_EQ(out.value, Ft::kTrue);
  EXPECT_EQ(Text(out), "");
  Ft t(NxString(""), Ft::kTrue);
  out.SetNot(&t);
  EXPECT_EQ(out.value, Ft::kFalse);
  Ft e(NxString("w"), Ft::kExpression);
  out.SetNot(&e);
  EXPECT_EQ(out.value, Ft::kExpression);
  EXPECT_EQ(Text(out), "NOT(w)");
  // Onto itself.
  out.SetNot(&out);
  // With source and target the same object, the old text has to be used before it is overwritten;
  // otherwise the inner NOT(w) would be lost.
  EXPECT_EQ(Text(out), "NOT(NOT(w))");
  Ft added;
  // AddArg joins its pieces without a separator, so a caller that needs a blank or comma has to
  // put it into the text.
  EXPECT_EQ(added.AddArg(NxString("ab"), nullptr), 0);
  EXPECT_EQ(added.AddArg(NxString("c"), nullptr), 0);
  EXPECT_EQ(Text(added), "abc");
}

TEST(QTFTCmpArgs, OperatorsFoldConstantsAndSpellExpressions) {
  const Ft kF(NxString(""), Ft::kFalse);
  const Ft kT(NxString(""), Ft::kTrue);
  const Ft kA(NxString("a"), Ft::kExpression);
  const Ft kB(NxString("b"), Ft::kExpression);
  struct Case {
    const char* what;
    u16 op;
    Ft left;
    Ft right;
    Ft::FtVal value;
    const char* text;
  };
  // Two constants give a constant with an empty text. One constant can decide the result alone, as
  // in false AND b, or leave the other side: false XOR b is b, and true XOR b is NOT(b). NXOR is
  // the mirror image, so there true keeps b and false negates it. Two expressions under XOR are
  // spelled out with AND, OR and NOT.
  const Case cases[] = {
      {"AND false", 0x101, kF, kB, Ft::kFalse, ""},
      {"AND true true", 0x101, kT, kT, Ft::kTrue, ""},
      {"AND true expr", 0x101, kT, kB, Ft::kExpression, "AND(, b)"},
      {"AND", 0x101, kA, kB, Ft::kExpression, "AND(a, b)"},
      {"OR true", 0x102, kA, kT, Ft::kTrue, ""},
      {"OR false false", 0x102, kF, kF, Ft::kFalse, ""},
      {"OR", 0x102, kA, kB, Ft::kExpression, "OR(a, b)"},
      {"XOR constants", 0x104, kT, kF, Ft::kTrue, ""},
      {"XOR same constants", 0x104, kT, kT, Ft::kFalse, ""},
      {"XOR false expr", 0x104, kF, kB, Ft::kExpression, "b"},
      {"XOR true expr", 0x104, kT, kB, Ft::kExpression, "NOT(b)"},
      {"XOR expr false", 0x104, kA, kF, Ft::kExpression, "a"},
      {"XOR expr true", 0x104, kA, kT, Ft::kExpression, "NOT(a)"},
      {"XOR", 0x104, kA, kB, Ft::kExpression, "OR( AND(a, NOT(b)), AND(NOT(a), b) )"},
      {"NXOR constants", 0x108, kT, kF, Ft::kFalse, ""},
      {"NXOR same constants", 0x108, kF, kF, Ft::kTrue, ""},
      {"NXOR false expr", 0x108, kF, kB, Ft::kExpression, "NOT(b)"},
      {"NXOR true expr", 0x108, kT, kB, Ft::kExpression, "b"},
      {"NXOR expr true", 0x108, kA, kT, Ft::kExpression, "a"},
      {"NXOR", 0x108, kA, kB, Ft::kExpression, "OR( AND(a, b), AND(NOT(a), NOT(b)) )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const, so the operands are copied for the call. The output starts as "old" with
    // kTrue, which shows that the text is replaced even where the expected value is also true.
    Ft left(c.left.text, c.left.value);
    Ft right(c.right.text, c.right.value);
    Ft out(NxString("old"), Ft::kTrue);
    EXPECT_EQ(out.SetBoolOp(c.op, &left, &right), 0);
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(Text(out), c.text);
  }
  // Another operator changes nothing.
  Ft out(NxString("old"), Ft::kTrue);
  Ft a(kA.text, kA.value);
  // An unlisted operator code still returns 0, so the return value does not tell a caller whether
  // the output was written.
  EXPECT_EQ(out.SetBoolOp(0x201, &a, &a), 0);
  EXPECT_EQ(Text(out), "old");
  EXPECT_EQ(out.value, Ft::kTrue);
}

}  // namespace
