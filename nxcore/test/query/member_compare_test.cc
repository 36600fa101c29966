// Member paths: the same query trees evaluated on stored records (buffer
// arguments) and on objects in memory (memory arguments) of the Owner
// class, against a plain model of each predicate; the member kinds that
// are refused, sets in records, sort values and deferred references; and
// the trees the optimizer's three runs leave, which must answer alike.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxnull.h"
#include "inc/nxondemand.h"
#include "inc/nxqsortvalue.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxrecordheader.h"
#include "inc/nxseal.h"
#include "inc/nxset.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxqplan.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/inc/nxqtoptimizer.h"
#include "nxcore/test/objlayout/local_bucket_fixture.h"
#include "nxcore/test/query/rule_switches.h"
#include "nxcore/test/kernel/default_types.h"
#include "nxcore/test/objlayout/fake_buffers.h"
#include "nxcore/test/query/qtree_world.h"

namespace {

using nxtest::Int;
using nxtest::Op;

// One Owner object as the model sees it.
struct Obj {
  int age = 0;
  std::string name = "a";
  int scores[4] = {};
  std::vector<int> numbers;
  int x = 0;  // point.x
  std::vector<int> pointsX;
  NxRef ref;
  std::vector<NxRef> refs;
  std::optional<int> maybe;  // the nullable member of the Maybe class
};

class MemberPaths : public nxtest::QTreeTest {
 protected:
  NxMemberParam* Param(NxMetaClass* cls, const char* name) {
    for (u32 i = 0; i < cls->GetNumMemberParams(); ++i) {
      NxMemberParam* p = cls->GetMemberParamAt(i);
      if (p->GetMember()->GetMemberName() == NxString(name)) return p;
    }
    ADD_FAILURE() << name;
    return nullptr;
  }

  // An embedded Point's class part with x.
  void PutPoint(NxBuffer* outer, int x) {
    NxClassBuffer inner(outer, w.point->GetNumVarParams(), w.point->GetFixedParamSize(), 0);
    ASSERT_EQ(inner.WriteMemberStart(Param(w.point, "x")->GetDiskOffset()), 0);
    ASSERT_EQ(inner.Put(&x, NxINT_T, 1), 4);
    ASSERT_EQ(inner.SaveEnd(), 0);
  }

  // The Owner record of the object, written member by member in the
  // class's layout.
  void WriteRecord(NxPersClassBuffer& rec, const Obj& o, u32 claimedNumbers = 0) {
    NxRecordHeader header;
    header.lval = id_.L;
    header.classNumber = nxtest::kOwner.classNumber;
    ASSERT_EQ(rec.WriteHeader(header), 12);
    NxClassBuffer part(&rec, w.owner->GetNumVarParams(), w.owner->GetFixedParamSize(), 0);
    auto at = [&](const char* name) {
      ASSERT_EQ(part.WriteMemberStart(Param(w.owner, name)->GetDiskOffset()), 0);
    };
    int age = o.age;
    at("age");
    ASSERT_GT(part.Put(&age, NxINT_T, 1), 0);
    NxString name(o.name.c_str());
    at("name");
    ASSERT_GT(part.Put(&name, NxSTRING_T, 1), 0);
    int scores[4];
    std::memcpy(scores, o.scores, sizeof scores);
    at("scores");
    ASSERT_GT(part.Put(scores, NxINT_T, 4), 0);
    at("numbers");
    u32 n = claimedNumbers != 0 ? claimedNumbers : static_cast<u32>(o.numbers.size());
    ASSERT_EQ(part.Put(&n, NxU4B_T, 1), 4);
    for (int v : o.numbers) ASSERT_EQ(part.Put(&v, NxINT_T, 1), 4);
    NxRef ref = o.ref;
    at("ref");
    ASSERT_GT(part.Put(&ref, NxREF_T, 1), 0);
    at("refs");
    u32 refs = static_cast<u32>(o.refs.size());
    ASSERT_EQ(part.Put(&refs, NxU4B_T, 1), 4);
    for (NxRef r : o.refs) ASSERT_GT(part.Put(&r, NxREF_T, 1), 0);
    at("point");
    PutPoint(&part, o.x);
    at("points");
    u32 points = static_cast<u32>(o.pointsX.size());
    ASSERT_EQ(part.Put(&points, NxU4B_T, 1), 4);
    for (int x : o.pointsX) PutPoint(&part, x);
    ASSERT_EQ(part.SaveEnd(), 0);
  }

  // The tree on the object's record; the truth value, codes in code.
  int OnRecord(NxQTree* tree, const Obj& o, int& code, NxQSortValue* sorts = nullptr,
               u32 claimedNumbers = 0) {
    u16 found = 0;
    NxPersClassBuffer rec(&resource_, id_, 0, 0, found, NxDEEP);
    WriteRecord(rec, o, claimedNumbers);
    rec.ResetPosition();
    NxClassBuffer part(&rec, w.owner->GetNumVarParams(), w.owner->GetFixedParamSize(), 1);
    NxQTBufCmpArgs arg;
    arg.base = recordBase_;
    arg.classDesc = w.owner;
    arg.classBuffer = &part;
    arg.sortValues = sorts;
    code = 0;
    return tree->Compare(&arg, code);
  }

  // The tree on a record of the class, whose class part `put` writes
  // member by member.
  int OnRecordOf(NxQTree* tree, NxMetaPersClass* cls, const std::function<void(NxClassBuffer&)>& put,
                 int& code) {
    u16 found = 0;
    NxPersClassBuffer rec(&resource_, id_, 0, 0, found, NxDEEP);
    NxRecordHeader header;
    header.lval = id_.L;
    header.classNumber = cls->GetDescId().classNumber;
    EXPECT_EQ(rec.WriteHeader(header), 12);
    {
      NxClassBuffer part(&rec, cls->GetNumVarParams(), cls->GetFixedParamSize(), 0);
      put(part);
      EXPECT_EQ(part.SaveEnd(), 0);
    }
    rec.ResetPosition();
    NxClassBuffer part(&rec, cls->GetNumVarParams(), cls->GetFixedParamSize(), 1);
    NxQTBufCmpArgs arg;
    arg.classDesc = cls;
    arg.classBuffer = &part;
    code = 0;
    return tree->Compare(&arg, code);
  }

