// Fuzz target: the kernel's internal records read from arbitrary bytes.
// The first byte of the input chooses the record, the rest is its stored
// form: the root block (its current and its older layout), the index
// descriptor list, the auto values and a master dictionary's class
// mapping. A record that reads is written again by its writer and read
// back: the second reading must give what the first gave. Every step
// answers a code; none may crash, allocate what a count announces or read
// outside the record.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxfuzz.h"
#include "inc/nxbase.h"
#include "inc/nxclassmapping.h"
#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxautovalues.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/storage/root_block_format.h"

namespace {

// Sends each input to one of four handlers that share a path: load, store, load the stored form
// again. Input refused by the first load or by the writer ends the run quietly, while a written
// record that cannot be read back, or a difference a handler checks for, aborts so that the fuzzer
// reports it. The seed writers build their records with the same store code and put the enum value
// in front, so changing the order here changes the meaning of existing inputs. kRecords is the
// divisor for the choice and has to stay last.
enum Record : uint8_t { kRootBlock, kIndexDescriptors, kAutoValues, kClassMapping, kRecords };

// A stored record of the input's bytes, positioned at its start.
void Fill(MemFile& file, const uint8_t* data, size_t size) {
  if (size > 0) (void)file.Put(data, 0, static_cast<int>(size));
  u32 window = 0;
  (void)file.Seek(0, NxMF_START, &window);
}

nx_fuzz::Bytes BytesOf(MemFile& file) {
  nx_fuzz::Bytes out(static_cast<size_t>(file.SizeGet()));
  // An empty vector may have a null data pointer, so nothing is read into it.
  if (!out.empty()) (void)file.Get(out.data(), 0, file.SizeGet());
  return out;
}

// The root block as the data file's reader takes it: the record's bytes
// in a buffer of the reader's size, zero behind them, read by the layout
// its first word names.
int DecodeStored(const uint8_t* data, size_t size, NxRootBlockFields& fields) {
  std::vector<u8> record(nx_storage::kRootBlockReadSize, 0);
  // Input longer than the buffer is cut off; shorter input leaves the zeros behind it.
  std::memcpy(record.data(), data, std::min(size, record.size()));
  const u32 length = static_cast<u32>(size);
  // The word is stored low byte first: 11 05 00 00 in hex is 0x0511, format 1297. The top byte is
  // widened before the shift so that it cannot run into the sign bit of an int. Fewer than four
  // bytes count as format 0 and go to the older layouts.
  const u32 format = size >= 4 ? (record[0] | record[1] << 8 | record[2] << 16 |
                                  static_cast<u32>(record[3]) << 24)
                               : 0;
  nx_storage::DecodeResult info;
  if (format <= nx_storage::kLastOlderFormat) {
    return nx_storage::DecodeOlderRootBlock(record.data(), length, fields, info);
  }
  return nx_storage::DecodeRootBlock(record.data(), length, fields, info);
}

void RootBlock(const uint8_t* data, size_t size) {
  NxRootBlockFields fields;
  if (DecodeStored(data, size, fields) < 0) return;
  u8 written[nx_storage::kRootBlockSize];
  if (nx_storage::EncodeRootBlock(fields, written) < 0) return;
  NxRootBlockFields again;
  // What the encoder wrote must decode; the fields of the two readings are not compared here.
  if (DecodeStored(written, sizeof written, again) < 0) std::abort();
}

// The options apply to the first load only; the record written from the list is read back with 0.
void IndexDescriptors(const uint8_t* data, size_t size, u32 options) {
  MemFile stored;
  Fill(stored, data, size);
  NxDBIdxDescList list(4);
  if (list.LoadFromMemFile(nullptr, stored, 1, options) < 0) return;
  MemFile written;
  if (list.StoreToMemFile(nullptr, written, 1) < 0) return;
  NxDBIdxDescList back(4);
  // Equal counts are settled first, so the loop below finds a partner in back for each entry of
  // list.
  if (back.LoadFromMemFile(nullptr, written, 1, 0) < 0 || back.GetCount() != list.GetCount()) {
    std::abort();
  }
  for (u32 i = 0; i < list.GetCount(); ++i) {
    if (!back.Element(i)->SameAs(*list.Element(i))) std::abort();
  }
}

NxTypeMgr& Types() {
  static NxTypeMgr types(5);
  return types;
}

// The values of the list's entries as bytes, in list order.
nx_fuzz::Bytes Values(NxAutoValues& list) {
  // Holds the value bytes themselves, because each list has its own value pointers and comparing
  // those would always differ. The class number goes in low byte first, so 0x0102 gives 02 01.
  nx_fuzz::Bytes out;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    const NxAutoValueEntry* e = list.Element(i);
    out.push_back(static_cast<uint8_t>(e->classNumber));
    out.push_back(static_cast<uint8_t>(e->classNumber >> 8));
    out.push_back(e->typeId);
    const u32 length = Types().MemLenGet(static_cast<char>(e->typeId), 1);
    const auto* value = static_cast<const uint8_t*>(e->value);
    out.insert(out.end(), value, value + length);
  }
  return out;
}

