// The encryption description file: reader, writer and manager.
#include "encryption/desc_file.h"

#include "encryption/call_destructor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "inc/internal/nxosfiles.h"
#include "inc/internal/nxsec.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"

namespace {

// Stores an encryption description as a row of entries, each a 4-byte length followed by its
// bytes: module, type, key, then parameter names and values in turn up to the end of the file.
// ReadDescription and WriteDescription must keep the same order, since entries carry no tags.
// PutEntry and GetEntry handle single entries, and a new file is written under a temporary name
// and then linked to its final one. The manager reads from the path given in its parameters.
constexpr u32 kLengthWord = 4;
// Tries for a free temporary name beside the description file.
constexpr int kTemporaryTries = 100;

void Wipe(void* data, u32 length) {
  if (data == nullptr) return;
  // Writing through volatile keeps the compiler from dropping the stores as dead just before the
  // memory is freed.
  volatile u8* p = static_cast<volatile u8*>(data);
  for (u32 i = 0; i < length; ++i) p[i] = 0;
}

// Bytes between the file's position and its end; negative on failure.
i64 BytesLeft(NxFileHandle file) {
  i32 high = 0;
  i64 low = bksXpos(file, 0, &high, POS_CUR);
  if (low < 0) return -1;
  // The low half is cast to unsigned so that it cannot sign-extend into the high half: high 1 and
  // low 5 give 4294967301.
  const i64 position = (static_cast<i64>(high) << 32) | static_cast<u32>(low);
  i32 sizeHigh = 0;
  i64 sizeLow = bksXlen(file, &sizeHigh);
  if (sizeLow < 0) return -1;
  const i64 size = (static_cast<i64>(sizeHigh) << 32) | static_cast<u32>(sizeLow);
  return size - position;
}

// Reads exactly `length` bytes: the count read (short at the end of the
// file), or a storage code.
int ReadFully(NxFileHandle file, void* buffer, u32 length) {
  u32 done = 0;
  while (done < length) {
    // A read may deliver less than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    ssize_t n = bksFileTable()->Read(static_cast<int>(file), static_cast<u8*>(buffer) + done,
                                     length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return BsErr(nullptr);
    }
    if (n == 0) break;
    done += static_cast<u32>(n);
  }
  return static_cast<int>(done);
}

int WriteFully(NxFileHandle file, const void* buffer, u32 length) {
  u32 done = 0;
  while (done < length) {
    ssize_t n = bksFileTable()->Write(static_cast<int>(file),
                                      static_cast<const u8*>(buffer) + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return BsErr(nullptr);
    }
    // A write that takes nothing would keep this loop running forever, so it ends as a full disk.
    if (n == 0) return SEC_ERR_DISK_FULL;
    done += static_cast<u32>(n);
  }
  return static_cast<int>(done);
}

int PutText(NxFileHandle file, const NxString& text) {
  const char* bytes = text.StrGet();
  // A string without a buffer is written as an empty entry.
  const u32 length = bytes != nullptr ? text.Len() : 0;
  return PutEntry(file, bytes, length);
}

int PutText(NxFileHandle file, const std::string& text) {
  return PutEntry(file, text.data(), static_cast<u32>(text.size()));
}

// Reads a text entry into `out`: 0 at the end of the file, a positive
// count, or a negative code.
int GetText(NxFileHandle file, std::string& out) {
  void* data = nullptr;
  u32 length = 0;
  int rc = GetEntry(file, data, length);
  // Relies on the zero byte that GetEntry puts behind the data.
  if (rc > 0 && data != nullptr) out.assign(static_cast<const char*>(data));
  // An empty entry still gives a positive count, that of its length word, so it is not mistaken
  // for the end of the file.
  if (rc > 0 && data == nullptr) out.clear();
  NxFreeDescEntry(data, length);
  return rc;
}

int GetText(NxFileHandle file, NxString& out) {
  std::string text;
  int rc = GetText(file, text);
  if (rc > 0) out = text.c_str();
  return rc;
}