  // The object's memory image: the members the memory tests use (the
  // sets of references and points stay zero and are never read).
  struct Image {
    explicit Image(size_t size) : bytes(size, 0) {}
    ~Image() {
      if (name != nullptr) name->~NxString();
      if (numbers != nullptr) numbers->~NxCSet();
    }
    std::vector<u8> bytes;
    NxString* name = nullptr;
    NxCSet* numbers = nullptr;
  };

  void Fill(Image& image, const Obj& o) {
    u8* base = image.bytes.data();
    std::memcpy(base + Param(w.owner, "age")->GetMemOffset(), &o.age, 4);
    image.name = new (base + Param(w.owner, "name")->GetMemOffset()) NxString(o.name.c_str());
    std::memcpy(base + Param(w.owner, "scores")->GetMemOffset(), o.scores, sizeof o.scores);
    std::memcpy(base + Param(w.owner, "point")->GetMemOffset() + Param(w.point, "x")->GetMemOffset(),
                &o.x, 4);
    NxMemberParam* numbers = Param(w.owner, "numbers");
    ASSERT_GE(numbers->GetMemSize(), sizeof(NxCSet));
    image.numbers = new (base + numbers->GetMemOffset()) NxCSet(4, NxDIRECT, nullptr, 0);
    ASSERT_EQ(image.numbers->SetupForType(NxINT_T), 0);
    for (int v : o.numbers) {
      int copy = v;
      ASSERT_GE(image.numbers->baseAppend(&copy), 0);
    }
  }

