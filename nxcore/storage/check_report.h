// What the database check's passes share: the report line that goes to the
// trace and to the run's log file, and the section the check holds.
#ifndef NX_NXCORE_STORAGE_CHECK_REPORT_H_
#define NX_NXCORE_STORAGE_CHECK_REPORT_H_

#include <cstdio>

class NxBase;
class NxLocalAdmin;
class NxThreadMgr;

namespace nx_storage {

// The name the check enters and leaves the administration's section under.
inline constexpr const char* kCheckSectionName = "NxLocalAdmin::DatabaseCheck";

// Traces text with code and writes it to log (when there is one) followed
// by a line feed.
void CheckLine(NxLocalAdmin* admin, std::FILE* log, const char* text, int code);

// The thread manager's own section when the base runs with one section,
// else null (the base's reader/writer lock serves).
NxThreadMgr* CheckSections(NxBase* base);

}  // namespace nx_storage

#endif  // NX_NXCORE_STORAGE_CHECK_REPORT_H_
