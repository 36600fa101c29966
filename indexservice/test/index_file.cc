/*
 * Drives one index file through a DOZ so that tests can create it, fill it and read it back.
 * Create or Open hands the DOZ the shared type manager and the optional transaction manager, and
 * the index calls then run under ctx. Integer keys pass through IntegerKey on the way in and
 * IntegerKeyValue on the way out, and library result codes go back to the caller mostly unchanged.
 */
#include "indexservice/test/index_file.h"

#include <cstring>

#include "inc/internal/nxbks.h"
#include "inc/tools/memfile.h"
#include "indexservice/filemgm.h"
#include "indexservice/idxmgm.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"

namespace index_test {

IndexFile::IndexFile(std::string pathIn, bool recovery) : path(std::move(pathIn)) {
  if (recovery) {
    manager = std::make_unique<FileTransactionManager>();
    manager->RecoveryFileNameEx(path.c_str(), 1, 1, nullptr);
  }
  doz = std::make_unique<DOZ>(nullptr);
}

IndexFile::~IndexFile() { Close(); }

int IndexFile::Create(u32 clusterSize) {
  BlkCreateParam* param = new BlkCreateParam();
  param->mode = MODE_RW;
  param->format = 1;
  param->clusterSize = clusterSize;
  param->indexFormatVersion = kIdxFormatVersion;
  int rc = doz->Create(path.c_str(), param, &tm, manager.get(), nullptr, nullptr);
  BlkParam* base = param;
  // Freed before rc is checked, so a failed create releases the parameters too.
  BlkFreeParam(nullptr, base);
  if (rc < 0) return rc;
  rc = doz->SetCallback(nullptr);
  if (rc < 0 || manager == nullptr) return rc;
  return manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326);
}

int IndexFile::Open(u32 mode) {
  BlkOpenParam* param = new BlkOpenParam();
  param->mode = mode;
  u16 count = 0;
  // Kept in a member because the return value below comes from SetCallback, which would otherwise
  // hide a positive result of the open.
  openResult = doz->Open(path.c_str(), param, &count, &tm, manager.get(), nullptr, nullptr);
  BlkParam* base = param;
  BlkFreeParam(nullptr, base);
  if (openResult < 0) return openResult;
  return doz->SetCallback(nullptr);
}

void IndexFile::Close() {
  // The DOZ was given the manager as a raw pointer, so it closes before the assignment below
  // destroys that manager.
  doz->Close();
  if (manager == nullptr) return;
  // A new manager for the next open, as a new process would have.
  manager = std::make_unique<FileTransactionManager>();
  manager->RecoveryFileNameEx(path.c_str(), 1, 1, nullptr);
}

membdsc_t IntegerMember() {
  membdsc_t member;
  member.typeId = NxLONG_T;
  member.length = 4;
  return member;
}

std::vector<u8> IntegerKey(NxTypeMgr& tm, i32 v) {
  std::vector<u8> key(4);
  // The format is 0x81: the file format 1 set in Create, with the index key bit 0x80.
  // IntegerKeyValue must load with the same value.
  tm.Store(NxLONG_T, key.data(), &v, static_cast<u8>(1 | 0x80), 1);
  return key;
}

i32 IntegerKeyValue(NxTypeMgr& tm, const u8* key) {
  i32 value = 0;
  tm.Load(NxLONG_T, &value, key, static_cast<u8>(1 | 0x80), 1);
  return value;
}

int IndexFile::MakeIndex(const char* name, i16& position, u8 flags, u16 nodeSize, u16 dupNodeSize) {
  const membdsc_t member = IntegerMember();
  return doz->ImCreate(ctx, name, nodeSize, dupNodeSize, flags, 14, 1, &member, &position, 11);
}

int IndexFile::OpenIndex(const char* name, i16& position) {
  u16 members = 0;
  return doz->ImOpen(ctx, 0, name, members, nullptr, &position, 11);
}

std::vector<u8> IndexFile::Key(i32 v) { return IntegerKey(tm, v); }

i32 IndexFile::KeyValue(const u8* key) { return IntegerKeyValue(tm, key); }

int IndexFile::Insert(i16 position, i32 key, const Datum& datum, mimcru_t* cursor) {
  std::vector<u8> k = Key(key);
  return doz->Insert(ctx, position, cursor, 4, k.data(), 14, datum.data());
}

int IndexFile::InsertRun(i16 position, const std::vector<std::pair<i32, u64>>& entries, size_t& done,
                         mimcru_t* cursor) {
  std::vector<std::vector<u8>> keys;
  std::vector<Datum> data;
  // The run holds raw pointers into keys and data, so neither vector may reallocate while the loop
  // fills them.
  keys.reserve(entries.size());
  data.reserve(entries.size());
  std::vector<IdxInsertEntry> run;
  for (const auto& [key, number] : entries) {
    keys.push_back(Key(key));
    data.push_back(D(number));
    run.push_back({keys.back().data(), data.back().data(), 4, 14});
  }
  mimcru_t own;
  return doz->InsertRun(ctx, position, cursor != nullptr ? cursor : &own, run.data(), run.size(), done);
}

int IndexFile::Remove(i16 position, i32 key, const Datum& datum) {
  std::vector<u8> k = Key(key);
  mimcru_t cursor;
  u8 length = 14;
  // The search takes a writable buffer, and the caller's datum is const.
  Datum copy = datum;
  return doz->_SearchData(ctx, position, &cursor, 4, k.data(), &length, copy.data(), IM_SEARCH_DELETE, 0, 0);
}

Contents IndexFile::Walk(i16 position, int& rc) {
  Contents all;
  mimcru_t cursor;
  u8 key[8];
  u8 keyLength = sizeof key;
  Datum datum{};
  u8 length = 14;
  rc = doz->First(ctx, position, &cursor, &keyLength, key, &length, datum.data());
  while (rc == 0) {
    all[KeyValue(key)].push_back(RunningNumber(datum.data()));
    i16 one = 1;
    // Both lengths are passed by address, so each step starts again from the full buffer sizes.
    keyLength = sizeof key;
    length = 14;
    rc = doz->Step(ctx, &cursor, IM_STEP_DATA, &one, &keyLength, key, &length, datum.data());
    // Counts distinct keys, not data: the 100001st key ends the walk with -1, even if that step
    // had reached the end.
    if (all.size() > 100000) rc = -1;
  }
  // Running past the last entry is the normal end of a walk; other codes stay in rc.
  if (rc == IDX_CURSOR_BEHIND_LAST) rc = 0;
  return all;
}

std::vector<u32> IndexFile::Counts(i16 position) {
  u32 dupKeys = 0, dupEntries = 0;
  const int entries = doz->NumberOfEntries(ctx, position, dupKeys, dupEntries);
  // Duplicate entries come before duplicate keys here, the reverse of the call's argument order.
  return {static_cast<u32>(entries), dupEntries, dupKeys};
}

std::vector<u8> IndexFile::Record(u32 record) {
  MemFile mf;
  u32 read = 0;
  if (doz->fileMgr->Read(nullptr, record, read, &mf, nullptr) < 0) return {};
  const u32 offset = doz->fileMgr->nodeOffset;
  // The end is read itself, not offset plus read: with offset 8 and read 20, the result is the 12
  // bytes from 8 to 19.
  return std::vector<u8>(mf.GetPtr(static_cast<int>(offset)), mf.GetPtr(static_cast<int>(read)));
}

}  // namespace index_test
