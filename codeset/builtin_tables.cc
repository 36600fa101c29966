// The built-in code sets, scripts, languages, case properties, orderings and
// mapping tables, and the one function that builds them in order:
//   1. clear the registry and create the 23 code sets (NxLangContextInit);
//   2. the scripts Latin and CJK, then the 14 languages in id order;
//   3. the Unicode case table (it looks languages up by id);
//   4. the collation orderings, the 8-bit and the Unicode ordering tables;
//   5. the mapping tables of the 8-bit code sets.
// Objects refer to each other only by address while they are built: a code
// set points at table objects created empty in step 1 and filled in steps 4
// and 5. Everything is destroyed at process exit in reverse order.
#include "codeset/builtin_tables.h"

#include <memory>
#include <vector>

#include "codeset/mapping_data.h"
#include "codeset/ordering_data.h"
#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"
#include "inc/nxordering.h"
#include "inc/nxuniprop.h"

NxDoubleOrderingTable* NxORDTAB_UNICODE = nullptr;

namespace {

// The 8-bit code sets that carry an ordering of their own.
enum OrderingIndex { kNoOrdering = -1, kOrdISO8859_1, kOrdISO8859_2, kOrdISO8859_15, kOrdCP_1252,
                     kOrderingCount };

struct CodeSetDef {
  const char* name;
  u8 id;
  const u16* values;  // byte -> Unicode; null for Unicode
  int ordering;
};

// In the order of their creation.
const CodeSetDef kCodeSets[] = {
    {"ISO8859_1", NxCODESET_ISO8859_1, NxMAPDEF_ISO8859_1, kOrdISO8859_1},
    {"ISO8859_2", NxCODESET_ISO8859_2, NxMAPDEF_ISO8859_2, kOrdISO8859_2},
    {"ISO8859_3", NxCODESET_ISO8859_3, NxMAPDEF_ISO8859_3, kNoOrdering},
    {"ISO8859_4", NxCODESET_ISO8859_4, NxMAPDEF_ISO8859_4, kNoOrdering},
    {"ISO8859_5", NxCODESET_ISO8859_5, NxMAPDEF_ISO8859_5, kNoOrdering},
    {"ISO8859_6", NxCODESET_ISO8859_6, NxMAPDEF_ISO8859_6, kNoOrdering},
    {"ISO8859_7", NxCODESET_ISO8859_7, NxMAPDEF_ISO8859_7, kNoOrdering},
    {"ISO8859_8", NxCODESET_ISO8859_8, NxMAPDEF_ISO8859_8, kNoOrdering},
    {"ISO8859_9", NxCODESET_ISO8859_9, NxMAPDEF_ISO8859_9, kNoOrdering},
    {"ISO8859_10", NxCODESET_ISO8859_10, NxMAPDEF_ISO8859_10, kNoOrdering},
    {"ISO8859_11", NxCODESET_ISO8859_11, NxMAPDEF_ISO8859_11, kNoOrdering},
    {"ISO8859_13", NxCODESET_ISO8859_13, NxMAPDEF_ISO8859_13, kNoOrdering},
    {"ISO8859_14", NxCODESET_ISO8859_14, NxMAPDEF_ISO8859_14, kNoOrdering},
    {"ISO8859_15", NxCODESET_ISO8859_15, NxMAPDEF_ISO8859_15, kOrdISO8859_15},
    {"ISO8859_16", NxCODESET_ISO8859_16, NxMAPDEF_ISO8859_16, kNoOrdering},
    {"CP_1250", NxCODESET_CP_1250, NxMAPDEF_CP_1250, kNoOrdering},
    {"CP_1251", NxCODESET_CP_1251, NxMAPDEF_CP_1251, kNoOrdering},
    {"CP_1252", NxCODESET_CP_1252, NxMAPDEF_CP_1252, kOrdCP_1252},
    {"CP_1253", NxCODESET_CP_1253, NxMAPDEF_CP_1253, kNoOrdering},
    {"NEXT", NxCODESET_NEXT, NxMAPDEF_NEXT, kNoOrdering},
    {"OS/2", NxCODESET_OS2, NxMAPDEF_OS2, kNoOrdering},
    {"Unicode", NxCODESET_UNICODE, nullptr, kNoOrdering},
    {"MAC", NxCODESET_MAC, NxMAPDEF_MAC, kNoOrdering},
    {"OS/2 (german)", NxCODESET_OS2_GERMAN, NxMAPDEF_OS2_GERMAN, kNoOrdering},
};
constexpr int kCodeSetCount = sizeof(kCodeSets) / sizeof(kCodeSets[0]);

struct LanguageDef {
  const char* name;
  u8 id;
  u16 first;
};

const LanguageDef kLanguages[] = {
    {"English", NxLANG_ENGLISH, 1},     {"German", NxLANG_GERMAN, 1},
    {"French", NxLANG_FRENCH, 1},       {"Italian", NxLANG_ITALIAN, 1},
    {"Spanish", NxLANG_SPANISH, 1},     {"Danish", NxLANG_DANISH, 0},
    {"Dutch", NxLANG_DUTCH, 1},         {"Faroese", NxLANG_FAROESE, 1},
    {"Finnish", NxLANG_FINNISH, 0},     {"Icelandic", NxLANG_ICELANDIC, 0},
    {"Irish", NxLANG_IRISH, 0},         {"Norwegian", NxLANG_NORWEGIAN, 0},
    {"Portuguese", NxLANG_PORTUGUESE, 1}, {"Swedish", NxLANG_SWEDISH, 0},
};

// Language variants of the capital letters of page 0x00 (each small form,
// the capital + 0x20, has the same variants with case 3).
struct VariantDef {
  u16 capital;
  u8 languages[4];  // up to the first 0
  u16 value;
  u16 expansion;  // 0 for none
  u16 follower;   // capital of the contraction character, 0 for none
  u16 contracted;  // value of the capital followed by the capital follower
};

constexpr u8 DA = NxLANG_DANISH, NO = NxLANG_NORWEGIAN, SV = NxLANG_SWEDISH,
             FI = NxLANG_FINNISH, IS = NxLANG_ICELANDIC, DE = NxLANG_GERMAN,
             ES = NxLANG_SPANISH;

const VariantDef kVariants[] = {
    // Danish and Norwegian "aa" sorts as a-ring with accent 2.
    {0x0041, {DA, NO}, 0x400C, 0, 'A', 0x417D},
    {0x0043, {ES}, 0x4014, 0, 'H', 0x4015},  // Spanish "ch"
    {0x004C, {ES}, 0x4038, 0, 'L', 0x4039},  // Spanish "ll"
    {0x00C1, {IS}, 0x400D, 0, 0, 0},
    {0x00C9, {IS}, 0x401D, 0, 0, 0},
    {0x00CD, {IS}, 0x402D, 0, 0, 0},
    {0x00D3, {IS}, 0x4045, 0, 0, 0},
    {0x00DA, {IS}, 0x405D, 0, 0, 0},
    {0x00DD, {IS}, 0x406D, 0, 0, 0},
    {0x00C4, {DE}, 0x400C, 0x401C, 0, 0},
    {0x00C4, {DA, NO}, 0x42F8, 0, 0, 0},
    {0x00C4, {SV, FI}, 0x4078, 0, 0, 0},
    {0x00C5, {DA, NO}, 0x407D, 0, 0, 0},
    {0x00C5, {SV, FI}, 0x4074, 0, 0, 0},
    {0x00C6, {DA, NO, IS}, 0x4078, 0, 0, 0},
    {0x00C6, {FI}, 0x4178, 0, 0, 0},
    {0x00D1, {ES}, 0x4041, 0, 0, 0},
    {0x00D6, {DE}, 0x4044, 0x401C, 0, 0},
    {0x00D6, {DA, NO}, 0x41FC, 0, 0, 0},
    {0x00D6, {SV, FI, IS}, 0x407C, 0, 0, 0},
    {0x00D8, {DA, NO}, 0x407C, 0, 0, 0},
    {0x00D8, {SV, FI}, 0x407D, 0, 0, 0},
    {0x00D8, {IS}, 0x417C, 0, 0, 0},
    {0x00DC, {DE}, 0x405C, 0x401C, 0, 0},
    {0x00DC, {DA, NO}, 0x41EC, 0, 0, 0},
    {0x00DC, {SV, FI}, 0x406D, 0, 0, 0},
    // Swedish and Finnish o-tilde: the capital keeps 0x4084 and the small
    // form differs from it by the case field alone, like every other pair.
    {0x00D5, {SV, FI}, 0x4084, 0, 0, 0},
};

constexpr u16 kSmallOffset = 0x20;   // small letter of a page-0x00 capital
constexpr u16 kSmallCase = 0x3000;   // case 3
constexpr u16 kFollowedBySmall = 0x1000;  // case 1 (capital then small)
constexpr u16 kSmallFirst = 0x2000;       // case 2 (small then capital)

}  // namespace

