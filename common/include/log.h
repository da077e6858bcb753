// The programs' log: one line per event. In the foreground to stderr as "PROGRAM: text";
// under systemd (stderr is the journal stream that JOURNAL_STREAM names) to stderr with
// the priority as a "<N>" prefix, which the journal reads; detached to syslog; or to a
// sink of the program's own (rack-snmp: net-snmp's log).
#ifndef RACK_COMMON_LOG_H
#define RACK_COMMON_LOG_H

#include <syslog.h>

namespace rackcommon {

// The name that prefixes each line and names the syslog identity; set once at the start.
void SetLogProgram(const char* program);
// Detached: from now on every line goes to syslog (daemon facility).
void LogToSyslog();
// From now on every line goes to sink, without a prefix or a newline.
void LogToSink(void (*sink)(int priority, const char* text));

void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rackcommon

#endif
