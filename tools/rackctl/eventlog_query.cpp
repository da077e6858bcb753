// The event log as rackctl's verbs read it, and the helpers for their output.
#include "eventlog_query.h"

#include <cstdio>
#include <ctime>

#include "rack_platform_test.h"

namespace rackctl {
namespace {

constexpr const char* kReportSource = "ovsrvutl";

}  // namespace

bool ReadEventLog(std::vector<EventRecord>* records, std::string* error) {
  DWORD status = rackplat::EventLogRead(records);
  if (status == ERROR_SUCCESS) return true;
  const std::string path = rackplat::InstanceRoot() + "/system.db";
  if (status == ERROR_FILE_NOT_FOUND)
    *error = "no store at " + path + " (nothing has run in this root)";
  else
    *error = "cannot read the event log of " + path + ": status " + std::to_string(status);
  return false;
}

bool ReadReports(std::vector<ReportRecord>* reports, std::string* error) {
  reports->clear();
  std::vector<EventRecord> records;
  if (!ReadEventLog(&records, error)) return false;
  for (const auto& r : records) {
    if (r.source != kReportSource) continue;
    ReportRecord rep;
    rep.time = r.time;
    rep.id = r.id;
    if (!r.strings.empty()) {
      rep.hasString = true;
      rep.text = r.strings[0];
    }
    if (r.data.size() >= 4)
      rep.code = static_cast<uint32_t>(r.data[0]) | (static_cast<uint32_t>(r.data[1]) << 8) |
                 (static_cast<uint32_t>(r.data[2]) << 16) |
                 (static_cast<uint32_t>(r.data[3]) << 24);
    reports->push_back(std::move(rep));
  }
  return true;
}

std::string HexBytes(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (extra > n - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (d < low || d > high) : (d & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}
}  // namespace

std::string JsonSafeText(const std::string& bytes) {
  if (ValidUtf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string PrintableText(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string FormatUtc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

const char* EventTypeName(unsigned type) {
  switch (type) {
    case 0x0000:
      return "success";
    case 0x0001:
      return "error";
    case 0x0002:
      return "warning";
    case 0x0004:
      return "information";
    case 0x0008:
      return "audit-success";
    case 0x0010:
      return "audit-failure";
    default:
      return "other";
  }
}

}  // namespace rackctl
