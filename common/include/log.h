// The programs' log: one line per event. In the foreground to stderr as "PROGRAM: text";
// under systemd (stderr is the journal stream that JOURNAL_STREAM names) to stderr with
// the priority as a "<N>" prefix, which the journal reads; detached to syslog; or to a
// sink of the program's own (rack-snmp: net-snmp's log).
#ifndef RACK_COMMON_LOG_H
#define RACK_COMMON_LOG_H

#ifdef _WIN32
// The priorities of syslog(3); on Windows every line goes to stderr or the sink.
#define LOG_EMERG 0
#define LOG_ALERT 1
#define LOG_CRIT 2
#define LOG_ERR 3
#define LOG_WARNING 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7
#else
#include <syslog.h>
#endif

namespace rackcommon {

// The name that prefixes each line and names the syslog identity; set once at the start.
void SetLogProgram(const char* program);
#ifndef _WIN32
// Detached: from now on every line goes to syslog (daemon facility).
void LogToSyslog();
#endif
// From now on every line goes to sink, without a prefix or a newline.
void LogToSink(void (*sink)(int priority, const char* text));

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rackcommon

#endif