// Everything the library builds at start-up, destroyed at process exit in
// reverse order of the members.
class NxI18nTableBuilder {
 public:
  NxI18nTableBuilder() = default;
  NxI18nTableBuilder(const NxI18nTableBuilder&) = delete;
  NxI18nTableBuilder& operator=(const NxI18nTableBuilder&) = delete;
  // The process-wide tables go with the objects they point at.
  ~NxI18nTableBuilder() {
    NxPROPTAB_UNICODE = nullptr;
    NxORDTAB_UNICODE = nullptr;
  }

  // Step 1.
  void CreateCodeSets();
  // Step 2 to 5.
  void CreateScriptsAndLanguages();
  void BuildCaseTable();
  void BuildOrderings();
  void BuildMappingTables();

 private:
  NxOrdering* NewOrdering(u16 value, u16 expansion, NxLanguageList* languages = nullptr,
                          NxOrderingList* languageEntries = nullptr);
  NxOrdering* NewEntry(const NxOrderDef& def);
  NxOrdering* NewVariant(const VariantDef& v, bool smallForm);
  void FillPage(NxOrderingTable* table, const NxOrderDef* defs, int count);

  // Step 1: the code sets with their scripts and the (empty) tables they
  // point at.
  std::unique_ptr<NxSimpleMappingTable> toUnicode_[kCodeSetCount];
  std::unique_ptr<NxDoubleMappingTable> fromUnicode_[kCodeSetCount];
  std::unique_ptr<NxSimpleOrderingTable> ordering8_[kOrderingCount];
  std::unique_ptr<NxDoubleOrderingTable> orderingUnicode_;
  std::unique_ptr<NxCodeSet> codeSets_[kCodeSetCount];
  std::unique_ptr<NxScript> latin_;
  std::unique_ptr<NxScript> cjk_;
  // Step 2.
  std::vector<std::unique_ptr<NxLanguage>> languages_;
  // Step 3.
  std::unique_ptr<NxUniPropTable> caseTable_;
  // Step 4: the entries and the page tables of the Unicode ordering.
  std::vector<std::unique_ptr<NxOrdering>> entries_;
  std::vector<std::unique_ptr<NxSimpleOrderingTable>> unicodePages_;
};

