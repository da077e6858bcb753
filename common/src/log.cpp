// The log of log.h.
#include "log.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace rackcommon {
namespace {

const char* g_program = "rackagent";
void (*g_sink)(int, const char*) = nullptr;

#ifndef _WIN32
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
#endif

}  // namespace

void SetLogProgram(const char* program) {
  g_program = program;
}

#ifndef _WIN32
void LogToSyslog() {
  ::openlog(g_program, LOG_PID, LOG_DAEMON);
  g_syslog = true;
}
#endif

void LogToSink(void (*sink)(int priority, const char* text)) {
  g_sink = sink;
}

void Log(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (g_sink != nullptr) {
    g_sink(priority, text);
    return;
  }
#ifndef _WIN32
  if (g_syslog) {
    syslog(priority, "%s", text);
    return;
  }
  static const bool journal = StderrIsJournal();
  if (journal) {
    std::fprintf(stderr, "<%d>%s\n", priority, text);
    return;
  }
#endif
  std::fprintf(stderr, "%s: %s\n", g_program, text);
}

}  // namespace rackcommon
