// The storage library's error mapping, record checksum and description.
#include <atomic>
#include <cstdio>

#include "inc/internal/nxsec.h"
#include "inc/internal/nxsecerr.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxbyteorder.h"

namespace {

// Translates storage error codes into kernel codes, reduces checksums to one byte, reports how the
// library was built and holds the configuration version. The mapping walks a constant table from
// the top and stops at the first matching row; a hit is also announced as a debug event if a
// dispatcher exists and asks for that type. The build description hands out pointers to static
// buffers that the next call rewrites. The version is a process-wide atomic that starts at 1.
struct CodeMapping {
  int storage;
  int kernel;
};

// Known to every caller of the storage layer: never change a row.
constexpr CodeMapping kMappings[] = {
    {SEC_ERR_FILE_EXISTS, ERR_NX_DATABASE_EXISTS},
    {SEC_ERR_NO_FILE, ERR_NX_NO_DATABASE},
    {SEC_ERR_NOT_DIRECTORY, ERR_NX_NO_DATABASE},
    {SEC_ERR_TOO_MANY_FILES, ERR_NX_NO_DATABASE},
    {SEC_ERR_SHARING_VIOLATION, ERR_NX_ACCESS_DENIED},
    {SEC_ERR_BAD_HANDLE, ERR_NX_NO_ACCESS},
    {SEC_ERR_INVALID_ARGUMENT, ERR_NX_NO_ACCESS},
    {SEC_ERR_NO_DEVICE, ERR_NX_NO_ACCESS},
    {SEC_ERR_FILE_LOCKED, ERR_NX_NO_ACCESS},
    {SEC_ERR_ACCESS, ERR_NX_NO_ACCESS},
    {SEC_ERR_ACCESS_316, ERR_NX_NO_ACCESS},
    {SEC_ERR_ACCESS_318, ERR_NX_NO_ACCESS},
    {SEC_ERR_ACCESS_321, ERR_NX_NO_ACCESS},
    {SEC_ERR_ACCESS_332, ERR_NX_NO_ACCESS},
    {SEC_ERR_NO_SHARE, ERR_NX_NO_SHARE},
    {SEC_ERR_DISK_FULL, ERR_NX_DISK_FULL},
    {SEC_ERR_NOT_STORAGE_FILE, ERR_NX_DATABASE_INCONSISTENT},
    {SEC_ERR_INCONSISTENT, ERR_NX_DATABASE_INCONSISTENT},
    {SEC_ERR_BUFFER_CORRUPTED, ERR_NX_BUFFER_CORRUPTED},
    {SEC_ERR_NO_MEMORY, ERR_NX_MEMORY},
    {SEC_ERR_NO_RECORD, ERR_NX_ALREADY_DELETED},
    {ERR_NX_DIFFERENT_SURR, ERR_NX_ALREADY_DELETED},
    {SEC_ERR_CLUSTER_ZERO, ERR_NX_INTERNAL_ERROR},
    {SEC_ERR_END_OF_FILE, ERR_NX_INTERNAL_ERROR},
    {SEC_ERR_SIZE_CHANGED, ERR_NX_INTERNAL_ERROR},
    {SEC_ERR_VERSION_TOO_OLD, ERR_NX_DATABASE_VERSION},
    {SEC_ERR_HEADER_CHECKSUM, ERR_NX_CHECKSUM_ERROR},
    {SEC_ERR_FREE_STORE_337, ERR_NX_DATABASE_CORRUPTED_FSM},
    {SEC_ERR_FREE_STORE_NODE, ERR_NX_DATABASE_CORRUPTED_FSM},
    {SEC_ERR_FREE_STORE_CHECKSUM, ERR_NX_DATABASE_CORRUPTED_FSM},
    {SEC_ERR_FREE_STORE_SPARE, ERR_NX_DATABASE_CORRUPTED_FSM},
    {SEC_ERR_NEWER_VERSION, ERR_NX_DATABASE_NEWER_VERSION},
    {SEC_ERR_FILE_TOO_LARGE, ERR_NX_FILE_TOO_LARGE},
    {SEC_ERR_NO_PIECE, ERR_NX_FILE_NOT_OPEN},
    {SEC_ERR_INCONSISTENT_FILENAME, ERR_NX_FILE_INCONSISTENT_FILENAME},
    {SEC_ERR_INCONSISTENT_FILEKIND, ERR_NX_FILE_INCONSISTENT_FILEKIND},
    {SEC_ERR_INCONSISTENT_BLOCKSIZE, ERR_NX_FILE_INCONSISTENT_BLOCKZIZE},
    {SEC_ERR_INCONSISTENT_FIRST_CLUSTER, ERR_NX_FILE_INCONSISTENT_FIRST_CLUSTER_ID},
    {SEC_ERR_FILE_SPLITTED, ERR_NX_FILE_SPLITTED},
    {SEC_ERR_ENCRYPTION_LENGTH, ERR_NX_ENCRYPTION_IMPLEMENTATION_IS_NOT_CORRECT},
    {SEC_WRN_DISK_NEARLY_FULL, WRN_NX_DISK_NEARLY_FULL},
};

// Keeps bits 24 to 31 of a sum: 0xAB001234 becomes 0xAB. Another shift would no longer match
// checksums made with this one.
constexpr u32 kChecksumShift = 24;

// C linkage ties this declaration to the one function of that name in the program, although it
// stands in an unnamed namespace.
extern "C" const char* NxDescribeDll(u32&, u32&, u32&, u32&, u32&, const char*&, const char*&,
                                     const char*&, int&, const char*&, const char*&);

// Relaxed order is enough for a lone number: reading it promises nothing about other data written
// before it.
std::atomic<u32> config_version{1};

}  // namespace

