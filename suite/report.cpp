// OrvMgmtReportError: every report becomes one event-log record of the source "ovsrvutl"
// (and thereby one syslog line), which `rackctl reports` reads back:
//
//   event identifier  the message identifier
//   event type        from its top two bits, as for any message identifier
//                     (MessageEventType, rack_identifiers.h)
//   category          0
//   strings           the report's string, or none when it has none
//   raw data          the code, 4 bytes little-endian
//
// A report must not disturb its caller, who reports on its way out of a failure and then
// hands back its own status: the thread's last error (and errno) are restored.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ovsrvutl.h"
#include "rack_identifiers.h"

namespace {

// The event log's longest insertion string; a longer report string is cut to it rather
// than losing the report.
constexpr size_t kMaxReportString = 31839;

DWORD RecordReport(DWORD messageId, const char* text, DWORD code) {
  HANDLE log = OpenEventLogA(nullptr, OVSRVUTL_REPORT_SOURCE);
  if (log == nullptr) return GetLastError();
  BYTE data[4] = {static_cast<BYTE>(code), static_cast<BYTE>(code >> 8),
                  static_cast<BYTE>(code >> 16), static_cast<BYTE>(code >> 24)};
  std::string cut;
  LPCSTR strings[1] = {text};
  if (text != nullptr) {
    size_t length = strnlen(text, kMaxReportString + 1);
    if (length > kMaxReportString) {
      cut.assign(text, kMaxReportString);
      strings[0] = cut.c_str();
    }
  }
  DWORD status = ERROR_SUCCESS;
  if (!ReportEventA(log, MessageEventType(messageId), 0, messageId, nullptr,
                    text != nullptr ? 1 : 0, sizeof data, text != nullptr ? strings : nullptr,
                    data))
    status = GetLastError();
  CloseEventLog(log);
  return status;
}

}  // namespace

extern "C" DWORD OrvMgmtReportError(DWORD messageId, const char* text, DWORD code) {
  const DWORD savedLastError = GetLastError();
  const int savedErrno = errno;
  DWORD status = RecordReport(messageId, text, code);
  if (status != ERROR_SUCCESS) {
    // The operator still learns of the report when the log cannot take it.
    std::fprintf(stderr, "ovsrvutl: report 0x%08X code %u%s%s%s not recorded (status %u)\n",
                 static_cast<unsigned>(messageId), static_cast<unsigned>(code),
                 text != nullptr ? " \"" : "", text != nullptr ? text : "",
                 text != nullptr ? "\"" : "", static_cast<unsigned>(status));
  }
  SetLastError(savedLastError);
  errno = savedErrno;
  return status;
}
