// rack-host's log (common's log, named "rack-host" at the start), and the words for the
// agent's statuses in it.
#ifndef RACK_HOST_LOG_H
#define RACK_HOST_LOG_H

#include <cstdint>
#include <string>

#include "log.h"

namespace rackhost {

using rackcommon::Log;
#ifndef _WIN32
using rackcommon::LogToSyslog;
#endif

// A status with the name of the agent's report identifier it is, if it is one:
// "0x8435160B (REPORT_COMMAND_NOT_ACKNOWLEDGED: no acknowledgement of a command within 10 s)".
std::string DescribeStatus(uint32_t status);

}  // namespace rackhost

#endif
