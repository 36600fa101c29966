// The configuration file scanner: three states (key, value, section); at
// each position the longest text a rule of the current state matches wins,
// and between rules of equal length the one listed first.
//
// Key state: 1 a comment line (at the beginning of a line: blanks, "#" or
// ";", the rest of the line); 2 "[]" and a line feed: the global section;
// 3 "[": section state; 4 "=": value state; 5 a line feed; 6 key text (a
// run without line feed, "=" and "[").
// Value state: 1 value text (a run without line feed, "#" and ";"): the key
// and the value, both trimmed, are set; 2 a comment after the value; 3 a
// line feed: key state; 4 "[]" and a line feed: the global section; 5 a
// comment line.
// Section state: 1 section text (a run without line feed and "]"): the
// sections it names are made below the root and the last becomes current;
// 2 "]" and the rest of the line: key state; 3 a line feed; 4 "[]" and a
// line feed: the global section; 5 a comment line.
#include "nxcore/inc/config_scanner.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "inc/nxconfigtree.h"
#include "inc/nxinit.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/config_text.h"
#include "inc/nxerror.h"

NxFile* pNxFile = nullptr;
NxConfigTreeNode* nx_cfg_node = nullptr;

namespace {

// The last key text; it is kept from one line, and from one read, to the
// next, so that a line beginning with "=" sets the key last named.
std::string key;
constexpr int kPathNames = 20;
std::string strings[kPathNames];

constexpr size_t kInitialBuffer = 16384 + 2;
char* g_buffer = nullptr;
size_t g_capacity = 0;

void* DefaultRealloc(void* block, size_t size) { return std::realloc(block, size); }
NxCfgReallocFn g_realloc = DefaultRealloc;

enum class State { kKey, kValue, kSection };

class Scan {
 public:
  Scan(const char* text, size_t length, NxConfigTreeNode* root)
      : b_(text), n_(length), root_(root) {}

  void Run() {
    size_t p = 0;
    while (p < n_) p += Step(p);
  }

 private:
  bool AtLineStart(size_t p) const { return p == 0 || b_[p - 1] == '\n'; }

  size_t RunWithout(size_t p, const char* stops) const {
    size_t q = p;
    while (q < n_ && std::memchr(stops, b_[q], std::strlen(stops)) == nullptr) ++q;
    return q - p;
  }

  size_t CommentLine(size_t p) const {
    if (!AtLineStart(p)) return 0;
    size_t q = p;
    while (q < n_ && nxcfg::IsBlank(b_[q])) ++q;
    if (q >= n_ || (b_[q] != '#' && b_[q] != ';')) return 0;
    return q - p + RunWithout(q, "\n");
  }

  size_t RootHeader(size_t p) const {
    return (p + 2 < n_ && b_[p] == '[' && b_[p + 1] == ']' && b_[p + 2] == '\n') ? 3 : 0;
  }

  size_t Is(size_t p, char c) const { return b_[p] == c ? 1 : 0; }

  NxConfigTreeNode* Current() {
    if (nx_cfg_node == nullptr) nx_cfg_node = root_;
    return nx_cfg_node;
  }

  // Picks the longest of the candidate lengths (the first on a tie).
  static int Longest(const size_t* lengths, int count, size_t& length) {
    int best = -1;
    length = 0;
    for (int i = 0; i < count; ++i) {
      if (lengths[i] > length) {
        length = lengths[i];
        best = i;
      }
    }
    return best;
  }

  size_t Step(size_t p) {
    size_t length = 0;
    std::string text;
    switch (state_) {
      case State::kKey: {
        const size_t c[] = {CommentLine(p), RootHeader(p), Is(p, '['), Is(p, '='),
                            Is(p, '\n'), RunWithout(p, "\n=[")};
        int rule = Longest(c, 6, length);
        if (rule == 1) nx_cfg_node = root_;
        if (rule == 2) state_ = State::kSection;
        if (rule == 3) state_ = State::kValue;
        if (rule == 5) {
          key.assign(b_ + p, length);
          Current();
        }
        break;
      }
      case State::kValue: {
        size_t comment = (b_[p] == '#' || b_[p] == ';') ? RunWithout(p, "\n") : 0;
        const size_t c[] = {RunWithout(p, "\n#;"), comment, Is(p, '\n'), RootHeader(p),
                            CommentLine(p)};
        int rule = Longest(c, 5, length);
        if (rule == 0) {
          Current()->Set(nxcfg::Trim(key), nxcfg::Trim(std::string(b_ + p, length)));
        }
        if (rule == 2) state_ = State::kKey;
        if (rule == 3) nx_cfg_node = root_;
        break;
      }
      case State::kSection: {
        size_t close = b_[p] == ']' ? RunWithout(p, "\n") : 0;
        const size_t c[] = {RunWithout(p, "\n]"), close, Is(p, '\n'), RootHeader(p),
                            CommentLine(p)};
        int rule = Longest(c, 5, length);
        if (rule == 0) {
          // Too many names: the names stored are used.
          NxConfig::SplitPath(std::string(b_ + p, length), strings, kPathNames);
          nx_cfg_node = root_->MakeChild(strings);
        }
        if (rule == 1) state_ = State::kKey;
        if (rule == 3) nx_cfg_node = root_;
        break;
      }
    }
    return length > 0 ? length : 1;
  }

  const char* b_;
  size_t n_;
  NxConfigTreeNode* root_;
  State state_ = State::kKey;
};

// Makes room for at least `size` bytes.
bool Reserve(size_t size) {
  if (size <= g_capacity) return true;
  size_t capacity = g_capacity == 0 ? kInitialBuffer : g_capacity;
  while (capacity < size) capacity *= 2;
  void* grown = g_realloc(g_buffer, capacity);
  if (grown == nullptr) return false;
  g_buffer = static_cast<char*>(grown);
  g_capacity = capacity;
  return true;
}

}  // namespace

namespace {
std::mutex& ScannerLock() {
  static std::mutex lock;
  return lock;
}
const char kScannerLabel[] = "nxcfgscan";
}  // namespace

NxCfgScannerSection::NxCfgScannerSection() : manager_(globalThreadMgr) {
  if (manager_ != nullptr) (void)manager_->BeginCriticalSection(NxCS_NIXO_CFG, kScannerLabel);
  own_ = std::unique_lock<std::mutex>(ScannerLock());
}

NxCfgScannerSection::~NxCfgScannerSection() {
  own_.unlock();
  if (manager_ != nullptr) (void)manager_->EndCriticalSection(NxCS_NIXO_CFG, kScannerLabel);
}

void nxcfgSetBufferAllocatorForTest(NxCfgReallocFn fn) {
  nxcfgfreebuffer();
  g_realloc = fn != nullptr ? fn : DefaultRealloc;
}

void nxcfgfreebuffer() {
  std::free(g_buffer);
  g_buffer = nullptr;
  g_capacity = 0;
}

int nxcfgscan(FILE* /*in*/, NxConfigFileTree* tree) {
  size_t length = 0;
  if (!Reserve(kInitialBuffer)) return ERR_NX_MEMORY;
  // The whole input is taken first: a token may be of any length.
  char c = 0;
  while (pNxFile != nullptr && pNxFile->ReadT(&c) == 0) {
    if (length + 1 > g_capacity && !Reserve(length + 1)) return ERR_NX_MEMORY;
    g_buffer[length++] = c;
  }
  Scan(g_buffer, length, &tree->GetRoot()).Run();
  return 0;
}
