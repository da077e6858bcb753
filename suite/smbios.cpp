// SMBIOS access over the raw structure table: /sys/firmware/dmi/tables/DMI (on Windows
// the firmware table "RSMB" of GetSystemFirmwareTable), or the file named by
// RACKAGENT_SMBIOS (a raw table, or a `dmidecode --dump-bin` dump whose entry point at
// offset 0 gives the file offset and length of the table).
//
// The table is walked once, when it is read, into a list of the structures that fit:
// a header of 4 bytes at least, a formatted area and a string set (ending in a double
// NUL) inside the table. The first structure that does not fit ends the list, as does
// the end-of-table structure (type 127). Everything handed out points into that checked
// copy, which carries 256 zero bytes beyond its end so that a reader of any offset of a
// formatted area (a length byte is at most 255) stays inside it. A table read again
// replaces the current one for new look-ups, while earlier tables stay alive, since a
// caller may still hold their pointers; an unchanged table is not kept twice.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovsrvutl.h"

namespace {

#ifndef _WIN32
constexpr const char* kDefaultTablePath = "/sys/firmware/dmi/tables/DMI";
#endif
constexpr size_t kMaxFileSize = 16u << 20;
constexpr size_t kPadding = 256;
constexpr BYTE kEndOfTable = 127;

struct Structure {
  size_t offset;  // of the header, from the start of the table
  BYTE type;
  size_t strings;     // first byte of the string set
  size_t terminator;  // first NUL of the double NUL that ends the set
};

struct Table {
  std::vector<BYTE> bytes;  // the table, then kPadding zero bytes
  size_t length = 0;        // without the padding
  std::vector<Structure> structures;
};

std::mutex g_mutex;
std::vector<std::unique_ptr<Table>> g_tables;  // every table ever handed out from
const Table* g_current = nullptr;
bool g_loaded = false;

uint32_t Le16(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}
uint32_t Le32(const BYTE* p) {
  return Le16(p) | (Le16(p + 2) << 16);
}
uint64_t Le64(const BYTE* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

DWORD ReadFile(const char* path, std::vector<BYTE>* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_FILE_NOT_FOUND;
    if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
    return ERROR_READ_FAULT;
  }
  // sysfs reports no useful size, so the file is read in chunks up to the bound.
  BYTE chunk[65536];
  DWORD status = ERROR_SUCCESS;
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, f);
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() > kMaxFileSize) {
      status = ERROR_BADDB;
      break;
    }
    if (n < sizeof chunk) {
      if (std::ferror(f)) status = ERROR_READ_FAULT;
      break;
    }
  }
  std::fclose(f);
  return status;
}

// Finds the table in the file: after an entry point at offset 0, where it says; else the
// whole file. *maxCount is the structure count of a 2.x entry point (0: no limit).
bool LocateTable(const std::vector<BYTE>& file, size_t* start, size_t* end, size_t* maxCount) {
  const BYTE* b = file.data();
  const size_t size = file.size();
  uint64_t address = 0, length = 0;
  *maxCount = 0;
  if (size >= 24 && std::memcmp(b, "_SM3_", 5) == 0) {
    length = Le32(b + 0x0C);  // the table's maximum size
    address = Le64(b + 0x10);
  } else if (size >= 31 && std::memcmp(b, "_SM_", 4) == 0 &&
             std::memcmp(b + 0x10, "_DMI_", 5) == 0) {
    length = Le16(b + 0x16);
    address = Le32(b + 0x18);
    *maxCount = Le16(b + 0x1C);
  } else if (size >= 15 && std::memcmp(b, "_DMI_", 5) == 0) {
    length = Le16(b + 0x06);
    address = Le32(b + 0x08);
    *maxCount = Le16(b + 0x0C);
  } else {
    *start = 0;
    *end = size;
    return size > 0;
  }
  if (address >= size) return false;
  *start = static_cast<size_t>(address);
  *end = (length >= size - address) ? size : static_cast<size_t>(address + length);
  return true;
}

// Walks the table and keeps every structure up to the first that does not fit.
void Walk(Table* t, size_t maxCount) {
  const BYTE* b = t->bytes.data();
  const size_t end = t->length;
  size_t off = 0;
  while (off + 4 <= end && (maxCount == 0 || t->structures.size() < maxCount)) {
    const size_t formatted = b[off + 1];
    if (formatted < 4 || formatted > end - off) break;
    size_t p = off + formatted;
    while (p + 1 < end && (b[p] != 0 || b[p + 1] != 0)) ++p;
    if (p + 1 >= end) break;  // no double NUL inside the table
    t->structures.push_back(Structure{off, b[off], off + formatted, p});
    if (b[off] == kEndOfTable) break;
    off = p + 2;
  }
}