// The reader's steps on an open file.
int ReadDescription(NxFileHandle file, NxString& module, NxString& type, void*& key,
                    u32& keyLength, NxParameterSet*& params) {
  // Each step runs only if the one before it returned a positive count, so a 0 here means the file
  // ended before the three fixed entries were complete.
  int rc = GetText(file, module);
  if (rc > 0) rc = GetText(file, type);
  if (rc > 0) rc = GetEntry(file, key, keyLength);
  if (rc == 0) return ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT;
  if (rc < 0) return rc;
  for (;;) {
    std::string name, value;
    rc = GetText(file, name);
    if (rc == 0) return 0;  // the regular end
    if (rc < 0) return rc;
    rc = GetText(file, value);
    // The file may end only between pairs; a name without a value is a format error.
    if (rc == 0) return ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT;
    if (rc < 0) return rc;
    // Made on the first pair, so a file without parameters leaves params null.
    if (params == nullptr) {
      params = new (std::nothrow) NxParameterSet();
      if (params == nullptr) return ERR_NX_MEMORY;
    }
    rc = params->Append(name, value, 1);
    if (rc < 0) return rc;
  }
}

int WriteDescription(NxFileHandle file, const NxString& module, const NxString& type,
                     const void* key, u32 keyLength, const NxParameterSet* params) {
  int rc = PutText(file, module);
  if (rc >= 0) rc = PutText(file, type);
  if (rc >= 0) rc = PutEntry(file, key, key != nullptr ? keyLength : 0);
  if (params != nullptr) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    // Element returns a negative code past the last parameter, which ends the loop; a failed write
    // ends it too.
    for (unsigned int i = 0; rc >= 0 && params->Element(i, name, value) >= 0; ++i) {
      rc = PutText(file, *name);
      if (rc >= 0) rc = PutText(file, *value);
    }
  }
  // The write helpers return byte counts, which are reduced to 0 for success.
  return rc < 0 ? rc : 0;
}

// Creates a new file beside `path` with a name of its own; the handle, or
// NX_NO_FILE_HANDLE with the code in rc.
NxFileHandle CreateTemporary(const std::string& path, std::string& temporary, int& rc) {
  for (int i = 0; i < kTemporaryTries; ++i) {
    // For process 42 the first try on "d" is "d.new42_0", the next "d.new42_1".
    temporary = path + ".new" + std::to_string(static_cast<long>(getpid())) + "_" +
                std::to_string(i);
    rc = 0;
    NxFileHandle file = bksopen(temporary.c_str(), MODE_RW | MODE_CREATE | mode_denyrw, rc);
    if (file != NX_NO_FILE_HANDLE && rc >= 0) return file;
    // Only a name already taken is worth another try; other failures would repeat.
    if (rc != SEC_ERR_FILE_EXISTS) return NX_NO_FILE_HANDLE;
  }
  return NX_NO_FILE_HANDLE;
}

}  // namespace

void NxFreeDescEntry(void* data, u32 length) {
  if (data == nullptr) return;
  // The extra byte is the terminator added by GetEntry, so data must be a buffer from there, with
  // the length reported for it.
  Wipe(data, length + 1);
  std::free(data);
}

int PutEntry(NxFileHandle file, const void* data, u32 length) {
  u8 word[kLengthWord];
  // Lowest byte first, whatever the machine's byte order: 300 is stored as 2C 01 00 00.
  for (u32 i = 0; i < kLengthWord; ++i) word[i] = static_cast<u8>(length >> (8 * i));
  int rc = WriteFully(file, word, kLengthWord);
  if (rc < 0 || length == 0) return rc;
  return WriteFully(file, data, length);
}

int GetEntry(NxFileHandle file, void*& data, u32& length) {
  data = nullptr;
  length = 0;
  u8 word[kLengthWord];
  int rc = ReadFully(file, word, kLengthWord);
  // No bytes at all is the regular end of the file, while one to three bytes are a broken length
  // word.
  if (rc <= 0) return rc;
  if (rc < static_cast<int>(kLengthWord)) return ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT;
  u32 n = 0;
  for (u32 i = 0; i < kLengthWord; ++i) n |= static_cast<u32>(word[i]) << (8 * i);
  if (n == 0) return rc;
  // The length word is stored data: it is trusted only as far as the file
  // still holds bytes.
  const i64 left = BytesLeft(file);
  if (left < 0) return BsErr(nullptr);
  if (static_cast<i64>(n) > left) return ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT;
  // Widened before adding 1, since a u32 length of 0xFFFFFFFF would wrap to 0.
  void* buffer = std::malloc(static_cast<size_t>(n) + 1);
  if (buffer == nullptr) return ERR_NX_MEMORY;
  rc = ReadFully(file, buffer, n);
  // The file may have become shorter since its size was checked.
  if (rc >= 0 && static_cast<u32>(rc) < n) rc = ERR_NX_ENCRYPTION_DESC_FILE_HAS_WRONG_FORMAT;
  if (rc < 0) {
    NxFreeDescEntry(buffer, n);
    return rc;
  }
  static_cast<u8*>(buffer)[n] = 0;
  // Set only on full success, so after a failure the caller sees null and 0.
  data = buffer;
  length = n;
  return rc;
}