namespace {

NxI18nTableBuilder& Builder() {
  static NxI18nTableBuilder builder;
  return builder;
}

}  // namespace

void NxI18nTableBuilder::CreateCodeSets() {
  // The code sets point at their script, so the script objects come first;
  // the Latin script gets its default language in step 2.
  latin_ = std::make_unique<NxScript>("Latin", NxSCRIPT_LATIN, nullptr);
  cjk_ = std::make_unique<NxScript>("CJK", NxSCRIPT_CJK, nullptr);
  for (auto& table : ordering8_) table = std::make_unique<NxSimpleOrderingTable>(nullptr);
  orderingUnicode_ = std::make_unique<NxDoubleOrderingTable>(nullptr);
  for (int i = 0; i < kCodeSetCount; ++i) {
    const CodeSetDef& def = kCodeSets[i];
    NxOrderingTable* ordering = def.ordering == kNoOrdering ? nullptr : ordering8_[def.ordering].get();
    NxMappingTable* to = nullptr;
    NxMappingTable* from = nullptr;
    if (def.values) {
      toUnicode_[i] = std::make_unique<NxSimpleMappingTable>();
      fromUnicode_[i] = std::make_unique<NxDoubleMappingTable>();
      to = toUnicode_[i].get();
      from = fromUnicode_[i].get();
    } else {
      ordering = orderingUnicode_.get();
    }
    codeSets_[i] = std::make_unique<NxCodeSet>(def.name, def.id, latin_.get(), to, from, ordering);
  }
}

void NxI18nTableBuilder::CreateScriptsAndLanguages() {
  for (const LanguageDef& def : kLanguages) {
    languages_.push_back(std::make_unique<NxLanguage>(def.name, def.id, def.first, 0, 0));
  }
  latin_->defaultLanguage = NxLanguageContext::QueryLanguage(NxLANG_ENGLISH);
}

void NxI18nTableBuilder::BuildCaseTable() {
  caseTable_ = std::make_unique<NxUniPropTable>();
  NxPROPTAB_UNICODE = caseTable_.get();
}

NxOrdering* NxI18nTableBuilder::NewOrdering(u16 value, u16 expansion, NxLanguageList* languages,
                                            NxOrderingList* languageEntries) {
  NxWCharList expansionList(expansion, 0);
  entries_.push_back(std::make_unique<NxOrdering>(value, nullptr, nullptr,
                                                  expansion ? &expansionList : nullptr,
                                                  languages, languageEntries, nullptr));
  return entries_.back().get();
}

NxOrdering* NxI18nTableBuilder::NewVariant(const VariantDef& v, bool smallForm) {
  const u16 caseOffset = smallForm ? kSmallCase : 0;
  const u16 expansion = v.expansion ? static_cast<u16>(v.expansion + caseOffset) : 0;
  if (!v.follower) return NewOrdering(static_cast<u16>(v.value + caseOffset), expansion);
  // Two-letter contraction: the case field tells which of the two letters
  // is small.
  const u16 first = smallForm ? kSmallFirst : 0;
  NxOrdering* withCapital = NewOrdering(static_cast<u16>(v.contracted + first), 0);
  NxOrdering* withSmall = NewOrdering(static_cast<u16>(v.contracted + first + kFollowedBySmall), 0);
  NxWCharList chars(v.follower, static_cast<u16>(v.follower + kSmallOffset), 0);
  NxOrderingList results(withCapital, withSmall, nullptr);
  entries_.push_back(std::make_unique<NxOrdering>(static_cast<u16>(v.value + caseOffset), &chars,
                                                  &results, nullptr, nullptr, nullptr, nullptr));
  return entries_.back().get();
}

