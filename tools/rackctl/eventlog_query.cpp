// The one place that reads event-log records out of a store (see eventlog_query.h).
#include "eventlog_query.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rack_platform_test.h"

namespace rackctl {
namespace {

constexpr const char* kReportSource = "ovsrvutl";

std::string DatabasePath() {
  return rackplat::InstanceRoot() + "/system.db";
}

// Splits the packed strings (each ends in a NUL) into `count` strings; a damaged blob
// gives what it holds.
std::vector<std::string> UnpackStrings(const uint8_t* blob, size_t size, int count) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (int i = 0; i < count && pos < size; ++i) {
    const void* nul = std::memchr(blob + pos, 0, size - pos);
    size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - blob) : size;
    out.emplace_back(reinterpret_cast<const char*>(blob + pos), end - pos);
    pos = end + 1;
  }
  return out;
}

class Connection {
 public:
  ~Connection() {
    if (db_) sqlite3_close(db_);
  }
  bool Open(const std::string& path, std::string* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      *error = errno == ENOENT ? "no store at " + path + " (nothing has run in this root)"
                               : "cannot reach the store " + path + ": " + std::strerror(errno);
      return false;
    }
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      *error =
          "cannot open the store " + path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    return true;
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

bool ReadEventLog(std::vector<EventRecord>* records, std::string* error) {
  records->clear();
  const std::string path = DatabasePath();
  Connection conn;
  if (!conn.Open(path, error)) return false;
  auto fail = [&](const char* what) {
    *error = std::string("cannot read the store ") + path + ": " + what + ": " +
             sqlite3_errmsg(conn.db());
    return false;
  };
  sqlite3_stmt* stmt = nullptr;
  // A store in which nothing was logged yet has no table: that is an empty log.
  if (sqlite3_prepare_v2(conn.db(),
                         "SELECT 1 FROM sqlite_master WHERE type='table' AND name='event_log'", -1,
                         &stmt, nullptr) != SQLITE_OK)
    return fail("schema");
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return fail("schema");

  if (sqlite3_prepare_v2(
          conn.db(),
          "SELECT time, source, type, category, event_id, string_count, strings, data"
          " FROM event_log ORDER BY record",
          -1, &stmt, nullptr) != SQLITE_OK)
    return fail("records");
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    EventRecord r;
    r.time = sqlite3_column_int64(stmt, 0);
    const unsigned char* source = sqlite3_column_text(stmt, 1);
    if (source)
      r.source.assign(reinterpret_cast<const char*>(source),
                      static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
    r.type = static_cast<unsigned>(sqlite3_column_int(stmt, 2));
    r.category = static_cast<unsigned>(sqlite3_column_int(stmt, 3));
    r.id = static_cast<uint32_t>(sqlite3_column_int64(stmt, 4));
    int count = sqlite3_column_int(stmt, 5);
    const auto* strings = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 6));
    size_t stringsSize = static_cast<size_t>(sqlite3_column_bytes(stmt, 6));
    if (strings) r.strings = UnpackStrings(strings, stringsSize, count);
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 7));
    if (data) r.data.assign(data, data + sqlite3_column_bytes(stmt, 7));
    records->push_back(std::move(r));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail("records");
  return true;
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