#ifdef _WIN32
// The system's table: a RawSMBIOSData header of 8 bytes (versions, then the table's
// length), then the table itself.
DWORD ReadFirmwareTable(std::vector<BYTE>* out) {
  constexpr DWORD kProvider = 0x52534D42;  // 'RSMB'
  constexpr size_t kHeader = 8;
  UINT size = GetSystemFirmwareTable(kProvider, 0, nullptr, 0);
  if (size == 0) return ERROR_FILE_NOT_FOUND;
  if (size > kMaxFileSize) return ERROR_BADDB;
  std::vector<BYTE> raw(size);
  UINT got = GetSystemFirmwareTable(kProvider, 0, raw.data(), size);
  if (got == 0 || got > size || got < kHeader) return ERROR_READ_FAULT;
  size_t length = Le32(raw.data() + 4);
  if (length > got - kHeader) length = got - kHeader;
  out->assign(raw.begin() + kHeader, raw.begin() + static_cast<long>(kHeader + length));
  return ERROR_SUCCESS;
}

// RACKAGENT_SMBIOS as the process holds it: a module's C runtime may keep a copy of the
// environment taken before the host set it.
std::string SmbiosFileSetting() {
  char value[1024];
  DWORD n = GetEnvironmentVariableA("RACKAGENT_SMBIOS", value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}
#else
std::string SmbiosFileSetting() {
  const char* env = std::getenv("RACKAGENT_SMBIOS");
  return env != nullptr ? std::string(env) : std::string();
}
#endif

DWORD Load(std::unique_ptr<Table>* out) {
  const std::string setting = SmbiosFileSetting();
  std::vector<BYTE> file;
#ifdef _WIN32
  DWORD status = setting.empty() ? ReadFirmwareTable(&file) : ReadFile(setting.c_str(), &file);
#else
  DWORD status = ReadFile(setting.empty() ? kDefaultTablePath : setting.c_str(), &file);
#endif
  if (status != ERROR_SUCCESS) return status;
  size_t start = 0, end = 0, maxCount = 0;
  if (!LocateTable(file, &start, &end, &maxCount)) return ERROR_BADDB;
  auto t = std::make_unique<Table>();
  t->length = end - start;
  t->bytes.assign(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(end));
  t->bytes.resize(t->length + kPadding, 0);
  Walk(t.get(), maxCount);
  if (t->structures.empty()) return ERROR_BADDB;
  *out = std::move(t);
  return ERROR_SUCCESS;
}

// Caller holds g_mutex.
DWORD ReloadLocked() {
  g_loaded = true;
  std::unique_ptr<Table> t;
  DWORD status = Load(&t);
  if (status != ERROR_SUCCESS) {
    g_current = nullptr;
    return status;
  }
  for (const auto& old : g_tables) {
    if (old->length == t->length && old->bytes == t->bytes) {
      g_current = old.get();
      return ERROR_SUCCESS;
    }
  }
  g_tables.push_back(std::move(t));
  g_current = g_tables.back().get();
  return ERROR_SUCCESS;
}

const Table* CurrentLocked() {
  if (!g_loaded) ReloadLocked();
  return g_current;
}

}  // namespace

extern "C" {

DWORD InitSMBIOS(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return ReloadLocked();
}

DWORD IsSMBIOSAvailable(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CurrentLocked() != nullptr ? 1u : 0u;
}

DWORD SmbGetRecordByType(DWORD type, DWORD instance, BYTE** structure) {
  if (structure == nullptr) return 0;
  *structure = nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  const Table* t = CurrentLocked();
  if (t == nullptr || type > 0xFF) return 0;
  DWORD seen = 0;
  for (const Structure& s : t->structures) {
    if (s.type != type) continue;
    if (seen++ == instance) {
      *structure = const_cast<BYTE*>(t->bytes.data() + s.offset);
      return 1;
    }
  }
  return 0;
}

const char* SmbGetStringByNumber(const BYTE* structure, DWORD number) {
  if (structure == nullptr || number == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& t : g_tables) {
    const BYTE* base = t->bytes.data();
    if (structure < base || structure >= base + t->length) continue;
    const size_t offset = static_cast<size_t>(structure - base);
    for (const Structure& s : t->structures) {
      if (s.offset != offset) continue;
      if (s.strings == s.terminator) return nullptr;  // the structure has no strings
      size_t pos = s.strings;
      for (DWORD n = 1; pos <= s.terminator; ++n) {
        if (n == number) return reinterpret_cast<const char*>(base + pos);
        pos += std::strlen(reinterpret_cast<const char*>(base + pos)) + 1;
      }
      return nullptr;
    }
    return nullptr;
  }
  return nullptr;
}

}  // extern "C"
