// Fuzz target: the message library's readers over arbitrary bytes.
// - Received messages: the input (after its first byte) is what a partner
//   sends; the endpoint reads messages from it (text headers, headerless
//   XML, other data) until the data ends, each in pieces of at most the
//   first byte's count of bytes (0: as much as is asked).
// - Key/value lists: the input parsed as a URI, as an HTTP request head and
//   as flat XML.
// Every list is then read whole, searched, cut and written out again. No
// step may crash, hang or read outside a buffer.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inc/internal/nxfuzz.h"
#include "msglib/key_values.h"
#include "msglib/qa_high_comm.h"
#include "msglib/qa_socket.h"

namespace {

// A partner whose bytes are the input, handed out `step` at a time; it
// takes everything written to it.
class InputSocket : public QASocket {
 public:
  InputSocket(const uint8_t* data, size_t size, int step)
      : data_(data), size_(static_cast<int>(size)), step_(step) {}
  int Read(void* buffer, int length, int* got) override {
    *got = 0;
    if (at_ >= size_) return ERR_NXC_DISCONNECT;
    int n = step_ > 0 && step_ < length ? step_ : length;
    if (n > size_ - at_) n = size_ - at_;
    if (n < 0) n = 0;
    std::memcpy(buffer, data_ + at_, static_cast<size_t>(n));
    at_ += n;
    *got = n;
    return 0;
  }
  int Write(void*, int length, int, int* written) override {
    *written = length;
    return 0;
  }
  int Close() override { return 0; }
  bool AtEnd() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  int size_;
  int step_;
  int at_ = 0;
};

class InputComm : public QAHighComm {
 public:
  explicit InputComm(InputSocket* socket) { Adopt(socket); }
};

void NoSleep(unsigned) {}

// Every entry read and looked up by key; the list written as
// XML and as a URI; the first key deleted.
void Walk(KeyValues& list) {
  const int n = list.Count();
  for (int i = 0; i < n; ++i) {
    const char *key = nullptr, *value = nullptr;
    if (list.Get(i, key, value) != 0 || key == nullptr) std::abort();
    volatile size_t touched = std::strlen(key) + (value != nullptr ? std::strlen(value) : 0);
    (void)touched;
    (void)list.Find(key);
    int at = -1;
    while (list.FindNext(at, key) != nullptr) {
    }
    char* escaped = nullptr;
    (void)KeyValues::encodeXML(value, &escaped);
    delete[] escaped;
  }
  (void)list.GetKey(n);
  (void)list.GetValue(-1);
  char* xml = nullptr;
  int length = 0;
  (void)list.writeXML(xml, length);
  if (xml != nullptr) {
    KeyValues again;
    (void)again.scanXML(xml, length - 1);
  }
  delete[] xml;
  int uriLength = 0;
  const char* uri = nullptr;
  (void)list.GetURI(uriLength, uri);
  delete[] uri;
  if (n > 0) {
    const std::string first = list.GetKey(0);
    (void)list.Delete(first.c_str());
    (void)list.Add(first.c_str(), nullptr);
  }
}

// At most this many messages of one input: each takes at least one byte,
// so the bound only guards against a reader that stops consuming.
constexpr int kMostMessages = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QaSetSleepFunction(NoSleep);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    auto* socket = new InputSocket(data + 1, size - 1, data[0]);
    InputComm comm(socket);
    for (int i = 0; i < kMostMessages && !socket->AtEnd(); ++i) {
      std::uint16_t code = 0;
      KeyValues list;
      const int rc = comm.ReceiveMsg(code, list);
      Walk(list);
      if (rc < 0) break;
    }
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  KeyValues uri;
  (void)uri.scanURI(text.c_str());
  Walk(uri);
  KeyValues head;
  (void)head.scanXML(text.data(), static_cast<int>(text.size()));
  Walk(head);
  (void)head.scanHTTP();
  Walk(head);
  // A second parse appends behind the first.
  (void)uri.scanXML(text.data(), static_cast<int>(text.size()));
  (void)uri.scanURI(text.c_str());
  Walk(uri);
  return 0;
}

namespace {

// What the endpoint sends for the messages, through a partner that
// records the bytes.
class RecordingSocket : public QASocket {
 public:
  int Write(void* buffer, int length, int, int* written) override {
    sent.insert(sent.end(), static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    *written = length;
    return 0;
  }
  int Close() override { return 0; }
  nx_fuzz::Bytes sent;
};

class RecordingComm : public QAHighComm {
 public:
  explicit RecordingComm(RecordingSocket* socket) { Adopt(socket); }
};

std::string XmlOf(const std::vector<std::pair<const char*, const char*>>& entries) {
  KeyValues list;
  for (const auto& [key, value] : entries) (void)list.Add(key, value);
  char* xml = nullptr;
  int length = 0;
  (void)list.writeXML(xml, length);
  std::string out(xml, static_cast<size_t>(length - 1));
  delete[] xml;
  return out;
}

}  // namespace

extern "C" int NxFuzzWriteSeeds(const char* folder) {
  const std::string order = XmlOf({{"customer", "Ada & Co"}, {"amount", "<12>"}, {"note", ""}});
  const std::string nested = "<order>" + XmlOf({{"id", "7"}, {"state", "open"}}) + "</order>";
  int rc = 0;
  {
    auto* socket = new RecordingSocket();
    RecordingComm comm(socket);
    rc |= comm.SendMsg(0x12, order.data(), static_cast<int>(order.size()));
    rc |= comm.SendMsg(0x0100, nested.data(), static_cast<int>(nested.size()));
    rc |= comm.SendMsg(kQaNoHeader, nested.data(), static_cast<int>(nested.size()));
    nx_fuzz::Bytes bytes{0};  // whole reads
    bytes.insert(bytes.end(), socket->sent.begin(), socket->sent.end());
    rc |= nx_fuzz::WriteSeed(folder, "headed-messages", bytes);
    bytes[0] = 7;  // in pieces of seven bytes
    rc |= nx_fuzz::WriteSeed(folder, "headed-messages-in-pieces", bytes);
  }
  {
    KeyValues list;
    (void)list.Add("host", "db.example");
    (void)list.Add("port", "4711");
    (void)list.Add("empty", nullptr);
    int length = 0;
    const char* uri = nullptr;
    (void)list.GetURI(length, uri);
    const std::string query = std::string("nx://db.example:4711/bases/sales?") +
                              (uri != nullptr ? std::string(uri, static_cast<size_t>(length)) : "");
    delete[] uri;
    rc |= nx_fuzz::WriteSeed(folder, "uri", nx_fuzz::Bytes(query.begin(), query.end()));
  }
  const std::string http =
      "POST /service?x=1 HTTP/1.1\r\nHost: db.example\r\nContent-Length: " +
      std::to_string(order.size()) + "\r\nNoColon\r\n\r\n" + order;
  rc |= nx_fuzz::WriteSeed(folder, "http-head", nx_fuzz::Bytes(http.begin(), http.end()));
  rc |= nx_fuzz::WriteSeed(folder, "flat-xml", nx_fuzz::Bytes(nested.begin(), nested.end()));
  return rc;
}