int GetEncryptionDescFromFile(const char* path, NxString& module, NxString& type, void*& key,
                              u32& keyLength, NxParameterSet*& params) {
  // Cleared before the open, so that a failed open leaves no stale pointers with the caller.
  key = nullptr;
  keyLength = 0;
  params = nullptr;
  int rc = 0;
  NxFileHandle file = bksopen(path != nullptr ? path : "", MODE_READ, rc);
  if (file == NX_NO_FILE_HANDLE || rc < 0) {
    if (rc == SEC_ERR_NO_FILE || rc == SEC_ERR_NOT_DIRECTORY || rc >= 0) {
      return ERR_NX_ENCRYPTION_DESC_FILE_NOT_FOUND;
    }
    return NxSecMapErrorCodes(rc);
  }
  rc = ReadDescription(file, module, type, key, keyLength, params);
  (void)bksclose(file);  // read only: nothing to lose
  return rc < 0 ? NxSecMapErrorCodes(rc) : 0;
}

int CreateEncryptionDescFile(const char* path, const NxString& module, const NxString& type,
                             const void* key, u32 keyLength, const NxParameterSet* params) {
  if (path == nullptr || path[0] == '\0') return NxSecMapErrorCodes(SEC_ERR_NO_FILE);
  struct stat info;
  // An early refusal that saves the work; the link below decides, as the name may still appear in
  // between.
  if (bksFileTable()->Stat(path, &info) == 0) return ERR_NX_ENCRYPTION_DESC_FILE_EXISTS;

  std::string temporary;
  int rc = 0;
  // Placed beside the target because a hard link cannot cross file systems.
  NxFileHandle file = CreateTemporary(path, temporary, rc);
  if (file == NX_NO_FILE_HANDLE) return NxSecMapErrorCodes(rc < 0 ? rc : SEC_ERR_ACCESS);
  // The file holds a key: owner only, before a single byte is written.
  if (::fchmod(static_cast<int>(file), S_IRUSR | S_IWUSR) != 0) rc = BsErr(nullptr);
  if (rc >= 0) rc = WriteDescription(file, module, type, key, keyLength, params);
  // The contents reach the disk before the final name exists, so a crash cannot leave that name on
  // a half-written description.
  if (rc >= 0) rc = bksSyncBuf(file);
  // Closed even after an error, but its own code counts only if nothing failed earlier.
  const int closed = bksclose(file);
  if (rc >= 0) rc = closed;
  // A link never replaces an existing name, so a description written
  // meanwhile by someone else stays as it is.
  if (rc >= 0 && ::link(temporary.c_str(), path) != 0) {
    rc = errno == EEXIST ? ERR_NX_ENCRYPTION_DESC_FILE_EXISTS : BsErr(nullptr);
  }
  (void)bksdelet(temporary.c_str());  // the name, once linked, holds the file
  // Makes the new directory entry itself durable, once the temporary name is gone.
  if (rc >= 0) rc = bksSyncDirectoryOf(path);
  if (rc == ERR_NX_ENCRYPTION_DESC_FILE_EXISTS) return rc;
  return rc < 0 ? NxSecMapErrorCodes(rc) : 0;
}

NxFileEncryptionDescManager::NxFileEncryptionDescManager(const NxParameterSet* params) {
  const std::string* value = nullptr;
  // Without the parameter path stays unset, and GetEncryptionDesc then tries to open an empty
  // name.
  if (params != nullptr && params->Find(std::string("encryptionDescFile"), value, nullptr) >= 0 &&
      value != nullptr) {
    path = value->c_str();
  }
}

NxFileEncryptionDescManager::~NxFileEncryptionDescManager() = default;

void NxFileEncryptionDescManager::CallDestructor(void* place) { NxModuleCallDestructor(this, place); }

int NxFileEncryptionDescManager::GetEncryptionDesc(NxString& module, NxString& type, void*& key,
                                                   u32& keyLength,
                                                   NxParameterSet*& params) const {
  const char* text = path.StrGet();
  return GetEncryptionDescFromFile(text != nullptr ? text : "", module, type, key, keyLength,
                                   params);
}

int NxFileEncryptionDescManager::UngetEncryptionKey(void* key, u32 keyLength) const {
  // Wipes the key before freeing it, so keyLength must be the value GetEncryptionDesc returned
  // with it.
  NxFreeDescEntry(key, keyLength);
  return 0;
}
