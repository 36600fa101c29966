// Fuzz target: query conditions evaluated on a stored record. The input is
// the class part of an Owner record (an int, a text, an int array, a set
// of ints, a reference, a set of references, an embedded object and a set
// of embedded objects); every condition tree is compared on it. A value,
// a text length or a set count that runs past the record must end the
// comparison with an error, never read past the record's buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxfuzz.h"
#include "inc/nxerror.h"
#include "inc/nxqtcmparg.h"
#include "inc/nxrecordheader.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/test/kernel/default_types.h"
#include "nxcore/test/objlayout/fake_buffers.h"
#include "nxcore/test/query/qtree_classes.h"

namespace {

// The described classes and one tree per kind of member, made once for the
// process.
class Conditions {
 public:
  Conditions() {
    const int seven = 7;
    Add([&](NxQuery& q) { return q.PutMember(nxtest::kOwner, nxtest::kAge, NxINT_T, 1, &seven, NxCMP_GT, 1, 0); });
    Add([&](NxQuery& q) {
      NxString text("ab");
      return q.PutMember(nxtest::kOwner, nxtest::kName, NxSTRING_T, 1, &text, NxCMP_EQ | NxCMP_WLD, 1, 0);
    });
    Add([&](NxQuery& q) {
      return q.PutMember(nxtest::kOwner, nxtest::kScores, NxINT_T, 1, &seven, NxCMP_EQ, 1, 0);
    });
    // A set's values, counted: some, all, and exactly two.
    for (const auto& counted : {std::pair<u32, u16>{1, NxCMP_GTE}, {0xFFFFFFFF, NxCMP_EQ}, {2, NxCMP_EQ}}) {
      const u32 count = counted.first;
      const u16 op = counted.second;
      Add([&](NxQuery& q) {
        return q.PutMember(nxtest::kOwner, nxtest::kNumbers, NxINT_T, 1, &seven, NxCMP_EQ, count, op);
      });
      Add([&](NxQuery& q) {
        auto* sub = new NxQuery(NxPREFIX);
        const int rc = sub->PutMember(nxtest::kPoint, 0, NxINT_T, 1, &seven, NxCMP_EQ, 1, 0);
        if (rc != 0) {
          delete sub;
          return rc;
        }
        return q.PutSubQuery(nxtest::kOwner, nxtest::kPoints, sub, count, op, &nxtest::kPoint);
      });
    }
    // A condition behind every set reads past all of them.
    Add([&](NxQuery& q) {
      int rc = q.SetBoolOp(NxAND);
      if (rc == 0) rc = q.PutMember(nxtest::kOwner, nxtest::kNumbers, NxINT_T, 1, &seven, NxCMP_EQ, 1, NxCMP_GTE);
      if (rc == 0) rc = q.PutMember(nxtest::kOwner, nxtest::kAge, NxINT_T, 1, &seven, NxCMP_LT, 1, 0);
      return rc;
    });
  }
  ~Conditions() {
    for (NxQuery* q : queries_) {
      q->FreeSubQueries();
      delete q;
    }
  }

  // A record of the bytes behind a valid Owner header, as a read from the
  // data file leaves it.
  std::unique_ptr<NxPersClassBuffer> Record(const uint8_t* data, size_t size) {
    u16 found = 0;
    auto rec = std::make_unique<NxPersClassBuffer>(&resource_, id_, 0, 0, found, NxDEEP);
    NxRecordHeader header;
    header.lval = id_.L;
    header.classNumber = nxtest::kOwner.classNumber;
    if (rec->WriteHeader(header) != 12) return nullptr;
    if (size > 0 && rec->Put(const_cast<uint8_t*>(data), NxBYTE_T, static_cast<int>(size)) !=
                        static_cast<int>(size)) {
      return nullptr;
    }
    rec->SetDataLen(static_cast<u32>(12 + size));
    return rec;
  }

  // Every tree on the record; no answer is wrong, only a bad read is.
  void CompareAll(NxPersClassBuffer& rec) {
    for (const nxtest::Built& b : trees_) {
      rec.ResetPosition();
      NxClassBuffer part(&rec, world_.owner->GetNumVarParams(), world_.owner->GetFixedParamSize(), 1);
      NxQTBufCmpArgs arg;
      arg.classDesc = world_.owner;
      arg.classBuffer = &part;
      int code = 0;
      (void)b.tree->Compare(&arg, code);
    }
  }

  nxtest::QTreeWorld& World() { return world_; }
  // Every condition was built into a tree.
  bool Complete() const { return complete_ && world_.prepared; }

 private:
  template <class Write>
  void Add(const Write& write) {
    auto* q = new NxQuery(NxPREFIX);
    queries_.push_back(q);
    nxtest::Built b;
    if (write(*q) == 0) b = nxtest::Build(world_, *q);
    if (b.rc == 0 && b.tree != nullptr) {
      trees_.push_back(std::move(b));
    } else {
      complete_ = false;
    }
  }

  NxTypeMgr* const types_ = nxtest::EnsureDefaultTypeMgr();
  NxThreadMgr threads_{nullptr, NxTHREADMGR_ALL_CS};
  nxtest::BufferResource resource_{&threads_};
  NxObjId id_ = nxtest::MakeId(42);
  nxtest::QTreeWorld world_;
  std::vector<NxQuery*> queries_;
  std::vector<nxtest::Built> trees_;
  bool complete_ = true;
};

Conditions& Trees() {
  static Conditions* conditions = new Conditions();  // lives as long as the process
  return *conditions;
}

// The class part of an Owner whose sets hold the given numbers and points;
// a claimed count other than 0 is stored in place of the numbers' count.
nx_fuzz::Bytes OwnerPart(int age, const char* name, const std::vector<int>& numbers, const std::vector<int>& xs,
                         u32 claimed = 0) {
  Conditions& c = Trees();
  std::unique_ptr<NxPersClassBuffer> rec = c.Record(nullptr, 0);
  if (rec == nullptr || !nxtest::WriteOwnerPart(c.World(), *rec, age, name, numbers, xs, claimed)) return {};
  const u32 length = rec->GetBufInfo()->GetDataLen();
  const u8* p = rec->GetBIData()->GetPtr(0);
  return length > 12 ? nx_fuzz::Bytes(p + 12, p + length) : nx_fuzz::Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A condition that does not build would leave its member path untested.
  if (!Trees().Complete()) {
    std::fprintf(stderr, "record_compare_fuzz: a condition tree did not build\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<NxPersClassBuffer> rec = Trees().Record(data, size);
  if (rec != nullptr) Trees().CompareAll(*rec);
  return 0;
}

// Seeds: Owners with empty and filled sets, and one whose set of numbers
// claims far more values than the record holds.
extern "C" int NxFuzzWriteSeeds(const char* folder) {
  struct Seed {
    const char* name;
    nx_fuzz::Bytes bytes;
  };
  std::vector<Seed> seeds;
  seeds.push_back({"empty-sets", OwnerPart(3, "a", {}, {})});
  seeds.push_back({"filled-sets", OwnerPart(9, "abc", {1, 7, 7}, {7, 2, 7})});
  seeds.push_back({"overlong-count", OwnerPart(8, "ab", {7, 7}, {}, 1000000)});
  for (const Seed& s : seeds) {
    if (s.bytes.empty()) return 1;
    const std::string path = std::string(folder) + "/" + s.name;
    if (!nx_fuzz::WriteFile(path, s.bytes.data(), s.bytes.size())) return 1;
  }
  return 0;
}
