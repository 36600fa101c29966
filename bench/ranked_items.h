// The kernel benchmark's second database: objects of one class, `Ranked`,
// with a member index "byRank" on `rank`, in a dictionary of their own, for
// the rows that walk a range through a member index. The class is written
// by hand as the example's classes are (examples/local_database/classes.h).
#ifndef NX_BENCH_RANKED_ITEMS_H_
#define NX_BENCH_RANKED_ITEMS_H_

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
#include "inc/nxroot.h"
#include "inc/nxsearch.h"
#include "inc/nxstring.h"

namespace ranked {

inline const NxString& SchemaName() {
  static const NxString name("bench_ranked_dict");
  return name;
}
inline constexpr u16 kRankedClass = 100;  // the first number a fresh dictionary hands out
inline const char* const kDatabase = "bench_ranked_db";

using example::OffsetOf;

// An object with a number, its rank (a permutation of the numbers) and a
// text of 100 to 200 bytes.
class Ranked : public NxObject {
 public:
  Ranked() = default;
  Ranked(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kRankedClass, &SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return OffsetOf(&Ranked::number);
      case 1: return OffsetOf(&Ranked::rank);
      case 2: return OffsetOf(&Ranked::text);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Ranked(base, id, tuple);
  }
  static void Destroy(void* object) { delete static_cast<Ranked*>(object); }

  // The rank of a number: a fixed permutation of 0 … count-1 (the
  // multiplier is a prime above every count).
  static i32 RankOf(u32 number, u32 count) {
    return static_cast<i32>((static_cast<u64>(number) * 1000003u) % count);
  }
  static std::string TextFor(u32 number) {
    std::string text = "ranked object " + std::to_string(number) + " ";
    while (text.size() < 100 + number % 100) text += static_cast<char>('a' + text.size() % 26);
    return text;
  }

  i32 number = 0;
  i32 rank = 0;
  NxString text;
};

inline const NxFactoryTab* FactoryTab() {
  static const NxFactoryTab table[] = {
      {&Ranked::Identifier(), &Ranked::Make, &Ranked::NxOffsets, nullptr, &Ranked::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Ranked), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

inline NxMetaPersClass* MakeDescription() {
  auto* cls = new NxMetaPersClass();
  cls->SetTypeName(NxString("Ranked"));
  cls->SetClassAttr(NxCREATEABLE);
  auto* inherit = new NxInherit();
  inherit->SetClassName(NxString("NxObject"));
  (void)cls->AppendInherit(inherit);
  auto add = [&](const char* name, char type) {
    auto* m = new NxTypeMember();
    m->SetMemberName(NxString(name));
    m->SetStorageClass(NxDEFAULT);
    m->SetState(NxUNDEFINED_DESC_STATE);
    m->SetTypeId(static_cast<u8>(type));
    cls->AppendMember(m);
  };
  add("number", Nx4B_T);
  add("rank", Nx4B_T);
  add("text", NxSTRING_T);
  auto* entry = new NxIdxMemberEntry();
  entry->membername = NxString("rank");
  auto* definition = new NxIdxDesc();
  definition->linkname = NxString("Ranked");
  definition->indexname = NxString("byRank");
  definition->AppendIdxEntry(entry);
  auto* index = new NxIndexDesc();
  index->indexname = NxString("byRank");
  index->desc = definition;
  (void)cls->AppendIdxDesc(index);
  return cls;
}

class RankedExtent : public NxAllSet {
 public:
  explicit RankedExtent(NxBase* base) : NxAllSet(base, nullptr) {}
  const NxClassIdentifier& GetDescIdentifier() const override { return Ranked::Identifier(); }
};

// Creates the dictionary with Ranked and its factory table (whose
// association `assoc` keeps), then its database, and opens it. 0 or the
// first failing call's code with its name in `failed`.
inline int CreateDatabase(NxRoot* root, std::unique_ptr<NxAssoc>& assoc, std::string stamps[2],
                          NxClassDict*& dict, NxBase*& base, const char*& failed) {
  auto bind = [&](NxClassDict* made, bench::Steps& step) {
    return bench::BindFactoryTable(made, step, &SchemaName(), FactoryTab(), assoc, stamps);
  };
  return bench::CreateDictionaryAndDatabase(
      root, SchemaName(), bind, [] { return std::vector<NxMetaType*>{MakeDescription()}; },
      kDatabase, dict, base, failed);
}

}  // namespace ranked

#endif  // NX_BENCH_RANKED_ITEMS_H_
