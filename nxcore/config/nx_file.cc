// The buffered file of the configuration code.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "inc/nxconfigtree.h"
#include "nxcore/inc/config_platform.h"
#include "inc/nxerror.h"
#include "inc/tools/nxmemory.h"

// Close frees the buffer and sets the pointer to null, so the free that follows then does nothing.
NxFile::~NxFile() {
  if (handle_ >= 0) Close();
  std::free(buffer_);
}

// Only sets the fields and releases nothing. A handle or buffer still held would be lost, which is
// why Close lets go of both first.
void NxFile::Init() {
  handle_ = -1;
  position_ = 0;
  capacity_ = 0;
  buffer_ = nullptr;
  readIndex_ = 0;
  bytesInBuffer_ = 0;
  firstError_ = 0;
  pushedBack_ = 0;
  hasPushedBack_ = 0;
  endSeen_ = 0;
}

int NxFile::Open(const std::string& name, unsigned int forWrite) {
  if (handle_ >= 0) Close();
  i64 handle = -1;
  int rc = nxcfgio::Open(name.c_str(), forWrite != 0, handle);
  if (rc < 0) {
    nxcfgio::LogError("Configuration file: open failed with error %d", rc);
    return rc;
  }
  // Stored before the truncation, so that Close can release the handle if that step fails.
  handle_ = handle;
  if (forWrite) {
    // Without this, a new text shorter than the old one would leave the old tail in the file.
    rc = nxcfgio::Truncate(handle_, 0);
    if (rc < 0) {
      nxcfgio::LogError("Configuration file: truncate failed with error %d", rc);
      Close();
      return rc;
    }
  }
  return 0;
}

// Init also clears firstError_, so a caller that wants the first write or read error has to fetch
// it before closing.
int NxFile::Close() {
  int rc = handle_ >= 0 ? nxcfgio::Close(handle_) : 0;
  std::free(buffer_);
  Init();
  return rc;
}

// Writes go straight to the file at position_ and bypass the read buffer. The position moves on
// only after success. The stream operators drop the return value, so firstError_ is what remains
// of a failure there.
int NxFile::Write(const char* data, unsigned int n) {
  int rc = nxcfgio::Write(handle_, position_, data, n);
  if (rc < 0) {
    if (firstError_ == 0) firstError_ = rc;
    return rc;
  }
  position_ += n;
  return 0;
}

// On entry n is the number of bytes wanted, on return the number delivered. With 4 bytes left, a
// request for 10 delivers 4 and returns kNxFileEndOfData, so n matters even when the code isn't 0.
int NxFile::Read(char* data, unsigned int& n) {
  unsigned int delivered = 0;
  int rc = 0;
  while (delivered < n) {
    if (readIndex_ >= bytesInBuffer_) {
      if (endSeen_) {
        rc = kNxFileEndOfData;
        break;
      }
      // The buffer is allocated on the first read, so a file that is only written never has one.
      if (buffer_ == nullptr) {
        buffer_ = static_cast<char*>(std::malloc(kBufferCapacity));
        if (buffer_ == nullptr) {
          rc = ERR_NX_MEMORY;
          if (firstError_ == 0) firstError_ = rc;
          break;
        }
        capacity_ = kBufferCapacity;
      }
      u32 got = 0;
      rc = nxcfgio::Read(handle_, position_, buffer_, capacity_, got);
      if (rc < 0) {
        if (firstError_ == 0) firstError_ = rc;
        break;
      }
      position_ += got;
      readIndex_ = 0;
      bytesInBuffer_ = got;
      // A short read is taken as the end of the file and saves a further call. If the size is an
      // exact multiple of the capacity, the last full read doesn't show the end, and the next one
      // returns 0 bytes.
      if (got < capacity_) endSeen_ = 1;
      if (got == 0) {
        rc = kNxFileEndOfData;
        break;
      }
    }
    u32 take = bytesInBuffer_ - readIndex_;
    if (take > n - delivered) take = n - delivered;
    std::memcpy(data + delivered, buffer_ + readIndex_, take);
    readIndex_ += take;
    delivered += take;
  }
  n = delivered;
  return rc;
}

