// The message endpoint: a socket connected to a host and service that sends
// messages of a 59-byte text header and a text body, and receives messages
// into a KeyValues list.
#pragma once

#include <cstdint>

#include "msglib/key_values.h"
#include "msglib/qa_codes.h"
#include "msglib/qa_socket.h"

// On the wire: "<header><srvcod>0x%04hx</srvcod><dlen>0x%04hx</dlen></header>"
// (59 bytes, the service code and the body length as four lower-case hex
// digits), then the body. Changing it breaks every peer.
inline constexpr char kQaHeaderFormat[] = "<header><srvcod>0x%04hx</srvcod><dlen>0x%04hx</dlen></header>";
inline constexpr int kQaHeaderLength = 59;
inline constexpr char kQaHeaderStart[] = "<header><srvcod>";  // what makes a header
inline constexpr int kQaHeaderStartLength = 16;
// SendMsg's flag that sends the text without header.
inline constexpr std::uint16_t kQaNoHeader = 0x4000;
// The service code of a headerless XML message.
inline constexpr std::uint16_t kQaXmlService = 0x2000;

// Pauses of the endpoint go through this function (whole seconds); tests
// put in one that records them. Answers the one before; null: the system's.
using QaSleepFunction = void (*)(unsigned seconds);
QA_EXPORT QaSleepFunction QaSetSleepFunction(QaSleepFunction sleep);

// One received header, or what was read while looking for it.
struct QA_EXPORT QAMsgHeader {
  enum Kind : std::uint16_t { kNoHeader = 0, kHeader = 1, kXmlWithoutHeader = 2 };

  QAMsgHeader() = default;
  ~QAMsgHeader();

  std::uint16_t kind = kNoHeader;
  std::uint16_t serviceCode = 0;
  std::uint16_t bodyLength = 0;
  // The bytes read (the endpoint's message buffer, valid until its next read).
  const char* data = nullptr;
  std::uint16_t count = 0;
};

// Used by one thread at a time. Owns its connection and buffers.
class QA_EXPORT QAHighComm {
 public:
  QAHighComm();
  virtual ~QAHighComm();
  QAHighComm(const QAHighComm&) = delete;
  QAHighComm& operator=(const QAHighComm&) = delete;

  // Connects; on failure standard error gets a line and the code is answered.
  int Connect(const char* host, const char* service, const char* protocol);
  int Disconnect();

  // Sends flags' service code and the text behind a header, or the text
  // alone with kQaNoHeader. 0 for length 0; ERR_NXC_MESSAGE_TOO_LARGE for
  // a body the header's 16-bit length cannot hold; ERR_NXC_TIMEOUT after
  // ten writes that moved nothing.
  int SendMsg(std::uint16_t flags, const char* text, int length);
  // Reads a header; ERR_QA_NO_HEADER when the data is not one (the header
  // record says what it was).
  int ReadHeader(QAMsgHeader& header, KeyValues& list);
  // Reads one message and parses its body into list: a headed message
  // (serviceCode from its header), an XML document without header
  // (kQaXmlService) or other data (0).
  int ReceiveMsg(std::uint16_t& serviceCode, KeyValues& list);
  virtual int Serve();
  void QASleep(int seconds);

  // The buffer of at least n bytes (2048 at least, then multiples of 512);
  // kept when large enough, freed for n <= 0 (null then).
  char* GetMsgBuffer(int n);
  char* GetUserBuffer(int n);
  int MsgBufferSize() const { return msgSize_; }
  int UserBufferSize() const { return userSize_; }

  // 0 none; 1 the received body after a complete read; 2 also every read,
  // header read and sent text; 3 also the byte count of every send.
  void SetTraceLevel(int level) { traceLevel_ = level; }
  int TraceLevel() const { return traceLevel_; }
  QASocket* Connection() const { return connection_; }

 protected:
  // Takes over socket, connected elsewhere, as the connection.
  void Adopt(QASocket* socket) {
    Disconnect();
    connection_ = socket;
  }

 private:
  // Reads into buffer until want bytes are in (have counts them), pausing
  // between reads; timedOut names the read in the give-up line.
  int ReadFully(char* buffer, int want, int& have, const char* timedOut, bool traceReads);
  // The headerless paths: one read of up to 4096 bytes behind the bytes
  // gathered, repeated with pauses while nothing is there.
  int ReadMore(char* work, int size, int& have);
  void Trace(const char* what, int count, const char* bytes, int length) const;

  const char* headerFormat_ = kQaHeaderFormat;
  int headerLength_ = kQaHeaderLength;
  char* sendFormat_ = nullptr;
  int headerTextLength_ = 0;
  QASocket* connection_ = nullptr;
  char* msgBuffer_ = nullptr;
  int msgSize_ = 0;
  char* userBuffer_ = nullptr;
  int userSize_ = 0;
  int traceLevel_ = 0;
};