void AutoValues(const uint8_t* data, size_t size) {
  MemFile stored;
  Fill(stored, data, size);
  NxAutoValues list(4);
  if (list.LoadFromMemFile(nullptr, stored, 0) < 0) return;
  MemFile written;
  if (list.StoreToMemFile(nullptr, written, 0) < 0) return;
  NxAutoValues back(4);
  // The load is tested first, so the values are compared only if the second list could be read.
  if (back.LoadFromMemFile(nullptr, written, 0) < 0 || Values(back) != Values(list)) std::abort();
  (void)list.Clear(&Types());
  (void)back.Clear(&Types());
}

// Keeps the class mapping's record in memory, as the master dictionary's
// database would.
class RecordAdmin : public NxAdmin {
 public:
  RecordAdmin() { SetInternalRecordPayloadOffset(0); }
  // The record number is ignored: there is one record, and each store replaces it. That is how
  // SaveToBase and a following LoadFromBase meet.
  int StoreInternalRecord(MemFile* record, u16) override {
    stored.assign(record->GetPtr(0), record->GetPtr(0) + record->SizeGet());
    return 0;
  }
  int LoadInternalRecord(MemFile* record, u16) override {
    // With nothing stored the call succeeds and leaves the record untouched.
    if (stored.empty()) return 0;
    // Put answers the number of bytes it took, and anything but the full size is an error.
    return record->Put(stored.data(), 0, static_cast<int>(stored.size())) ==
                   static_cast<int>(stored.size())
               ? 0
               : ERR_NX_MEMORY;
  }
  nx_fuzz::Bytes stored;
};

class MappingBase : public NxBase {
 public:
  MappingBase() { SetAdmin(&admin); }
  // The member admin is destroyed before the base class destructor runs, so the base must let go
  // of its pointer here.
  ~MappingBase() override { SetAdmin(nullptr); }
  unsigned short GetOpenMode() const override { return 0x0004; }  // open for writing
  NxTypeMgr* GetTypeMgr() const override { return &Types(); }
  RecordAdmin admin;
};

// A std::string must not be built from a null pointer, so a string without text counts as empty.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// The stored fields of every entry, in stored order.
std::string Entries(NxClassMapping& mapping) {
  // The next free id leads the text, so a difference in it shows up even when the entries agree.
  // With next id 12, an entry 100 version 1 of dictionary 1 with unique id 10 version 1, named
  // Person and with one derived class 11, gives 12|100v1@1=10v1:Person,11v1.
  std::string out = std::to_string(mapping.NextFreeUniqueId());
  NxClassMappingEntry* e = nullptr;
  for (unsigned i = 0; mapping.GetEntryByOffset(i, e) == 0; ++i) {
    out += "|" + std::to_string(e->schemaClassId.classNumber) + "v" +
           std::to_string(e->schemaClassId.version) + "@" + std::to_string(e->dictId) + "=" +
           std::to_string(e->uniqueClassId.classNumber) + "v" +
           std::to_string(e->uniqueClassId.version) + ":" + Text(e->typeName);
    for (const NxClassId& d : e->derivedIds) {
      out += "," + std::to_string(d.classNumber) + "v" + std::to_string(d.version);
    }
  }
  return out;
}