  int InMemory(NxQTree* tree, const Obj& o, int& code, NxQSortValue* sorts = nullptr) {
    Image image(w.owner->GetMemSize());
    Fill(image, o);
    NxQTMemoryCmpArgs arg;
    arg.sortValues = sorts;
    EXPECT_EQ(arg._InitCompare(nullptr, 0, image.bytes.data(), w.owner), 0);
    code = 0;
    return tree->Compare(&arg, code);
  }

  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr tm_{nullptr, NxTHREADMGR_ALL_CS};
  nxtest::BufferResource resource_{&tm_};
  NxObjId id_ = nxtest::MakeId(42);
  // The database a record's references are read from; none by default.
  NxBase* recordBase_ = nullptr;
};

// ---- The model property ----------------------------------------------------------

struct Pred {
  std::function<void(NxQuery&)> write;
  std::function<bool(const Obj&)> eval;
  std::string text;
};

bool Rel(u16 op, int c) {
  return ((op & NxCMP_EQ) != 0 && c == 0) || ((op & NxCMP_LT) != 0 && c < 0) ||
         ((op & NxCMP_GT) != 0 && c > 0);
}

const u16 kRelations[] = {NxCMP_EQ, NxCMP_LT, NxCMP_GT, NxCMP_LTE, NxCMP_GTE, NxCMP_NEQ};
const char* const kNames[] = {"a", "ab", "b", "ba", "c"};

Pred AgeLeaf(u16 op, int v) {
  return {[=](NxQuery& q) { Int(q, nxtest::kAge, v, op); },
          [=](const Obj& o) { return Rel(op, o.age < v ? -1 : o.age > v); },
          "age" + std::to_string(op) + std::to_string(v)};
}

// Some (the one) embedded point has x op v.
Pred PointLeaf(u16 op, int v) {
  return {[=](NxQuery& q) {
            auto* sub = new NxQuery(NxPREFIX);
            Int(*sub, 0, v, op, nxtest::kPoint);
            ASSERT_EQ(q.PutSubQuery(nxtest::kOwner, nxtest::kPointM, sub, 1, NxCMP_GTE, &nxtest::kPoint), 0);
          },
          [=](const Obj& o) { return Rel(op, o.x < v ? -1 : o.x > v); }, "point.x" + std::to_string(op) + std::to_string(v)};
}

Pred Leaf(std::mt19937& r) {
  const u16 op = kRelations[r() % 6];
  const int v = static_cast<int>(r() % 5);
  const std::string ops = std::to_string(op);
  switch (r() % 5) {
    case 0:
      return AgeLeaf(op, v);
    case 1: {
      const std::string s = kNames[r() % 5];
      return {[=](NxQuery& q) { nxtest::Text(q, nxtest::kName, s.c_str(), op); },
              [=](const Obj& o) { return Rel(op, o.name.compare(s)); }, "name" + ops + s};
    }
    case 2:
    case 3: {
      // A count condition over the four scores: EXIST, FORALL or exactly k.
      const int kind = static_cast<int>(r() % 3);
      const u32 k = r() % 3;
      const u32 count = kind == 0 ? 1 : kind == 1 ? 0xFFFFFFFF : k;
      const u16 countOp = kind == 0 ? NxCMP_GTE : NxCMP_EQ;
      return {[=](NxQuery& q) {
                ASSERT_EQ(q.PutMember(nxtest::kOwner, nxtest::kScores, NxINT_T, 1, &v, op, count,
                                      countOp),
                          0);
              },
              [=](const Obj& o) {
                u32 hits = 0;
                for (int s : o.scores) hits += Rel(op, s < v ? -1 : s > v) ? 1 : 0;
                return kind == 0 ? hits >= 1 : kind == 1 ? hits == 4 : hits == k;
              },
              "scores" + ops + std::to_string(v) + "#" + std::to_string(kind) + std::to_string(k)};
    }
    default:
      return PointLeaf(op, v);
  }
}

// Random predicates of the leaves over NOT and the given operators: of
// the draws, the first `leaves` make a leaf, the next the operators in
// turn, the last a NOT.
using LeafGen = Pred (*)(std::mt19937&);
Pred Compose(std::mt19937& r, int depth, LeafGen leaf, u32 leaves, const std::vector<u8>& ops) {
  const u32 pick = depth > 0 ? r() % (leaves + static_cast<u32>(ops.size()) + 1) : 0;
  if (pick < leaves) return leaf(r);
  Pred a = Compose(r, depth - 1, leaf, leaves, ops);
  if (pick == leaves + ops.size()) {
    return {[=](NxQuery& q) {
              Op(q, NxNOT);
              a.write(q);
            },
            [=](const Obj& o) { return !a.eval(o); }, "NOT(" + a.text + ")"};
  }
  Pred b = Compose(r, depth - 1, leaf, leaves, ops);
  const u8 op = ops[pick - leaves];
  const char* name = op == NxAND ? "AND" : op == NxOR ? "OR" : op == NxXOR ? "XOR" : "NXOR";
  return {[=](NxQuery& q) {
            Op(q, op);
            a.write(q);
            b.write(q);
          },
          [=](const Obj& o) {
            const bool x = a.eval(o);
            const bool y = b.eval(o);
            return op == NxAND ? x && y : op == NxOR ? x || y : op == NxXOR ? x != y : x == y;
          },
          std::string(name) + "(" + a.text + "," + b.text + ")"};
}

Pred Gen(std::mt19937& r, int depth) { return Compose(r, depth, Leaf, 4, {NxAND, NxOR, NxXOR, NxNXOR}); }

Obj RandomObj(std::mt19937& r) {
  Obj o;
  o.age = static_cast<int>(r() % 5);
  o.name = kNames[r() % 5];
  for (int& s : o.scores) s = static_cast<int>(r() % 5);
  o.x = static_cast<int>(r() % 5);
  return o;
}

TEST_F(MemberPaths, RecordsAndMemoryAnswerAsTheModelForRandomPredicates) {
  std::mt19937 r(20261217);
  std::vector<Obj> objects;
  for (int i = 0; i < 12; ++i) objects.push_back(RandomObj(r));
  for (int round = 0; round < 150; ++round) {
    const Pred p = Gen(r, 3);
    SCOPED_TRACE(p.text);
    auto b = BuildOf(p.write);
    ASSERT_EQ(b.rc, 0);
    for (const Obj& o : objects) {
      int code = 0;
      const int onRecord = OnRecord(b.tree.get(), o, code);
      ASSERT_EQ(code, 0);
      const int inMemory = InMemory(b.tree.get(), o, code);
      ASSERT_EQ(code, 0);
      EXPECT_EQ(onRecord != 0, p.eval(o)) << "record, age " << o.age << " x " << o.x;
      EXPECT_EQ(inMemory != 0, p.eval(o)) << "memory";
    }
  }
}

// ---- Sets and counts in records ------------------------------------------------

TEST_F(MemberPaths, TheValuesOfASetAreCountedByTheConditionInRecordsAndInMemory) {
  struct Case {
    const char* what;
    u32 count;
    u16 countOp;
    std::vector<int> numbers;
    int truth;
  };
  const Case cases[] = {
      {"EXIST with a hit", 1, NxCMP_GTE, {1, 7, 3}, 1},
      {"EXIST without", 1, NxCMP_GTE, {1, 2, 3}, 0},
      {"FORALL over all", 0xFFFFFFFF, NxCMP_EQ, {7, 7}, 1},
      {"FORALL with a miss", 0xFFFFFFFF, NxCMP_EQ, {7, 1}, 0},
      {"FORALL over an empty set", 0xFFFFFFFF, NxCMP_EQ, {}, 1},
      {"EXIST over an empty set", 1, NxCMP_GTE, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = BuildOf([&](NxQuery& q) {
      const int v = 7;
      ASSERT_EQ(q.PutMember(nxtest::kOwner, nxtest::kNumbers, NxINT_T, 1, &v, NxCMP_EQ, c.count,
                            c.countOp),
                0);
    });
    ASSERT_EQ(b.rc, 0);
    Obj o;
    o.numbers = c.numbers;
    int code = 0;
    EXPECT_EQ(OnRecord(b.tree.get(), o, code), c.truth);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(InMemory(b.tree.get(), o, code), c.truth) << "memory";
    EXPECT_EQ(code, 0);
  }
}

TEST_F(MemberPaths, ASetCountPastTheRecordIsAnOverflowNotARead) {
  auto b = BuildOf([](NxQuery& q) {
    // Exactly two sevens: every value is read, none stops the walk early.
    const int v = 7;
    ASSERT_EQ(q.PutMember(nxtest::kOwner, nxtest::kNumbers, NxINT_T, 1, &v, NxCMP_EQ, 2, NxCMP_EQ),
              0);
  });
  ASSERT_EQ(b.rc, 0);
  Obj o;
  o.numbers = {7, 7};
  int code = 0;
  // The stored count claims a million values; the walk ends at the record.
  EXPECT_EQ(OnRecord(b.tree.get(), o, code, nullptr, 1000000), 0);
  EXPECT_EQ(code, ERR_NX_OVERFLOW);
}

TEST_F(MemberPaths, EmbeddedObjectsOfASetInARecordAreWalkedOneByOne) {
  struct Case {
    const char* what;
    u32 count;
    u16 countOp;
    std::vector<int> xs;
    int truth;
  };
  const Case cases[] = {
      {"EXIST", 1, NxCMP_GTE, {1, 4, 2}, 1},
      {"EXIST without", 1, NxCMP_GTE, {1, 2}, 0},
      {"FORALL", 0xFFFFFFFF, NxCMP_EQ, {4, 4}, 1},
      {"FORALL with a miss", 0xFFFFFFFF, NxCMP_EQ, {4, 1}, 0},
      {"FORALL over none", 0xFFFFFFFF, NxCMP_EQ, {}, 1},
      {"exactly two", 2, NxCMP_EQ, {4, 1, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = BuildOf([&](NxQuery& q) {
      auto* sub = new NxQuery(NxPREFIX);
      Int(*sub, 0, 4, NxCMP_EQ, nxtest::kPoint);
      ASSERT_EQ(q.PutSubQuery(nxtest::kOwner, nxtest::kPoints, sub, c.count, c.countOp,
                              &nxtest::kPoint),
                0);
    });
    ASSERT_EQ(b.rc, 0);
    // A condition after the set reads past all of its parts.
    Obj o;
    o.pointsX = c.xs;
    int code = 0;
    EXPECT_EQ(OnRecord(b.tree.get(), o, code), c.truth);
    EXPECT_EQ(code, 0);
  }
}

// ---- NULL, negation and references ---------------------------------------------

TEST_F(MemberPaths, NotLessAndGreaterOrEqualAgree) {
  auto notLess = BuildOf([](NxQuery& q) {
    Op(q, NxNOT);
    Int(q, nxtest::kAge, 1, NxCMP_LT);
  });
  auto atLeast = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 1, NxCMP_GTE); });
  ASSERT_EQ(notLess.rc, 0);
  ASSERT_EQ(atLeast.rc, 0);
  for (int age : {-1, 0, 1, 2}) {
    SCOPED_TRACE(age);
    Obj o;
    o.age = age;
    int code = 0;
    EXPECT_EQ(OnRecord(notLess.tree.get(), o, code), OnRecord(atLeast.tree.get(), o, code));
    EXPECT_EQ(InMemory(notLess.tree.get(), o, code), InMemory(atLeast.tree.get(), o, code));
  }
}

TEST_F(MemberPaths, AStoredReferenceIsComparedWithTheGivenOne) {
  NxRef target;
  target.oid.L = 9;
  target.oid.H = 1;
  target.clid = nxtest::kTarget;
  auto b = BuildOf([&](NxQuery& q) {
    NxOnDemand od(target, nullptr);
    ASSERT_EQ(q.PutObjId(nxtest::kOwner, nxtest::kRef, 1, od, 1, 0), 0);
  });
  ASSERT_EQ(b.rc, 0);
  Obj o;
  o.ref = target;
  int code = 0;
  EXPECT_EQ(OnRecord(b.tree.get(), o, code), 1);
  EXPECT_EQ(code, 0);
  o.ref.oid.L = 10;
  EXPECT_EQ(OnRecord(b.tree.get(), o, code), 0);
  EXPECT_EQ(code, 0);
}

TEST_F(MemberPaths, AnUnreadableMemberIsAnErrorNotAMiss) {
  auto b = BuildOf([](NxQuery& q) { Int(q, nxtest::kAge, 1, NxCMP_EQ); });
  ASSERT_EQ(b.rc, 0);
  // A record argument without class description finds no member.
  NxQTBufCmpArgs none;
  int code = 0;
  EXPECT_EQ(b.tree->Compare(&none, code), 0);
  EXPECT_LT(code, 0);
  // A memory argument without image cannot be positioned.
  NxQTMemoryCmpArgs empty;
  empty.metaClass = w.owner;
  code = 0;
  EXPECT_EQ(b.tree->Compare(&empty, code), 0);
  EXPECT_EQ(code, ERR_NX_ILLEGAL_PARAMETER);
}

// ---- Sort values -----------------------------------------------------------------

TEST_F(MemberPaths, ASortMemberTakesItsValueFromTheRecordAndFromMemory) {
  auto b = BuildOf([](NxQuery& q) {
    Op(q, NxAND);
    Int(q, nxtest::kAge, 100, NxCMP_LT);
    nxtest::Sort(q, nxtest::kAge);
  });
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.sorts, 1);
  Obj o;
  o.age = 5;
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "record");
    NxQSortValue* sorts = NxQSortValue::AllocArray(1);
    ASSERT_NE(sorts, nullptr);
    int code = 0;
    EXPECT_EQ(memory ? InMemory(b.tree.get(), o, code, sorts) : OnRecord(b.tree.get(), o, code, sorts),
              1);
    EXPECT_EQ(code, 0);
    EXPECT_NE(sorts[0].flags & NxQSortValue::kFixed, 0);
    ASSERT_NE(sorts[0].data, nullptr);
    // The slot holds the key form of the value, the same as an index key.
    const u32 stored = types_->DiskLenGet(NxINT_T, &o.age, NX_FORMAT_RECORD, 1);
    std::vector<u8> record(stored);
    types_->Store(NxINT_T, record.data(), &o.age, NX_FORMAT_RECORD, 1);
    const u32 keyLength = types_->DiskLenGet(NxINT_T, record.data(), 0x81, 1, NX_FORMAT_RECORD);
    std::vector<u8> key(keyLength);
    types_->Translate(NxINT_T, key.data(), 0x81, keyLength, record.data(), NX_FORMAT_RECORD, stored, 1);
    ASSERT_EQ(sorts[0].length, keyLength);
    EXPECT_EQ(std::memcmp(sorts[0].data, key.data(), keyLength), 0);
    NxQSortValue::FreeArray(sorts);
  }
}

