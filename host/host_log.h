// rack-host's log: one line per change of state. In the foreground to stderr; under
// systemd (stderr is the journal stream named by JOURNAL_STREAM) to stderr with the
// priority as a "<N>" prefix, which the journal reads; detached to syslog.
#ifndef RACK_HOST_LOG_H
#define RACK_HOST_LOG_H

#include <syslog.h>

#include <cstdint>
#include <string>

namespace rackhost {

// Detached: from now on every line goes to syslog (daemon facility, "rack-host").
void LogToSyslog();
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A status with the name of the agent's report identifier it is, if it is one:
// "0x8435160B (REPORT_COMMAND_NOT_ACKNOWLEDGED: no acknowledgement of a command within 10 s)".
std::string DescribeStatus(uint32_t status);

}  // namespace rackhost

#endif
