// The log of host_log.h.
#include "host_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rackagent.h"

namespace rackhost {
namespace {

bool g_syslog = false;

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it counts only while
// stderr is still that stream (a child with redirected stderr inherits the variable).
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  return ::fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

void LogToSyslog() {
  ::openlog("rack-host", LOG_PID, LOG_DAEMON);
  g_syslog = true;
}

void Log(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (g_syslog) {
    syslog(priority, "%s", text);
    return;
  }
  static const bool journal = StderrIsJournal();
  if (journal)
    std::fprintf(stderr, "<%d>%s\n", priority, text);
  else
    std::fprintf(stderr, "rack-host: %s\n", text);
}

std::string DescribeStatus(uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
  const RackAgentReport* report = FindRackAgentReport(status);
  return report != nullptr ? std::string(text) + " (" + report->name + ": " + report->meaning + ")"
                           : std::string(text);
}

}  // namespace rackhost
