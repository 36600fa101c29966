// The query benchmark's database: objects of one class, `Sample`, in a
// dictionary of their own. `a` is indexed, `b` holds the same value without
// an index (the same conditions on it are scans of the same extent), `c`
// lies in 0..99, `s` is an indexed text, `r` refers to the object stored
// before (reference index), and a compound index runs over `a` and `c`.
// The class is written by hand as the example's classes are
// (examples/local_database/classes.h).
#ifndef NX_BENCH_QUERY_ITEMS_H_
#define NX_BENCH_QUERY_ITEMS_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_dictionary.h"
#include "examples/local_database/classes.h"
#include "inc/nxallset.h"
#include "inc/nxassoc.h"
#include "inc/nxbase.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxfactorytab.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"

namespace sample {

inline const NxString& SchemaName() {
  static const NxString name("bench_query_dict");
  return name;
}
inline constexpr u16 kSampleClass = 100;  // the first number a fresh dictionary hands out
inline const char* const kDatabase = "bench_query_db";

using example::OffsetOf;

class Sample : public NxObject {
 public:
  Sample() = default;
  Sample(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kSampleClass, &SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return OffsetOf(&Sample::a);
      case 1: return OffsetOf(&Sample::b);
      case 2: return OffsetOf(&Sample::c);
      case 3: return OffsetOf(&Sample::s);
      case 4: return OffsetOf(&Sample::r);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Sample(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Sample*>(object); }

  // The values of the object stored n-th of count: `a` a fixed permutation
  // of 0 … count-1 (the multiplier is a prime above every count), `s` the
  // text of another permutation, zero-padded so that texts sort as their
  // numbers do.
  static i32 AOf(u32 n, u32 count) { return static_cast<i32>((static_cast<u64>(n) * 1000003u) % count); }
  static i32 COf(i32 a) { return a % 100; }
  static u32 SRankOf(u32 n, u32 count) { return static_cast<u32>((static_cast<u64>(n) * 999983u + 17u) % count); }
  static std::string TextOf(u32 rank) {
    char text[16];
    std::snprintf(text, sizeof text, "s%08u", rank);
    return text;
  }
  void Fill(u32 n, u32 count) {
    a = AOf(n, count);
    b = a;
    c = COf(a);
    s = NxString(TextOf(SRankOf(n, count)).c_str());
  }

  i32 a = 0;
  i32 b = 0;
  i32 c = 0;
  NxString s;
  NxOnDemand r;
};

inline const NxFactoryTab* FactoryTab() {
  static const NxFactoryTab table[] = {
      {&Sample::Identifier(), &Sample::Make, &Sample::NxOffsets, nullptr, &Sample::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Sample), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

// Sample, then the on-demand reference type to it, in the order a new
// dictionary numbers them.
inline std::vector<NxMetaType*> MakeDescriptions() {
  NxMetaPersClass* cls = example::detail::NewClass("Sample");
  example::detail::AddBasic(cls, "a", Nx4B_T);
  example::detail::AddBasic(cls, "b", Nx4B_T);
  example::detail::AddBasic(cls, "c", Nx4B_T);
  example::detail::AddBasic(cls, "s", NxSTRING_T);
  example::detail::AddMember<NxOnDemandMember>(cls, "r", "SampleOnDemand");
  example::detail::AddIndex(cls, "Sample", "byA", {"a"});
  example::detail::AddIndex(cls, "Sample", "byS", {"s"});
  example::detail::AddIndex(cls, "Sample", "byR", {"r"});
  example::detail::AddIndex(cls, "Sample", "byAC", {"a", "c"});
  auto* ref = new NxMetaOnDemand();
  ref->SetTypeName(NxString("SampleOnDemand"));
  NxString target("Sample");
  ref->SetLinkName(target);
  return {cls, ref};
}

class SampleExtent : public NxAllSet {
 public:
  explicit SampleExtent(NxBase* base) : NxAllSet(base, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return Sample::Identifier(); }
};

// Creates the dictionary with Sample and its factory table (whose
// association `assoc` keeps), then its database, and opens it. 0 or the
// first failing call's code with its name in `failed`.
inline int CreateDatabase(NxRoot* root, std::unique_ptr<NxAssoc>& assoc, std::string stamps[2],
                          NxClassDict*& dict, NxBase*& base, const char*& failed) {
  auto bind = [&](NxClassDict* made, bench::Steps& step) {
    return bench::BindFactoryTable(made, step, &SchemaName(), FactoryTab(), assoc, stamps);
  };
  return bench::CreateDictionaryAndDatabase(root, SchemaName(), bind, &MakeDescriptions, kDatabase, dict, base,
                                            failed);
}

}  // namespace sample

#endif  // NX_BENCH_QUERY_ITEMS_H_
