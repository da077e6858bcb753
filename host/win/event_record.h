// A test aid of the Windows host: every event-log record that the agent and the utility
// library write is also appended to a file, one JSON line each, since Wine's event log
// keeps nothing. The calls are taken over in the import tables of the modules named, so
// the modules themselves are the ones a user runs; each call still goes to the system.
#ifndef RACK_HOST_WIN_EVENT_RECORD_H
#define RACK_HOST_WIN_EVENT_RECORD_H

#include <windows.h>

#include <string>
#include <vector>

namespace rackhost {

// Starts recording into `file` (created anew) the calls of ReportEventA made by each of
// `modules`. False with a message when the file cannot be created or a module imports
// none of the event-log calls.
bool RecordEventLog(const std::string& file, const std::vector<HMODULE>& modules,
                    std::string* error);

}  // namespace rackhost

#endif
