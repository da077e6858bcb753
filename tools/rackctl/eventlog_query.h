// Reading the event log of an instance root, for `rackctl events` and `rackctl reports`,
// through the platform's reader (rackplat::EventLogRead), which never creates or changes
// a store.
#ifndef RACKCTL_EVENTLOG_QUERY_H
#define RACKCTL_EVENTLOG_QUERY_H

#include <cstdint>
#include <string>
#include <vector>

#include "rack_platform_test.h"

namespace rackctl {

using EventRecord = rackplat::EventLogRecord;

// A report of the utility library (its records under the source "ovsrvutl"): the event
// identifier is the message identifier, the one string (if any) the report's string,
// the raw data the code, 4 bytes little-endian.
struct ReportRecord {
  int64_t time = 0;
  uint32_t id = 0;
  bool hasString = false;
  std::string text;
  uint32_t code = 0;
};

// Every record of the root's store, oldest first. A store without any record yet gives
// an empty list; a missing or unreadable store gives false and the reason in *error.
bool ReadEventLog(std::vector<EventRecord>* records, std::string* error);
bool ReadReports(std::vector<ReportRecord>* reports, std::string* error);

// Helpers for the verbs' output.
std::string HexBytes(const std::vector<uint8_t>& data);  // lower-case
std::string JsonSafeText(const std::string& bytes);      // UTF-8 as it is, other bytes as Latin-1
std::string PrintableText(const std::string& bytes);     // control characters escaped
std::string FormatUtc(int64_t seconds);                  // 2024-05-01T12:00:00Z
const char* EventTypeName(unsigned type);

}  // namespace rackctl

#endif