// The byte put back by ReadT comes first. Read doesn't look at it, so after ReadT the input should
// be continued with ReadT or ReadByte.
int NxFile::ReadByte(char* c) {
  if (hasPushedBack_) {
    hasPushedBack_ = 0;
    *c = static_cast<char>(pushedBack_);
    return 0;
  }
  unsigned int n = 1;
  return Read(c, n);
}

// Turns a carriage return with a line feed into one '\n' and leaves a lone carriage return as it
// is. The byte read ahead is put back and examined again, so "\r\r\n" yields '\r' and then '\n'.
int NxFile::ReadT(char* c) {
  int rc = ReadByte(c);
  if (rc < 0 || *c != '\r') return rc;
  char next = 0;
  if (ReadByte(&next) < 0) return 0;  // the carriage return ends the data
  if (next == '\n') {
    *c = '\n';
  } else {
    pushedBack_ = static_cast<u8>(next);
    hasPushedBack_ = 1;
  }
  return 0;
}

int NxFile::Flush() { return handle_ >= 0 ? nxcfgio::Sync(handle_) : 0; }

int NxFile::ModificationTime(u64& t) {
  int rc = nxcfgio::ModificationTime(handle_, t);
  if (rc < 0) nxcfgio::LogError("Configuration file: get modification time failed with error %d", rc);
  return rc;
}

// ---- NxOutStreamNxFile ----------------------------------------------------

NxOutStreamStub& NxOutStreamNxFile::Format(const char* format, ...) {
  // Most values fit the small buffer; a longer text (a large double) is
  // formatted again into one of its size, never cut.
  char buffer[64];
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // The first vsnprintf uses up its argument list, so a second pass needs its own copy, made
  // beforehand.
  va_copy(again, arguments);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  // The returned length excludes the terminator: 63 characters fit the buffer of 64, while 64 take
  // the longer way.
  if (n > 0 && static_cast<unsigned int>(n) < sizeof buffer) {
    file_->Write(buffer, static_cast<unsigned int>(n));
  } else if (n > 0) {
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (text != nullptr) {
      (void)std::vsnprintf(text.get(), static_cast<size_t>(n) + 1, format, again);
      file_->Write(text.get(), static_cast<unsigned int>(n));
    } else {
      (void)NxCallMemoryHandler(static_cast<unsigned long>(n) + 1);
    }
  }
  // Stands after all branches because the copy needs its va_end even when it wasn't used.
  va_end(again);
  return *this;
}

NxOutStreamStub& NxOutStreamNxFile::operator<<(const char* text) {
  if (text != nullptr) file_->Write(text, static_cast<unsigned int>(std::strlen(text)));
  return *this;
}
NxOutStreamStub& NxOutStreamNxFile::operator<<(long long value) { return Format("%lld", value); }
NxOutStreamStub& NxOutStreamNxFile::operator<<(int value) { return Format("%d", value); }
// A short is promoted to int when passed as a variable argument, so "%d" fits it.
NxOutStreamStub& NxOutStreamNxFile::operator<<(short value) { return Format("%d", value); }
NxOutStreamStub& NxOutStreamNxFile::operator<<(unsigned long long value) {
  return Format("%llu", value);
}
NxOutStreamStub& NxOutStreamNxFile::operator<<(unsigned int value) { return Format("%u", value); }
NxOutStreamStub& NxOutStreamNxFile::operator<<(unsigned short value) { return Format("%u", value); }
NxOutStreamStub& NxOutStreamNxFile::operator<<(float value) {
  return Format("%f", static_cast<double>(value));
}
NxOutStreamStub& NxOutStreamNxFile::operator<<(double value) { return Format("%lf", value); }
// Writes the byte itself, not its number.
NxOutStreamStub& NxOutStreamNxFile::operator<<(char value) {
  file_->Write(&value, 1);
  return *this;
}
NxOutStreamStub& NxOutStreamNxFile::operator<<(const void* value) { return Format("0x%p", value); }
NxOutStreamStub& NxOutStreamNxFile::endl() {
  file_->Write("\n", 1);
  return *this;
}
NxOutStreamStub& NxOutStreamNxFile::flush() {
  file_->Flush();
  return *this;
}
