// Fuzz target: a binary log file read from arbitrary bytes. The input is
// the whole file. It is opened for reading and its entities are read
// forwards (fields, time stamps and attached entities) and stepped
// backwards; then it is opened as an event log, whose open recovers a
// damaged tail in place.
#include <cstdio>
#include <string>

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxfuzz.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"

namespace {

constexpr u32 kKind = 1234;
// The largest log the format allows: a stored length is bounded only by the
// file, never by this.
constexpr u32 kMaxSize = 0x7FFFFFFFu;
constexpr int kMostEntities = 512;

NxTypeMgr* Types() {
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  return &types;
}

// A record with one field of each kind a log stores, and attached bytes.
class Record : public NxBinaryLoggable {
 public:
  u32 EntityType() const override { return 7; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override {
    static const Record probe;
    static NxBinaryLoggableDesc number{NX_LOG_FIELD_U32, NxLoggableMember(probe, &probe.number_)};
    static NxBinaryLoggableDesc stamp{NX_LOG_FIELD_DATE_TIME, NxLoggableMember(probe, &probe.stamp_)};
    static NxBinaryLoggableDesc text{static_cast<u32>(NxSTRING_T),
                                     NxLoggableMember(probe, &probe.text_)};
    static NxBinaryLoggableDesc* fields[] = {&number, &stamp, &text, nullptr};
    list = fields;
  }
  void GetMemFile(MemFile*& file, unsigned& attached_type) const override {
    file = attached_;
    attached_type = attached_ != nullptr ? (7 | NX_LOG_TYPE_ATTACHED) : 0;
  }

  u32 number_ = 0;
  NxDateTime stamp_ = NxDateTime(2026, 12, 15, 12, 0, 0);
  NxString text_;
  MemFile* attached_ = nullptr;
};

void ReadAll(NxVioLogFile& log) {
  NxBinaryLogFileUser* user = log.DefaultUser();
  for (int i = 0; i < kMostEntities; ++i) {
    nx_log_entity_header_t header;
    if (log.ReadEntityHeader(&header, user) != 0) break;
    MemFile attached(16, 16);
    if (header.type & NX_LOG_TYPE_ATTACHED) {
      if (log.ReadMemFile(header.type, &attached, user) < 0 && log.Skip(user) < 0) break;
      continue;
    }
    Record record;
    record.attached_ = &attached;
    if (log.Restore(&record, user) < 0) break;
  }
  (void)log.EndPos(user);
  for (int i = 0; i < kMostEntities; ++i) {
    if (log.PreviousEntity(user) < 0) break;
  }
}

int MakeLog(const std::string& path, int records, bool stamps, bool attached) {
  std::remove(path.c_str());
  NxVioLogFile log(kMaxSize, kKind, Types());
  if (stamps) (void)log.SetUseTimestamps();
  if (log.Open(path.c_str(), NxBinaryLogFileReadWriteCreate) < 0) return -1;
  MemFile bytes(0, 8);
  (void)bytes.Put(reinterpret_cast<const u8*>("attached"), 0, 8);
  for (int i = 0; i < records; ++i) {
    Record r;
    r.number_ = static_cast<u32>(i);
    r.text_ = i % 2 == 0 ? "even" : "";
    r.attached_ = attached && i == 1 ? &bytes : nullptr;
    if (log.Dump(&r) < 0) return -1;
  }
  return log.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = nx_fuzz::ScratchPath("log.nxl");
  if (!nx_fuzz::WriteFile(path, data, size)) return 0;
  {
    NxVioLogFile log(kMaxSize, kKind, Types());
    if (log.Open(path.c_str(), NxBinaryLogFileReadOnly) >= 0) {
      ReadAll(log);
      (void)log.Close();
    }
  }
  NxVioLogFile events(kMaxSize, kKind, Types());
  (void)events.SetIsEventLog();
  if (events.Open(path.c_str(), NxBinaryLogFileReadWrite) >= 0) {
    ReadAll(events);
    (void)events.Close();
  }
  return 0;
}

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  struct Seed {
    const char* name;
    int records;
    bool stamps, attached;
  };
  const Seed seeds[] = {{"empty", 0, false, false},
                        {"three", 3, false, false},
                        {"stamped", 3, true, false},
                        {"attached", 3, true, true}};
  for (const Seed& s : seeds) {
    const std::string path = nx_fuzz::ScratchPath("seed.nxl");
    if (MakeLog(path, s.records, s.stamps, s.attached) < 0) return -1;
    if (nx_fuzz::WriteSeed(folder, s.name, nx_fuzz::ReadFile(path)) < 0) return -1;
  }
  return 0;
}
