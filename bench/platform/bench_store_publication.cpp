// What one publication costs: the table writers' procedure (open "SYSTEM", maybe delete
// and create the area again, open it, write every value, close both) for sixty values
// of 248 to 591 bytes, against the floor measured in the same run: the same rows
// written with plain SQLite in one transaction, on a connection set up like the
// store's (WAL, synchronous=NORMAL). The "ratio" counter is publication time over floor
// time; one transaction per value is measured alongside for scale. Every record changes
// at every publication (its first bytes count the publications), as the worst case of a
// poll; the "Unchanged" runs rewrite the same bytes, which SQLite need not write again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rack_platform.h"

namespace {

constexpr int kValues = 60;
// The record sizes of the agent's tables between 248 and 591 bytes.
constexpr DWORD kSizes[] = {591, 252, 369, 256, 320, 248, 284, 412, 316};

struct Area {
  const char* path;
  const char* word;
};
constexpr Area kAreas[] = {
    {"OrvaneServer\\Rack\\Asset", "Asset"},
    {"OrvaneServer\\Rack\\CommonEnclosure", "CommonEnclosure"},
    {"OrvaneServer\\Rack\\ServerEnclosure", "ServerEnclosure"},
    {"OrvaneServer\\Rack\\PowerEnclosure", "PowerEnclosure"},
    {"OrvaneServer\\Rack\\ServerBlade", "ServerBlade"},
    {"OrvaneServer\\Rack\\CommonEnclosureTemp", "CommonEnclosureTemp"},
    {"OrvaneServer\\Rack\\CommonEnclosureFan", "CommonEnclosureFan"},
    {"OrvaneServer\\Rack\\CommonEnclosureFuse", "CommonEnclosureFuse"},
    {"OrvaneServer\\Rack\\CommonEnclosureFru", "CommonEnclosureFru"},
    {"OrvaneServer\\Rack\\NetConnector", "NetConnector"},
    {"OrvaneServer\\Rack\\PowerSupply", "PowerSupply"},
};

std::vector<std::vector<BYTE>> Records() {
  std::vector<std::vector<BYTE>> records;
  for (int i = 0; i < kValues; ++i) records.emplace_back(kSizes[i % 9], static_cast<BYTE>(i));
  return records;
}

// A private instance root for the whole run.
struct Root {
  std::string path;
  Root() {
    char tmpl[] = "/tmp/rackbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
    setenv("RACKAGENT_ROOT", path.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
Root& TheRoot() {
  static Root root;
  return root;
}

void CreateArea(const char* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\") + path).c_str(), 0, nullptr,
                      REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    std::abort();
  RegCloseKey(key);
}

// The writers' procedure; first..first+count of the records.
void Publish(const Area& area, const std::vector<std::vector<BYTE>>& records, int first, int count,
             DWORD* lastWritten) {
  HKEY system = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system) != ERROR_SUCCESS) std::abort();
  if (*lastWritten > static_cast<DWORD>(count) &&
      RegDeleteKeyA(system, area.path) == ERROR_SUCCESS) {
    HKEY created = nullptr;
    if (RegCreateKeyExA(system, area.path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &created, nullptr) == ERROR_SUCCESS)
      RegCloseKey(created);
  }
  HKEY key = nullptr;
  if (RegOpenKeyA(system, area.path, &key) != ERROR_SUCCESS) std::abort();
  *lastWritten = 0;
  for (int i = first; i < first + count; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "%s%03X", area.word, *lastWritten);
    ++*lastWritten;
    RegSetValueExA(key, name, 0, REG_BINARY, records[i].data(),
                   static_cast<DWORD>(records[i].size()));
  }
  if (RegCloseKey(key) != ERROR_SUCCESS || RegCloseKey(system) != ERROR_SUCCESS) std::abort();
}

// The floor: the same rows in plain SQLite.
struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  Floor() {
    std::string file = TheRoot().path + "/floor.db";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS v(key INTEGER, name TEXT, type INTEGER, data BLOB,"
                 " PRIMARY KEY(key, name))",
                 nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO v VALUES (?1, ?2, 3, ?3)"
            " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
            -1, &insert, nullptr) != SQLITE_OK)
      std::abort();
  }
  ~Floor() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void Write(const std::vector<std::vector<BYTE>>& records, bool oneTransaction) {
    if (oneTransaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kValues; ++i) {
      char name[128];
      std::snprintf(name, sizeof name, "CommonEnclosure%03X", i);
      sqlite3_reset(insert);
      sqlite3_bind_int(insert, 1, 1);
      sqlite3_bind_text(insert, 2, name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 3, records[i].data(), static_cast<int>(records[i].size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    }
    if (oneTransaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs body once per iteration and, untimed beside it, the floor; reports the ratio.
template <typename Body>
void AgainstFloor(benchmark::State& state, Body body, bool change = true) {
  auto records = Records();
  Floor floor;
  double floorTime = 0, bodyTime = 0;
  uint32_t generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (change) {
      ++generation;
      for (auto& r : records) std::memcpy(r.data(), &generation, sizeof generation);
    }
    auto t0 = std::chrono::steady_clock::now();
    floor.Write(records, true);
    auto t1 = std::chrono::steady_clock::now();
    floorTime += Seconds(t1 - t0);
    state.ResumeTiming();
    auto t2 = std::chrono::steady_clock::now();
    body(records);
    bodyTime += Seconds(std::chrono::steady_clock::now() - t2);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["floor_us"] = floorTime / n * 1e6;
  state.counters["ratio"] = floorTime > 0 ? bodyTime / floorTime : 0;
  state.SetItemsProcessed(state.iterations() * kValues);
}

// One area of sixty values, rewritten in place.
void BM_PublicationOneArea(benchmark::State& state) {
  TheRoot();
  CreateArea(kAreas[1].path);
  DWORD last = 0;
  AgainstFloor(state, [&](const std::vector<std::vector<BYTE>>& records) {
    Publish(kAreas[1], records, 0, kValues, &last);
  });
}
BENCHMARK(BM_PublicationOneArea)->Unit(benchmark::kMicrosecond);

void BM_PublicationOneAreaUnchanged(benchmark::State& state) {
  TheRoot();
  CreateArea(kAreas[1].path);
  DWORD last = 0;
  AgainstFloor(
      state,
      [&](const std::vector<std::vector<BYTE>>& records) {
        Publish(kAreas[1], records, 0, kValues, &last);
      },
      false);
}
BENCHMARK(BM_PublicationOneAreaUnchanged)->Unit(benchmark::kMicrosecond);

// The same, with the area emptied first (fewer values due than last time).
void BM_PublicationOneAreaEmptied(benchmark::State& state) {
  TheRoot();
  CreateArea(kAreas[1].path);
  AgainstFloor(state, [&](const std::vector<std::vector<BYTE>>& records) {
    DWORD last = kValues + 1;
    Publish(kAreas[1], records, 0, kValues, &last);
  });
}
BENCHMARK(BM_PublicationOneAreaEmptied)->Unit(benchmark::kMicrosecond);

// A whole poll's worth: the sixty values spread over the eleven areas, one unit each.
void BM_PublicationElevenAreas(benchmark::State& state) {
  TheRoot();
  for (const auto& a : kAreas) CreateArea(a.path);
  DWORD last[11] = {};
  AgainstFloor(state, [&](const std::vector<std::vector<BYTE>>& records) {
    int first = 0;
    for (int i = 0; i < 11; ++i) {
      int count = kValues / 11 + (i < kValues % 11 ? 1 : 0);
      Publish(kAreas[i], records, first, count, &last[i]);
      first += count;
    }
  });
}
BENCHMARK(BM_PublicationElevenAreas)->Unit(benchmark::kMicrosecond);

// For scale: plain SQLite with one transaction per value.
void BM_PlainTransactionPerValue(benchmark::State& state) {
  TheRoot();
  AgainstFloor(state, [&](const std::vector<std::vector<BYTE>>& records) {
    static Floor perValue;
    perValue.Write(records, false);
  });
}
BENCHMARK(BM_PlainTransactionPerValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