void ClassMapping(const uint8_t* data, size_t size) {
  MappingBase base;
  base.admin.stored.assign(data, data + size);
  NxClassMapping mapping;
  if (mapping.LoadFromBase(&base) < 0) return;
  // Every entry is found again through each of its keys.
  NxClassMappingEntry* e = nullptr;
  for (unsigned i = 0; mapping.GetEntryByOffset(i, e) == 0; ++i) {
    NxClassMappingEntry* found = nullptr;
    // Only the look-up by local id has to succeed; those by unique id and by name are run without
    // a check of their answer.
    if (mapping.GetEntryByLocalId(e->schemaClassId, static_cast<u16>(e->dictId), found) != 0) {
      std::abort();
    }
    (void)mapping.GetEntryByUniqueId(e->uniqueClassId, found);
    (void)mapping.GetEntryByName(e->typeName, found);
  }
  // Replaces the input bytes in base.admin.stored, so the load below reads what the mapping wrote.
  if (mapping.SaveToBase(&base) < 0) return;
  NxClassMapping back;
  if (back.LoadFromBase(&base) < 0 || Entries(back) != Entries(mapping)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no choice of record; a single byte is enough and gives an empty
  // record.
  if (size == 0) return 0;
  const uint8_t* record = data + 1;
  const size_t length = size - 1;
  switch (data[0] % kRecords) {
    case kRootBlock: RootBlock(record, length); break;
    // The choice depends on the two lowest bits and the option on the highest, so they vary
    // independently: 0x01 and 0x81 both come here, with options 0 and 1.
    case kIndexDescriptors: IndexDescriptors(record, length, data[0] >> 7); break;
    case kAutoValues: AutoValues(record, length); break;
    default: ClassMapping(record, length); break;
  }
  return 0;
}

namespace {

int Seed(const char* folder, const char* name, Record kind, const nx_fuzz::Bytes& record) {
  // The kind is below kRecords, so the remainder gives it back unchanged, and its top bit is 0:
  // index descriptor seeds run with options 0.
  nx_fuzz::Bytes bytes{static_cast<uint8_t>(kind)};
  bytes.insert(bytes.end(), record.begin(), record.end());
  return nx_fuzz::WriteSeed(folder, name, bytes);
}

NxObjId Id(u32 l, u16 h = 0) {
  NxObjId id;
  id.L = l;
  id.H = h;
  return id;
}

int RootBlockSeeds(const char* folder) {
  int rc = 0;
  // The current layout, with every optional field, and two older formats.
  const u32 formats[] = {NxDBVERSION, 1297, 1295};
  // Matched to formats by index, so the two arrays must keep the same order and length.
  const char* names[] = {"root-block-current", "root-block-1297", "root-block-1295"};
  for (int i = 0; i < 3; ++i) {
    NxRootBlockFields fields;
    fields.version = formats[i];
    fields.dictLogicalName = "sales";
    fields.dictPhysicalName = "/data/sales.dict";
    fields.parentBaseName = "parent";
    fields.firstUserSurr = Id(0x1000, 2);
    fields.lastFetchableSurr = Id(0xFFFFF000, 7);
    fields.dbProperties = 3;
    // Every slot gets a different id: 64, 128, 192 and so on.
    for (u32 slot = 0; slot < NxIR_DIM; ++slot) fields.internalRecordIds[slot] = 64 * (slot + 1);
    fields.neededBuild = NxCREATED_NEEDED_BUILD;
    fields.creationTime = NxDateTime(2026, 5, 17, 10, 20, 30);
    u8 out[nx_storage::kRootBlockSize];
    if (nx_storage::EncodeRootBlock(fields, out) < 0) return -1;
    rc |= Seed(folder, names[i], kRootBlock, nx_fuzz::Bytes(out, out + sizeof out));
  }
  return rc;
}

int IndexDescriptorSeeds(const char* folder) {
  NxDBIdxDescList list(4);
  NxDBIdxDescEntry a;
  a.classNumber = 5;
  a.indexName = "byName";
  a.serviceName = "btree";
  a.state = NxDBIDXDESC_STATE_ACTIVE;
  a.kind = NxDBIDXDESC_KIND_UNIQUE;
  a.LowBound = Id(0x10);
  a.HighBound = Id(0x20, 1);
  (void)a.AppendParameter("page", "4096", 0);
  (void)a.AppendParameter("unique", "1", 0);
  // The counterpart to the first entry: an empty index name, no parameters, and no service name or
  // bounds set here.
  NxDBIdxDescEntry b;
  b.classNumber = 9;
  b.indexName = "";
  b.state = NxDBIDXDESC_STATE_DISABLED;
  if (list.Append(a, nullptr) < 0 || list.Append(b, nullptr) < 0) return -1;
  MemFile written;
  if (list.StoreToMemFile(nullptr, written, 1) < 0) return -1;
  int rc = Seed(folder, "index-descriptors", kIndexDescriptors, BytesOf(written));
  NxDBIdxDescList empty(1);
  MemFile none;
  if (empty.StoreToMemFile(nullptr, none, 1) < 0) return -1;
  rc |= Seed(folder, "index-descriptors-empty", kIndexDescriptors, BytesOf(none));
  return rc;
}

int AutoValueSeeds(const char* folder) {
  NxAutoValues list(4);
  const struct {
    u16 classNumber;
    char type;
    u64 value;
  } counters[] = {{5, Nx4B_T, 0x11223344}, {0x0102, NxU2B_T, 0xBEEF}, {300, Nx8B_T, 1u << 20}};
  for (const auto& c : counters) {
    NxAutoValueEntry e;
    e.classNumber = c.classNumber;
    e.typeId = static_cast<u8>(c.type);
    e.value = Types().Create(c.type, 1);
    // Copies as many bytes as the type has from the start of the 64-bit value. On a little-endian
    // machine these are the low ones, so a two-byte 0xBEEF is stored as EF BE.
    std::memcpy(e.value, &c.value, Types().MemLenGet(c.type, 1));
    if (list.Append(e) < 0) return -1;
  }
  MemFile written;
  const int stored = list.StoreToMemFile(nullptr, written, 0);
  (void)list.Clear(&Types());
  // Tested only after Clear, so the list is emptied whether or not the store worked.
  if (stored < 0) return -1;
  return Seed(folder, "auto-values", kAutoValues, BytesOf(written));
}

int ClassMappingSeeds(const char* folder) {
  MappingBase base;
  NxClassMapping mapping;
  NxClassMappingEntry* e = nullptr;
  if (mapping.MakeNewEntry(NxClassId(100, 1), 1, NxString("Person"), 0, e) < 0) return -1;
  mapping.UpdateHighestId(e->uniqueClassId);
  NxClassMappingEntry* derived = nullptr;
  if (mapping.MakeNewEntry(NxClassId(101, 1), 2, NxString("Employee"), 0, derived) < 0) return -1;
  mapping.UpdateHighestId(derived->uniqueClassId);
  (void)e->AppendPersDerived(derived->uniqueClassId);
  // The same class number and name as the entry before, but version 2. The call also overwrites e,
  // which is why the derived class was added to the first entry beforehand.
  if (mapping.MakeNewEntry(NxClassId(101, 2), 2, NxString("Employee"), 0, e) < 0) return -1;
  if (mapping.SaveToBase(&base) < 0) return -1;
  return Seed(folder, "class-mapping", kClassMapping, base.admin.stored);
}

}  // namespace

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  // A bitwise or calls all four writers even if one fails, and any failure makes the result
  // nonzero.
  return RootBlockSeeds(folder) | IndexDescriptorSeeds(folder) | AutoValueSeeds(folder) |
         ClassMappingSeeds(folder);
}
