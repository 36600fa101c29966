/*
 * Creates, finds and maps System V shared memory segments, with a key derived from the program's
 * directory and the service name, so that processes giving the same path and name reach the same
 * segment. Open calls Create when a size is given and Attach when it is 0; both get an id from
 * GetShmId and hand it to MapSegment, which records the address, size and state. Failures travel
 * up as negative numbers. Close detaches and, for the creator, removes the segment; the destructor
 * does neither, so Close has to come first.
 */
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "threads/unix_shm.h"

namespace {
constexpr int kExists = -EEXIST;
constexpr int kMissing = -EINVAL;
constexpr int kNotFound = -1;

// Copies text into path (NX_MAX_PATH bytes), cut to NX_MAX_PATH - 1.
void CopyPath(char* path, const std::string& text) {
  const size_t n = text.size() < NX_MAX_PATH - 1 ? text.size() : NX_MAX_PATH - 1;
  std::memcpy(path, text.data(), n);
  path[n] = 0;
}

bool IsExecutableFile(const std::string& file) {
  struct stat st;
  // A directory can also pass the X_OK test, hence the check for a regular file.
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}
}  // namespace

// Rewrites path in place, so it must have room for NX_MAX_PATH bytes. A bare name is searched for
// in PATH; with the current directory /opt, bin/srv becomes /opt/bin/srv. On failure path keeps
// its old text.
int make_argv0_absolut(char* path) {
  if (path[0] == '/') return 0;
  if (std::strchr(path, '/') == nullptr) {
    const char* searchPath = std::getenv("PATH");
    if (searchPath == nullptr) return kNotFound;
    const std::string dirs(searchPath);
    size_t begin = 0;
    while (begin <= dirs.size()) {
      size_t end = dirs.find(':', begin);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(begin, end - begin) + "/" + path;
      // Empty PATH entries are skipped, not taken as the current directory.
      if (end > begin && IsExecutableFile(candidate)) {
        CopyPath(path, candidate);
        return 0;
      }
      begin = end + 1;
    }
    return kNotFound;
  }
  char cwd[NX_MAX_PATH];
  if (getcwd(cwd, sizeof cwd) == nullptr) return -errno;
  CopyPath(path, std::string(cwd) + "/" + path);
  return 0;
}

NxSharedMemory::~NxSharedMemory() = default;
unsigned long long NxSharedMemory::Size() { return size; }
void* NxSharedMemory::Start() { return start; }
// Also true for a segment that was only attached.
bool NxSharedMemory::HasCreated() { return state != NxSHM_NONE; }

NxSharedMemory* NxSharedMemory::Open(int& result, const char* name, const char* programPath,
                                     unsigned long long segmentSize, int flags) {
  UnixSHM* shm = new UnixSHM;
  result = segmentSize != 0 ? shm->Create(name, programPath, segmentSize)
                            : shm->Attach(flags, name, programPath);
  if (result == 0) return shm;
  if (segmentSize != 0) {
    std::fprintf(stderr, "Error %d while creating shared memory segment.\n", result);
  } else {
    std::fprintf(stderr, "Error %d while attaching to shared memory.\n", result);
  }
  if (result == kExists)
    std::fprintf(stderr,
                 "Shared memory segment exists from previous run.\nUse 'ipcs -m' to find and "
                 "'ipcrm -m <SID>' to remove it before restarting the server.\n");
  if (result == kMissing) std::fprintf(stderr, "Shared memory segment for this service does not exist.\n");
  delete shm;
  return nullptr;
}

UnixSHM::UnixSHM() : guard(NxCritSect::Make("UnixSHM")) {}

UnixSHM::~UnixSHM() {
  // Clears size and start without detaching.
  size = 0;
  start = nullptr;
  delete guard;
}

int UnixSHM::GetShmId(const char* name, const char* programPath, unsigned long long segmentSize) {
  char path[NX_MAX_PATH];
  std::snprintf(path, sizeof path, "%s", programPath != nullptr ? programPath : "");
  make_argv0_absolut(path);
  // Drops the file name, so programs in one directory share a key.
  if (char* slash = std::strrchr(path, '/'); slash != nullptr) {
    *slash = 0;
    if (name != nullptr && std::strcmp(name, NX_SHM_DEFAULT_SERVICE) != 0) {
      const std::string dir = std::string(path) + "/" + name;
      CopyPath(path, dir);
      struct stat st;
      // ftok needs a path that exists, so the service's directory is made when it is missing.
      if (stat(path, &st) != 0 && mkdir(path, 0777) != 0) return -errno;
    }
  }
  const key_t key = ftok(path, 'a');
  if (segmentSize == 0) {
    // With size 0 a missing segment fails with EINVAL; none is made.
    const int id = shmget(key, 0, IPC_CREAT | 0444);
    return id >= 0 ? id : -errno;
  }
  int id = shmget(key, segmentSize, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) return id;
  if (errno != EEXIST) return -errno;
  // Size 0 accepts the old segment whatever its size. With no process attached it is taken over
  // with its own size and contents, otherwise creation fails.
  id = shmget(key, 0, 0666);
  struct shmid_ds status;
  if (id < 0 || shmctl(id, IPC_STAT, &status) != 0 || status.shm_nattch != 0) return kExists;
  return id;  // left over by a run that ended: nobody uses it
}

int UnixSHM::MapSegment(int id, u32 newState) {
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return -1;
  struct shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) {
    shmdt(address);
    return -1;
  }
  // Set only after both calls succeeded, so a failed mapping leaves the object as it was.
  segmentId = id;
  attached = start = address;
  size = status.shm_segsz;
  state = newState;
  return 0;
}

int UnixSHM::Create(const char* name, const char* programPath, unsigned long long segmentSize) {
  const int id = GetShmId(name, programPath, segmentSize);
  if (id < 0) return id;
  return MapSegment(id, NxSHM_CREATED);
}

int UnixSHM::Attach(int flags, const char* name, const char* programPath) {
  (void)flags;
  const int id = GetShmId(name, programPath, 0);
  if (id < 0) return id;
  return MapSegment(id, NxSHM_ATTACHED);
}

int UnixSHM::Close() {
  if (attached != nullptr) shmdt(attached);
  // Only the creator removes the segment; the system frees it once the last process has detached.
  if (state == NxSHM_CREATED && segmentId >= 0) shmctl(segmentId, IPC_RMID, nullptr);
  attached = nullptr;
  state = NxSHM_NONE;
  delete guard;
  guard = nullptr;
  return 0;
}

void UnixSHM::EnterGuard() {
  if (guard != nullptr) guard->Begin();
}

void UnixSHM::LeaveGuard() {
  if (guard != nullptr) guard->Exit();
}
