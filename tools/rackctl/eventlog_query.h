// Reading the event log of an instance root, for `rackctl events` and `rackctl reports`:
// the store's event_log table (platform/src/eventlog_internal.h has its layout), opened
// read-only, so that looking never creates or changes a store.
#ifndef RACKCTL_EVENTLOG_QUERY_H
#define RACKCTL_EVENTLOG_QUERY_H

#include <cstdint>
#include <string>
#include <vector>

namespace rackctl {

struct EventRecord {
  int64_t time = 0;  // seconds since 1970, UTC
  std::string source;
  unsigned type = 0;
  unsigned category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
};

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