// ---- The seal check ----------------------------------------------------------------

TEST_F(MemberPaths, TheSealCheckComparesTheStoredSealWithTheExpectedOne) {
  NxMetaPersClass* sealed = w.dict.PersClass("Sealed", 140);
  w.dict.Basic(sealed, "n", NxINT_T);
  w.dict.Basic(sealed, "seal", NxSEAL_T);
  ASSERT_EQ(sealed->Prepare(), 0);
  NxMemberParam* sealParam = Param(sealed, "seal");
  const NxSeal stored(1, 2, 3);
  auto onRecord = [&](NxQTree* tree, int& code) {
    return OnRecordOf(tree, sealed, [&](NxClassBuffer& part) {
      int n = 5;
      EXPECT_EQ(part.WriteMemberStart(Param(sealed, "n")->GetDiskOffset()), 0);
      EXPECT_GT(part.Put(&n, NxINT_T, 1), 0);
      NxSeal seal = stored;
      EXPECT_EQ(part.WriteMemberStart(sealParam->GetDiskOffset()), 0);
      EXPECT_GT(part.Put(&seal, NxSEAL_T, 1), 0);
    }, code);
  };
  struct Case {
    const char* what;
    NxSeal expected;
    int truth;
  };
  const Case cases[] = {
      {"the same seal", NxSeal(1, 2, 3), 1},
      {"another low part", NxSeal(1, 2, 4), 0},
      {"another high part", NxSeal(9, 2, 3), 0},
      {"a zero seal", NxSeal(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NxQTSealCheckElem check(types_, sealParam);
    ASSERT_EQ(check.AttachValue(c.expected), 0);
    int code = 0;
    EXPECT_EQ(onRecord(&check, code), c.truth);
    EXPECT_EQ(code, 0);
  }
  // Without an expected seal nothing matches; keys and merges decide
  // nothing.
  NxQTSealCheckElem bare(types_, sealParam);
  int code = 0;
  EXPECT_EQ(onRecord(&bare, code), 0);
  NxQTXCmpArgs key;
  EXPECT_EQ(bare.Compare(&key, code), 1);
}

// ---- Deferred references in memory ----------------------------------------------

TEST_F(MemberPaths, UnloadedReferencesAreDeferredAndAnsweredInTheMergePass) {
  auto b = BuildOf([](NxQuery& q) {
    auto* sub = new NxQuery(NxPREFIX);
    Int(*sub, 0, 3, NxCMP_EQ, nxtest::kTarget);
    ASSERT_EQ(q.PutSubQuery(nxtest::kOwner, nxtest::kRef, sub, 1, NxCMP_GTE, &nxtest::kTarget), 0);
  });
  ASSERT_EQ(b.rc, 0);
  NxSubClassElem* e = b.tree->cast2NxSubClassElem();
  ASSERT_NE(e, nullptr);
  e->SetRefListIndex(0);
  NxRef target;
  target.oid.L = 9;
  target.oid.H = 1;
  target.clid = nxtest::kTarget;
  Obj o;
  Image image(w.owner->GetMemSize());
  Fill(image, o);
  u8* at = image.bytes.data() + Param(w.owner, "ref")->GetMemOffset();
  auto* od = new (at) NxOnDemand(target, nullptr);
  NxQTMemoryCmpArgs arg;
  ASSERT_EQ(arg.MakeLists(1), 0);
  ASSERT_EQ(arg._InitCompare(nullptr, 4, image.bytes.data(), w.owner), 0);
  arg.objectIndex = 4;
  int code = 0;
  // Not compared yet: a candidate, with the reference collected.
  EXPECT_EQ(b.tree->Compare(&arg, code), 1);
  EXPECT_EQ(code, WRN_NX_UNCOMPARED);
  NxQRefList* list = arg.GetList(0);
  ASSERT_EQ(list->GetCount(), 1u);
  NxQRef collected;
  ASSERT_EQ(list->Get(collected, 0, NxSTART), 0);
  EXPECT_EQ(collected.ref.oid.L, 9u);
  EXPECT_EQ(collected.position, 4u);
  EXPECT_EQ(list->queryTree, e);
  // The deferred query's answer decides in the merge pass.
  for (bool matched : {true, false}) {
    SCOPED_TRACE(matched);
    NxQRef record = collected;
    record.state = matched ? NxQRef::kMatched : NxQRef::kNotMatched;
    ASSERT_EQ(list->Seek(0, NxSTART), 0);
    ASSERT_EQ(list->Put(record), 0);
    NxQTMemMergeArgs merge(&arg);
    code = 0;
    EXPECT_EQ(b.tree->Compare(&merge, code), matched ? 1 : 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(list->GetCount(), 0u);  // taken from the list
    ASSERT_EQ(list->Append(collected), 0);
  }
  // A failed object's references are dropped again.
  ASSERT_EQ(arg._InitCompare(nullptr, 5, image.bytes.data(), w.owner), 0);
  EXPECT_EQ(b.tree->Compare(&arg, code), 1);
  EXPECT_EQ(list->GetCount(), 2u);
  arg.UndoLastCompare();
  EXPECT_EQ(list->GetCount(), 1u);
  od->~NxOnDemand();
}

// ---- The optimizer's runs over the model -------------------------------------------

// Names that differ only in case, compared exactly or ignoring case.
const char* const kCaseNames[] = {"a", "A", "ab", "AB", "b"};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The leaves of the optimizer model: those of the member model beside
// names under case modifiers, sets of values and sets of embedded points.
Pred OptimizerLeaf(std::mt19937& r) {
  const u16 op = kRelations[r() % 6];
  const int v = static_cast<int>(r() % 5);
  const std::string ops = std::to_string(op);
  switch (r() % 7) {
    case 0:
    case 1:
      return AgeLeaf(op, v);
    case 2: {
      // Exact, ignoring case, ignoring diacritics or both: two conditions
      // under other modifiers must not be merged as if they had the same.
      const std::string s = kCaseNames[r() % 5];
      const u16 modifiers[] = {0, NxCMP_IGNORECASE, NxCMP_IGNOREDIACRITICS,
                               static_cast<u16>(NxCMP_IGNORECASE | NxCMP_IGNOREDIACRITICS)};
      const u16 modifier = modifiers[r() % 4];
      const bool ignoreCase = (modifier & NxCMP_IGNORECASE) != 0;
      const u16 eq = r() % 2 == 0 ? NxCMP_EQ : NxCMP_NEQ;
      return {[=](NxQuery& q) { nxtest::Text(q, nxtest::kName, s.c_str(), static_cast<u16>(eq | modifier)); },
              [=](const Obj& o) {
                const bool same = ignoreCase ? Lower(o.name) == Lower(s) : o.name == s;
                return eq == NxCMP_EQ ? same : !same;
              },
              std::string("name") + (modifier != 0 ? "~" + std::to_string(modifier) : "") + std::to_string(eq) + s};
    }
    case 3:
      return {[=](NxQuery& q) {
                ASSERT_EQ(q.PutMember(nxtest::kOwner, nxtest::kNumbers, NxINT_T, 1, &v, op, 1, NxCMP_GTE), 0);
              },
              [=](const Obj& o) {
                for (int n : o.numbers) {
                  if (Rel(op, n < v ? -1 : n > v)) return true;
                }
                return false;
              },
              "numbers" + ops + std::to_string(v)};
    case 4:
      return PointLeaf(op, v);
    default: {
      // Some point of the set satisfies both conditions on x.
      const u16 op2 = kRelations[r() % 6];
      const int v2 = static_cast<int>(r() % 5);
      const bool both = r() % 2 == 0;
      return {[=](NxQuery& q) {
                auto* sub = new NxQuery(NxPREFIX);
                if (both) Op(*sub, NxAND);
                Int(*sub, 0, v, op, nxtest::kPoint);
                if (both) Int(*sub, 0, v2, op2, nxtest::kPoint);
                ASSERT_EQ(q.PutSubQuery(nxtest::kOwner, nxtest::kPoints, sub, 1, NxCMP_GTE, &nxtest::kPoint), 0);
              },
              [=](const Obj& o) {
                for (int x : o.pointsX) {
                  if (Rel(op, x < v ? -1 : x > v) && (!both || Rel(op2, x < v2 ? -1 : x > v2))) return true;
                }
                return false;
              },
              "points(x" + ops + std::to_string(v) + (both ? " AND x" + std::to_string(op2) + std::to_string(v2) : "") +
                  ")"};
    }
  }
}

// ANDs and ORs most of the time: they are what the rules rewrite.
Pred OptimizerGen(std::mt19937& r, int depth) {
  return Compose(r, depth, OptimizerLeaf, 3, {NxAND, NxAND, NxOR, NxXOR});
}

// The member model's world with indexes on age, name, point.x, the x of
// the points, a compound over age and name and one over age and point.x,
// in the in-memory index service.
class OptimizedPaths : public MemberPaths {
 protected:
  OptimizedPaths() : base(&w.dict) {}
  void SetUp() override {
    MemberPaths::SetUp();
    base.admin.SetDBIdxDescList(new NxDBIdxDescList(8));
    const char* names[] = {"", "byAge", "byName", "byPointX", "byPointsX", "byAgeName", "byAgePointX"};
    for (const char* name : names) {
      auto* d = new NxDBIdxDescEntry();
      d->classNumber = nxtest::kOwner.classNumber;
      d->indexName = name;
      d->state = NxDBIDXDESC_STATE_ACTIVE;
      ASSERT_EQ(base.admin.GetDBIdxDescList()->AppendPtr(d), 0);
    }
    auto member = [&](NxMetaClass* cls, u16 index) {
      return static_cast<NxMember*>(cls->GetMemberSet().nts_Element(index));
    };
    Add(new NxIndexTypeMP(member(w.owner, nxtest::kAge), NxINT_T), "byAge", 1);
    Add(new NxIndexTypeMP(member(w.owner, nxtest::kName), NxSTRING_T), "byName", 2);
    for (u16 m : {nxtest::kPointM, nxtest::kPoints}) {
      auto* path = new NxIndexClassMP(member(w.owner, m));
      auto* x = new NxIndexTypeMP(member(w.point, 0), NxINT_T);
      x->classHandle = w.owner->GetHandle();
      x->logicalIndexId = m == nxtest::kPointM ? 3 : 4;
      path->SetSubPath(x);
      Add(path, m == nxtest::kPointM ? "byPointX" : "byPointsX", x->logicalIndexId);
    }
    // A compound over age and name: the index choice folds ANDed
    // conditions on both into one element.
    auto* compound = new NxIndexCompoundMP();
    for (auto [m, type] : {std::pair{nxtest::kAge, NxINT_T}, std::pair{nxtest::kName, NxSTRING_T}}) {
      auto* component = new NxIndexTypeMP(member(w.owner, m), static_cast<u8>(type));
      component->classHandle = w.owner->GetHandle();
      component->logicalIndexId = 5;
      ASSERT_EQ(compound->AppendComponent(component), 0);
    }
    Add(compound, "byAgeName", 5);
    // A compound over age and the x of the embedded point: a condition on
    // age ANDed with one on point.x joins it from inside the sub-query.
    auto* withPoint = new NxIndexCompoundMP();
    auto* age = new NxIndexTypeMP(member(w.owner, nxtest::kAge), NxINT_T);
    age->classHandle = w.owner->GetHandle();
    age->logicalIndexId = 6;
    ASSERT_EQ(withPoint->AppendComponent(age), 0);
    auto* point = new NxIndexClassMP(member(w.owner, nxtest::kPointM));
    auto* x = new NxIndexTypeMP(member(w.point, 0), NxINT_T);
    x->classHandle = w.owner->GetHandle();
    x->logicalIndexId = 6;
    point->SetSubPath(x);
    point->classHandle = w.owner->GetHandle();
    point->logicalIndexId = 6;
    ASSERT_EQ(withPoint->AppendComponent(point), 0);
    Add(withPoint, "byAgePointX", 6);
    // The service describes every compound's key as an int and 16 bytes;
    // the trees are evaluated on records, where key lengths play no part.
    base.admin.service.keyLengths = {4, 16};
    NxBucket* found = nullptr;
    ASSERT_EQ(base.manager.GetBucket(nxtest::kOwner, found, 1), 0);
    bucket = dynamic_cast<NxLocalBucket*>(found);
  }
  void Add(NxIndexMP* path, const char* name, i16 id) {
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = name;
    entry->serviceName = DEFINDEXNAME;
    path->classHandle = w.owner->GetHandle();
    path->logicalIndexId = id;
    path->schemaEntry = entry.get();
    entries.push_back(std::move(entry));
    ASSERT_EQ(w.owner->AppendDefIdxParm(path), 0);
  }

  // The trees Run_NoIndex, Run_Memory and Run_UseIndex leave of the
  // predicate answer on the record of each object as the unoptimized tree
  // does, and that as the model does. The record comparison of this
  // world's type manager does not fold case or diacritics: where a name is
  // compared under a modifier, the unoptimized tree is the reference and
  // the model is not asked.
  void ExpectEveryRunAnswers(const Pred& p, const std::vector<Obj>& objects) {
    auto unoptimized = BuildOf(p.write);
    ASSERT_EQ(unoptimized.rc, 0);
    std::vector<std::pair<const char*, nxtest::Tree>> runs;
    {
      auto b = BuildOf(p.write);
      NxQTElem* root = b.tree.release();
      NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
      const int rc = optimizer.Run_NoIndex(root);
      runs.emplace_back("without indexes", nxtest::Tree(root));
      ASSERT_GE(rc, 0);
    }
    {
      auto b = BuildOf(p.write);
      NxQTElem* root = b.tree.release();
      NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
      u16 lists = 0;
      const int rc = optimizer.Run_Memory(root, &lists);
      runs.emplace_back("in memory", nxtest::Tree(root));
      ASSERT_GE(rc, 0);
    }
    NxClassId cls = nxtest::kOwner;
    NxQPlan plan(cls, bucket);
    {
      auto b = BuildOf(p.write);
      plan.SetQTree(b.tree.release());
      NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
      ASSERT_GE(optimizer.Run_UseIndex(plan), 0);
    }
    const bool modelDecides = p.text.find('~') == std::string::npos;
    for (const Obj& o : objects) {
      int code = 0;
      const bool want = OnRecord(unoptimized.tree.get(), o, code) != 0;
      ASSERT_GE(code, 0);
      if (modelDecides) {
        ASSERT_EQ(want, p.eval(o)) << "unoptimized";
      }
      for (const auto& run : runs) {
        EXPECT_EQ(OnRecord(run.second.get(), o, code) != 0, want) << run.first << " " << nxtest::Shape(run.second.get());
        EXPECT_GE(code, 0) << run.first;
      }
      EXPECT_EQ(OnRecord(plan.GetQTree(), o, code) != 0, want) << "with indexes " << nxtest::Shape(plan.GetQTree());
      EXPECT_GE(code, 0) << "with indexes";
    }
  }

  nxtest::BucketBase base;
  NxLocalBucket* bucket = nullptr;
  std::vector<std::unique_ptr<NxIdxEntry>> entries;
};

Obj RandomSetObj(std::mt19937& r) {
  Obj o = RandomObj(r);
  o.name = kCaseNames[r() % 5];
  for (u32 n = r() % 4; n > 0; --n) o.numbers.push_back(static_cast<int>(r() % 5));
  for (u32 n = r() % 4; n > 0; --n) o.pointsX.push_back(static_cast<int>(r() % 5));
  return o;
}

TEST_F(OptimizedPaths, TheTreesOfEveryRunAnswerAsTheUnoptimizedTreeAndTheModel) {
  std::mt19937 r(20261218);
  std::vector<Obj> objects;
  for (int i = 0; i < 16; ++i) objects.push_back(RandomSetObj(r));
  for (int round = 0; round < 200; ++round) {
    // Every rule on first, then each at random.
    nxtest::RuleSwitches rules;
    for (short rule = 1; rule <= 137; ++rule) rules.Set(rule, round < 20 || r() % 4 != 0);
    const Pred p = OptimizerGen(r, 3);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + p.text);
    ExpectEveryRunAnswers(p, objects);
    if (HasFailure()) return;
  }
}


// ---- Sub-queries into referenced objects ------------------------------------------

// The ids of the targets 1 to 5 (object numbers); 0 is no target.
const int kTargetIds[] = {-1, 3, 1, 4, 0, 2};
constexpr u32 kTargets = 5;

NxRef TargetRef(u32 n) {
  NxRef ref;
  if (n == 0) return ref;
  ref.oid.L = n;
  ref.oid.H = 1;
  ref.clid = nxtest::kTarget;
  return ref;
}

// Some target, through the single reference or through the set of
// references, has an id that satisfies the sub-query: one condition or
// two ANDed. A null reference refers to nothing that satisfies it.
Pred RefLeaf(std::mt19937& r) {
  const u16 op = kRelations[r() % 6];
  const int v = static_cast<int>(r() % 5);
  const u16 op2 = kRelations[r() % 6];
  const int v2 = static_cast<int>(r() % 5);
  const bool both = r() % 2 == 0;
  const bool set = r() % 2 == 0;
  // "Some target" as a plain sub-query or with its count written out.
  const u16 countOp = r() % 3 != 0 ? 0 : NxCMP_GTE;
  return {[=](NxQuery& q) {
            auto* sub = new NxQuery(NxPREFIX);
            if (both) Op(*sub, NxAND);
            Int(*sub, 0, v, op, nxtest::kTarget);
            if (both) Int(*sub, 0, v2, op2, nxtest::kTarget);
            ASSERT_EQ(q.PutSubQuery(nxtest::kOwner, set ? nxtest::kRefs : nxtest::kRef, sub, 1, countOp,
                                    &nxtest::kTarget),
                      0);
          },
          [=](const Obj& o) {
            const std::vector<NxRef> targets = set ? o.refs : std::vector<NxRef>{o.ref};
            for (const NxRef& t : targets) {
              if (t.oid.L == 0) continue;
              const int id = kTargetIds[t.oid.L];
              if (Rel(op, id < v ? -1 : id > v) && (!both || Rel(op2, id < v2 ? -1 : id > v2))) return true;
            }
            return false;
          },
          std::string(set ? "refs" : "ref") + "(id" + std::to_string(op) + std::to_string(v) +
              (both ? " AND id" + std::to_string(op2) + std::to_string(v2) : "") + ")"};
}

// Two of three leaves go through references, so that the rewrites of two
// sub-queries on one member meet often.
Pred RefMixLeaf(std::mt19937& r) { return r() % 3 != 0 ? RefLeaf(r) : OptimizerLeaf(r); }

Pred RefGen(std::mt19937& r, int depth) { return Compose(r, depth, RefMixLeaf, 3, {NxAND, NxAND, NxOR, NxXOR}); }

// The optimizer's world with the targets' records: a read of a target
// builds its record from kTargetIds, so that a sub-query into a referenced
// object is compared on the target as the database would read it.
class ReferencedPaths : public OptimizedPaths {
 protected:
  void SetUp() override {
    OptimizedPaths::SetUp();
    recordBase_ = &base;
    base.admin.fillRecord = [this](NxPersClassBuffer* record, const NxRef& ref) { return FillTarget(record, ref); };
  }
  int FillTarget(NxPersClassBuffer* record, const NxRef& ref) {
    if (ref.clid.classNumber != nxtest::kTarget.classNumber || ref.oid.L == 0 || ref.oid.L > kTargets) {
      return ERR_NX_ALREADY_DELETED;
    }
    ++targetReads;
    infos.push_back(std::make_unique<NxBufInfo>(nullptr, 16, 0, 32));
    record->Adopt(infos.back().get());
    NxRef at = ref;
    at.clid = w.target->GetDescId();
    NxRecordHeader header(at);
    if (record->WriteHeader(header) != 12) return ERR_NX_BUFFER_CORRUPTED;
    NxClassBuffer part(record, w.target->GetNumVarParams(), w.target->GetFixedParamSize(), 0);
    int id = kTargetIds[ref.oid.L];
    if (part.WriteMemberStart(Param(w.target, "id")->GetDiskOffset()) != 0 || part.Put(&id, NxINT_T, 1) <= 0 ||
        part.SaveEnd() != 0) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    return 0;
  }

  std::deque<std::unique_ptr<NxBufInfo>> infos;
  int targetReads = 0;
};

Obj RandomReferringObj(std::mt19937& r) {
  Obj o = RandomSetObj(r);
  o.ref = TargetRef(r() % (kTargets + 1));
  for (u32 n = r() % 4; n > 0; --n) o.refs.push_back(TargetRef(r() % (kTargets + 1)));
  return o;
}

// Sub-queries into referenced objects, single and in sets, null references
// among them, under negations and with the optimizer's other leaves: the
// trees of the three runs answer on every record, its targets read as the
// database would read them, as the unoptimized tree and the model do.
TEST_F(ReferencedPaths, TheTreesOfEveryRunAnswerAsTheModelThroughReferences) {
  std::mt19937 r(20261219);
  std::vector<Obj> objects;
  for (int i = 0; i < 16; ++i) objects.push_back(RandomReferringObj(r));
  int throughReferences = 0;
  for (int round = 0; round < 600; ++round) {
    nxtest::RuleSwitches rules;
    for (short rule = 1; rule <= 137; ++rule) rules.Set(rule, round < 20 || r() % 4 != 0);
    const Pred p = RefGen(r, 3);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + p.text);
    const int readsBefore = targetReads;
    ExpectEveryRunAnswers(p, objects);
    if (targetReads != readsBefore) ++throughReferences;
    if (HasFailure()) return;
  }
  // Most rounds read targets: the sub-queries were compared, not folded away.
  EXPECT_GT(throughReferences, 100);
}


// ---- A nullable member through the optimizer -----------------------------------------------

// Maybe (160) has the nullable int n and the int m. A null n sorts before
// every value and equals only a null.
const NxClassId kMaybe(160, 0);
enum MaybeMember : u16 { kMaybeN, kMaybeM };

class NullablePaths : public MemberPaths {
 protected:
  NullablePaths() {
    maybe = w.dict.PersClass("Maybe", kMaybe.classNumber);
    w.dict.Basic(maybe, "n", NxNULL_INT_T);
    w.dict.Basic(maybe, "m", NxINT_T);
    prepared = maybe->Prepare() == 0;
  }
  void SetUp() override {
    MemberPaths::SetUp();
    ASSERT_TRUE(prepared);
  }
  nxtest::Built BuildOn(const Write& write) {
    nxtest::Built b;
    NxQTElem* root = nullptr;
    b.rc = TreeBuild(maybe, Query(write), 0, b.sorts, root, nullptr);
    b.tree.reset(root);
    return b;
  }
  // The tree on the record of a Maybe with n (null when empty) and m
  // (the object's age).
  int OnMaybe(NxQTree* tree, const Obj& o, int& code) {
    return OnRecordOf(tree, maybe, [&](NxClassBuffer& part) {
      NxNull_int n;
      if (o.maybe.has_value()) n = *o.maybe;
      int m = o.age;
      EXPECT_EQ(part.WriteMemberStart(Param(maybe, "n")->GetDiskOffset()), 0);
      EXPECT_GT(part.Put(&n, NxNULL_INT_T, 1), 0);
      EXPECT_EQ(part.WriteMemberStart(Param(maybe, "m")->GetDiskOffset()), 0);
      EXPECT_GT(part.Put(&m, NxINT_T, 1), 0);
    }, code);
  }

  nxtest::BucketBase base{&w.dict};
  NxMetaPersClass* maybe = nullptr;
  bool prepared = false;
};

// n compared with a value or with null, m with a value; null below all.
Pred MaybeLeaf(std::mt19937& r) {
  const u16 op = kRelations[r() % 6];
  const std::string ops = std::to_string(op);
  if (r() % 3 == 0) {
    const int v = static_cast<int>(r() % 4);
    return {[=](NxQuery& q) { Int(q, kMaybeM, v, op, kMaybe); },
            [=](const Obj& o) { return Rel(op, o.age < v ? -1 : o.age > v); }, "m" + ops + std::to_string(v)};
  }
  std::optional<int> v;
  if (r() % 4 != 0) v = static_cast<int>(r() % 4);
  return {[=](NxQuery& q) {
            NxNull_int value;
            if (v.has_value()) value = *v;
            ASSERT_EQ(q.PutMember(kMaybe, kMaybeN, NxNULL_INT_T, 1, &value, op, 1, 0), 0);
          },
          [=](const Obj& o) {
            const int c = !o.maybe.has_value() ? (v.has_value() ? -1 : 0)
                          : !v.has_value()     ? 1
                                               : (*o.maybe < *v ? -1 : *o.maybe > *v);
            return Rel(op, c);
          },
          "n" + ops + (v.has_value() ? std::to_string(*v) : "null")};
}

TEST_F(NullablePaths, TheOptimizedTreesAnswerAsTheModelOverNullValues) {
  std::mt19937 r(20261219);
  std::vector<Obj> objects;
  for (int i = 0; i < 12; ++i) {
    Obj o;
    o.age = static_cast<int>(r() % 4);
    if (r() % 3 != 0) o.maybe = static_cast<int>(r() % 4);
    objects.push_back(o);
  }
  for (int round = 0; round < 150; ++round) {
    nxtest::RuleSwitches rules;
    for (short rule = 1; rule <= 137; ++rule) rules.Set(rule, round < 20 || r() % 4 != 0);
    // Pairs of conditions on n under AND and OR are what the rules
    // rewrite (127 and 130 make TRUE of them).
    const Pred p = Compose(r, 3, MaybeLeaf, 3, {NxAND, NxOR, NxOR, NxXOR});
    SCOPED_TRACE("round " + std::to_string(round) + ": " + p.text);
    auto unoptimized = BuildOn(p.write);
    ASSERT_EQ(unoptimized.rc, 0);
    std::vector<std::pair<const char*, nxtest::Tree>> runs;
    for (bool memory : {false, true}) {
      auto b = BuildOn(p.write);
      NxQTElem* root = b.tree.release();
      NxQTreeOptimizer optimizer(&base, nullptr, nullptr);
      u16 lists = 0;
      const int rc = memory ? optimizer.Run_Memory(root, &lists) : optimizer.Run_NoIndex(root);
      runs.emplace_back(memory ? "in memory" : "without indexes", nxtest::Tree(root));
      ASSERT_GE(rc, 0);
    }
    for (const Obj& o : objects) {
      SCOPED_TRACE(o.maybe.has_value() ? "n " + std::to_string(*o.maybe) : std::string("n null"));
      int code = 0;
      const bool want = OnMaybe(unoptimized.tree.get(), o, code) != 0;
      ASSERT_GE(code, 0);
      ASSERT_EQ(want, p.eval(o)) << "unoptimized";
      for (const auto& run : runs) {
        EXPECT_EQ(OnMaybe(run.second.get(), o, code) != 0, want) << run.first << " " << nxtest::Shape(run.second.get());
        EXPECT_GE(code, 0) << run.first;
      }
    }
    if (HasFailure()) return;
  }
}

}  // namespace