// Several storage codes share a kernel code, so the mapping cannot be reversed: SEC_ERR_NO_FILE
// and SEC_ERR_NOT_DIRECTORY both give ERR_NX_NO_DATABASE.
int NxSecMapErrorCodes(int code) {
  for (const CodeMapping& m : kMappings) {
    if (m.storage != code) continue;
    NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
    // The event is built only if it was asked for; the returned code is the same either way.
    if (dispatcher != nullptr &&
        dispatcher->TypeRequested(NxEVENT_DEBUG, NX_EVENT_TYPE_SEC_ERR_MAPPED) != 0) {
      NxSecErrMappedEvent event;
      event << "NxSecMapErrorCodes mapped " << code << " to " << m.kernel << endl;
      dispatcher->Dispatch(&event);
    }
    return m.kernel;
  }
  // A code without a row goes back unchanged, so callers may receive storage codes as well as
  // kernel codes.
  return code;
}

u8 NxChecksum(const void* bytes, u32 length) {
  return static_cast<u8>(CalcCheckSum(static_cast<const u8*>(bytes), length, nullptr) >>
                         kChecksumShift);
}

// Length comes before offset here, while MemFile::CheckSum takes the offset first; swapping them
// compiles without a word.
u8 NxChecksum(const MemFile* file, u32 length, u32 offset) {
  return static_cast<u8>(file->CheckSum(offset, length, nullptr) >> kChecksumShift);
}

// A caller passes null for each value it does not want. The returned texts stay with the library
// and must not be freed.
void GetNxLowLevelInfo(const char** compiler, int* compilerNumber, const char** version,
                       const char** buildDate, const char** moduleName) {
  static char version_text[64];
  static char build_date[32];
  u32 maj = 0, min = 0, ifc = 0, build = 0, hotfix = 0;
  const char *name = nullptr, *date = nullptr, *id = nullptr, *comp = nullptr, *flags = nullptr;
  int number = 0;
  const char* title = NxDescribeDll(maj, min, ifc, build, hotfix, name, date, id, number, comp,
                                    flags);
  std::snprintf(version_text, sizeof version_text, "%s %s ", title, NX_VERSION_TEXT);
  // At most 11 characters are taken, the length of the standard __DATE__ text "Mmm dd yyyy".
  std::snprintf(build_date, sizeof build_date, "%.11s", date);
  if (compiler != nullptr) *compiler = comp;
  if (compilerNumber != nullptr) *compilerNumber = number;
  if (version != nullptr) *version = version_text;
  if (buildDate != nullptr) *buildDate = build_date;
  if (moduleName != nullptr) *moduleName = name;
}

void SetSecConfigVersion(u32 version) { config_version.store(version, std::memory_order_relaxed); }

u32 GetSecConfigVersion() { return config_version.load(std::memory_order_relaxed); }
