// The event log's pieces that its own files and its tests share: the table it keeps in
// the store, its limits, and the one syslog line each record is mirrored to.
#ifndef RACK_PLATFORM_EVENTLOG_INTERNAL_H
#define RACK_PLATFORM_EVENTLOG_INTERNAL_H

#include <string>
#include <vector>

#include "rack_platform.h"

namespace rackplat {
namespace eventlog {

// One row per record, oldest first by `record`. `time` is seconds since 1970 (UTC), as a
// Windows record's TimeGenerated. `strings` holds the insertion strings one after the
// other, each with its terminating NUL, as the strings of a Windows record; `string_count`
// tells an empty set from one empty string.
inline constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS event_log("
    " record INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " string_count INTEGER NOT NULL,"
    " strings BLOB NOT NULL,"
    " data BLOB NOT NULL)";

// Limits of one record; a call beyond them fails with ERROR_INVALID_PARAMETER.
inline constexpr size_t kMaxSourceLength = 256;
inline constexpr size_t kMaxStringLength = 31839;
inline constexpr size_t kMaxDataSize = 61440;
// A syslog line longer than this is cut and ends in "...".
inline constexpr size_t kMaxSyslogLine = 1024;

// The line mirrored to syslog for one record: source, type, identifier, category, the
// strings quoted with control characters, quotes and backslashes escaped (so a string
// cannot forge a second line), and the raw data's size.
std::string SyslogLine(const std::string& source, WORD type, WORD category, DWORD eventId,
                       const std::vector<std::string>& strings, DWORD dataSize);

}  // namespace eventlog
}  // namespace rackplat

#endif
