// Log destinations: binary logs that the kernel keeps as numbered files,
// and the handlers that a scan over them hands each entity to.
//
// The interface is abstract so that the storage library's events can write
// their records into a log without linking the kernel, which implements it
// (NxFileLog). Operations return int codes: 0, negative errors, positive
// warnings.
#ifndef NX_INC_INTERNAL_NXLOGDEST_H_
#define NX_INC_INTERNAL_NXLOGDEST_H_

#include "inc/internal/nxbinlog.h"

class NxString;
class NxLogDestination;

enum NxLogDestinationScanMode {
  NxLogScanForward = 0,          // from the current position
  NxLogScanBackward = 1,         // from the current position
  NxLogScanForwardFromStart = 2,
  NxLogScanBackwardFromEnd = 3,
};

// The result of a handler (and of the handler table for a type without
// handler) for an entity it did not consume.
#define NX_LOG_NOT_HANDLED 1001

// Receives the entities of one or more types during a scan. The handler
// reads the entity itself (through the destination's Restore) or leaves
// it: a negative result stops the scan, NX_LOG_NOT_HANDLED leaves the
// entity to the scan, anything else counts as consumed.
class NX_EXPORT NxLogDestinationScanHandler {
 public:
  virtual ~NxLogDestinationScanHandler() = default;
  virtual int HandleEntity(nx_log_entity_header_t* header, NxLogDestination* log) = 0;
};

// The operations are declared in their binding slot order.
class NX_EXPORT NxLogDestination {
 public:
  virtual ~NxLogDestination() = default;
  virtual int Open(const NxString& logName, const NxString& base, int kind, unsigned int fileNumber,
                   NxBinaryLogFileMode mode) = 0;
  virtual int Close() = 0;
  virtual int Dump(NxBinaryLoggable* record) = 0;
  virtual int ReadEntityHeader(nx_log_entity_header_t* header) = 0;
  virtual int Restore(NxBinaryLoggable* record) = 0;
  virtual int Skip() = 0;
  virtual int StartPos() = 0;
  virtual int EndPos() = 0;
  virtual int PreviousEntity() = 0;
  virtual int Purge(unsigned int count) = 0;
  virtual int Truncate() = 0;
  virtual int Delete() = 0;
  virtual int GetOpenMode() = 0;
  virtual int SwitchMedium(NxString& oldName, NxString& newName, unsigned int& newNumber) = 0;
  virtual int RegisterScanHandler(unsigned int entityType, NxLogDestinationScanHandler* handler) = 0;
  virtual int Scan(NxLogDestinationScanMode mode) = 0;
  virtual int IsClean() const = 0;
  virtual int GetSize(unsigned int& size) = 0;
  virtual int PullNextHandledEntry(unsigned int& distance, unsigned int& position) = 0;
  virtual int StartPulling() = 0;
  virtual int StopPulling() = 0;
  virtual int Flush() = 0;
  virtual int SetUseTimestamps() = 0;
  virtual int GetDestination(NxString*& directory) = 0;
};

// The operations every log destination overrides, in slot order: a
// destination class names them all at once.
#define NX_LOG_DESTINATION_OPERATIONS                                                              \
  int Open(const NxString& logName, const NxString& base, int kind, unsigned int fileNumber,       \
           NxBinaryLogFileMode mode) override;                                                     \
  int Close() override;                                                                            \
  int Dump(NxBinaryLoggable* record) override;                                                     \
  int ReadEntityHeader(nx_log_entity_header_t* header) override;                                   \
  int Restore(NxBinaryLoggable* record) override;                                                  \
  int Skip() override;                                                                             \
  int StartPos() override;                                                                         \
  int EndPos() override;                                                                           \
  int PreviousEntity() override;                                                                   \
  int Purge(unsigned int count) override;                                                          \
  int Truncate() override;                                                                         \
  int Delete() override;                                                                           \
  int GetOpenMode() override;                                                                      \
  int SwitchMedium(NxString& oldName, NxString& newName, unsigned int& newNumber) override;        \
  int RegisterScanHandler(unsigned int entityType, NxLogDestinationScanHandler* handler) override; \
  int Scan(NxLogDestinationScanMode mode) override;                                                \
  int IsClean() const override;                                                                    \
  int GetSize(unsigned int& size) override;                                                        \
  int PullNextHandledEntry(unsigned int& distance, unsigned int& position) override;               \
  int StartPulling() override;                                                                     \
  int StopPulling() override;                                                                      \
  int Flush() override;                                                                            \
  int SetUseTimestamps() override;                                                                 \
  int GetDestination(NxString*& directory) override;

#endif  // NX_INC_INTERNAL_NXLOGDEST_H_
