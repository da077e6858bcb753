// The status words of host_log.h.
#include "host_log.h"

#include <cstdio>

#include "rackagent.h"

namespace rackhost {

std::string DescribeStatus(uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
  const RackAgentReport* report = FindRackAgentReport(status);
  return report != nullptr ? std::string(text) + " (" + report->name + ": " + report->meaning + ")"
                           : std::string(text);
}

}  // namespace rackhost