NxOrdering* NxI18nTableBuilder::NewEntry(const NxOrderDef& def) {
  NxLanguageList languages;
  NxOrderingList variants;
  for (const VariantDef& v : kVariants) {
    const bool smallForm = def.code == v.capital + kSmallOffset;
    if (def.code != v.capital && !smallForm) continue;
    NxOrdering* variant = NewVariant(v, smallForm);
    for (u8 id : v.languages) {
      if (id == NxLANG_NONE) break;
      languages.Append(NxLanguageContext::QueryLanguage(id));
      variants.Append(variant);
    }
  }
  if (languages.GetCount() == 0) return NewOrdering(def.value, def.expansion);
  return NewOrdering(def.value, def.expansion, &languages, &variants);
}

void NxI18nTableBuilder::FillPage(NxOrderingTable* table, const NxOrderDef* defs, int count) {
  for (int i = 0; i < count; ++i) table->_entries[defs[i].code & 0xFF] = NewEntry(defs[i]);
}

void NxI18nTableBuilder::BuildOrderings() {
  // Page 0x00 of the Unicode ordering is the table of ISO8859_1.
  NxSimpleOrderingTable* page00 = ordering8_[kOrdISO8859_1].get();
  FillPage(page00, NxORDDEF_PAGE00, NxORDDEF_PAGE00_COUNT);
  const struct {
    u8 page;
    const NxOrderDef* defs;
    int count;
  } pages[] = {
      {0x01, NxORDDEF_PAGE01, NxORDDEF_PAGE01_COUNT},
      {0x02, NxORDDEF_PAGE02, NxORDDEF_PAGE02_COUNT},
      {0x20, NxORDDEF_PAGE20, NxORDDEF_PAGE20_COUNT},
      {0x21, NxORDDEF_PAGE21, NxORDDEF_PAGE21_COUNT},
  };
  entries_.push_back(std::make_unique<NxOrdering>(page00));
  orderingUnicode_->_entries[0x00] = entries_.back().get();
  for (const auto& p : pages) {
    unicodePages_.push_back(std::make_unique<NxSimpleOrderingTable>(nullptr));
    NxSimpleOrderingTable* table = unicodePages_.back().get();
    FillPage(table, p.defs, p.count);
    entries_.push_back(std::make_unique<NxOrdering>(table));
    orderingUnicode_->_entries[p.page] = entries_.back().get();
  }
  NxORDTAB_UNICODE = orderingUnicode_.get();
  // The other 8-bit tables give each byte the entry of its Unicode value.
  for (const CodeSetDef& def : kCodeSets) {
    if (def.ordering == kNoOrdering || def.ordering == kOrdISO8859_1) continue;
    NxSimpleOrderingTable* table = ordering8_[def.ordering].get();
    for (int b = 0; b < 256; ++b) table->_entries[b] = orderingUnicode_->GetOrdering(def.values[b]);
  }
}

void NxI18nTableBuilder::BuildMappingTables() {
  for (int i = 0; i < kCodeSetCount; ++i) {
    if (kCodeSets[i].values) toUnicode_[i]->Build(kCodeSets[i].values, fromUnicode_[i].get());
  }
}

NxLangContextInit::NxLangContextInit() {
  // A second run must neither clear the registry nor create the code sets
  // again: everything registered stays registered.
  static bool done = false;
  if (done) return;
  done = true;
  for (int i = 0; i < 256; ++i) {
    NxLanguageContext::_tLanguage[i].store(nullptr, std::memory_order_relaxed);
    NxLanguageContext::_tCodeSet[i].store(nullptr, std::memory_order_relaxed);
    NxLanguageContext::_tScript[i].store(nullptr, std::memory_order_relaxed);
  }
  Builder().CreateCodeSets();
}

void NxBuildI18nTables() {
  static bool built = false;
  if (built) return;
  built = true;
  NxLangContextInit init;
  NxI18nTableBuilder& builder = Builder();
  builder.CreateScriptsAndLanguages();
  builder.BuildCaseTable();
  builder.BuildOrderings();
  builder.BuildMappingTables();
}

namespace {

// The library's tables are built while it is loaded, before any caller.
struct LoadTimeBuild {
  LoadTimeBuild() { NxBuildI18nTables(); }
} loadTimeBuild;

}  // namespace
