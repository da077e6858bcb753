// The cost of rebuilding and publishing the model of the largest rack (the own
// enclosure with two links and ten FRUs, two power enclosures with two links and six
// occupied bays each), filled by one full poll of the simulator.
//
// BM_BuildLargestRack: BuildRackTables and BuildAssetRecord alone, CPU time.
// BM_PublishLargestRack: build and PublishAllTables into a private store, next to two
// floors measured in the same run, each the same rows (every value's bytes) written with
// plain SQLite in one transaction in a database of the same journal settings (WAL,
// synchronous=NORMAL): `flat`, one table upserted by an integer key; `schema`, the
// store's own two tables (keys, values unique on key and lower-case name) upserted as the
// store does. Argument 0: back to back (warm caches); 1: a 50 ms pause before each
// publication and each floor, as between real polls (cold caches), the pause untimed.
// BM_PublishLargestRackChanged: back to back, every record's first byte changed at every
// publication, and the floors' rows the same way, so that every value is written.
// BM_PublishLargestRackMix: cold, with the first 1 or 2 records changed at every
// publication and as many of the floors' rows (an alert's poll changes one or two).
// The counters are the publication's own wall time (PublishAllTables: the floors, too,
// write rows already built), the build's before it (build_wall_us), each floor's, and
// the ratios publish_to_flat and publish_to_schema; the goal is 1.3 or less.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_context.h"
#include "model/builders.h"
#include "orvipmb_sim.h"
#include "poll/enclosure_poll.h"
#include "publish/data_area_keys.h"
#include "publish/table_writers.h"

namespace {

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
  std::string key;
  std::string name;
  std::vector<BYTE> data;
};

// A private instance root with the data-area keys, and the largest rack polled into the
// context.
struct Setup {
  std::string root;
  std::unique_ptr<AgentContext> context;
  std::string error;

  Setup() {
    char pattern[] = "/tmp/bench-publish-XXXXXX";
    if (!mkdtemp(pattern)) {
      error = "no temporary directory";
      return;
    }
    root = pattern;
    setenv("RACKAGENT_ROOT", root.c_str(), 1);
    setenv("RACKAGENT_LIBRARY_PATH", SIM_LIB_DIR, 1);
    setenv("RACKAGENT_SMBIOS", (root + "/no-smbios").c_str(), 1);
    if (sim_load(LARGEST_RACK) != 0) {
      error = "the largest rack description does not load";
      return;
    }
    sim_clear_faults();
    sim_set_latency(0);
    if (CreateRackDataAreaKeys() != 0) {
      error = "the data-area keys cannot be created";
      return;
    }
    context.reset(new AgentContext());
    PollEnclosures(&context->pollImage, 1, 0);
    if (context->pollImage.powerEnclosureCount != 2) error = "no two power enclosures";
  }
  ~Setup() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }

  void Build() {
    AgentContext* c = context.get();
    BuildRackTables(&c->pollImage, &c->enclosureCount, c->enclosures, &c->degradedSeen,
                    &c->failedSeen);
    BuildAssetRecord(&c->pollImage, &c->asset, &c->assetPresent);
  }
};

// Sets the first byte of every record that a writer may publish (of the first `limit`
// of them) to stamp.
void StampRecords(AgentContext* c, BYTE stamp, size_t limit = SIZE_MAX) {
  size_t stamped = 0;
  auto put = [stamp, limit, &stamped](void* record) {
    if (stamped++ < limit) *static_cast<BYTE*>(record) = stamp;
  };
  auto each = [&](auto& table, DWORD count) {
    DWORD n = count < std::size(table) ? count : static_cast<DWORD>(std::size(table));
    for (DWORD i = 0; i < n; ++i) put(&table[i]);
  };
  if (c->assetPresent) put(&c->asset);
  DWORD enclosures = c->enclosureCount < MAX_ENCLOSURES ? c->enclosureCount : MAX_ENCLOSURES;
  for (DWORD e = 0; e < enclosures; ++e) {
    EnclosureRecord& r = c->enclosures[e];
    put(&r.commonEnclosure);
    put(&r.serverEnclosure);
    put(&r.serverBlade);
    put(&r.powerEnclosure);
    each(r.temps, r.tempCount);
    each(r.fans, r.fanCount);
    each(r.fuses, r.fuseCount);
    each(r.frus, r.fruCount);
    each(r.netConnectors, r.netConnectorCount);
    each(r.powerSupplies, r.powerSupplyCount);
  }
}

void BM_BuildLargestRack(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  for (auto _ : state) {
    setup.Build();
    benchmark::DoNotOptimize(setup.context->enclosures[2].powerSupplies[5].condition);
  }
}
BENCHMARK(BM_BuildLargestRack)->Unit(benchmark::kMicrosecond);

// Every value the writers published, read back from the store.
std::vector<Row> PublishedRows() {
  std::vector<Row> rows;
  const char* areas[] = {"Asset",
                         "CommonEnclosure",
                         "ServerEnclosure",
                         "PowerEnclosure",
                         "ServerBlade",
                         "CommonEnclosureTemp",
                         "CommonEnclosureFan",
                         "CommonEnclosureFuse",
                         "CommonEnclosureFru",
                         "NetConnector",
                         "PowerSupply"};
  for (const char* area : areas) {
    std::string path = std::string("SYSTEM\\OrvaneServer\\Rack\\") + area;
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != 0) continue;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD nameSize = sizeof(name);
      BYTE data[1024];
      DWORD dataSize = sizeof(data);
      DWORD type = 0;
      if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != 0) break;
      rows.push_back({path, std::string(name, nameSize), std::vector<BYTE>(data, data + dataSize)});
    }
    RegCloseKey(key);
  }
  return rows;
}

// Plain SQLite with the store's pragmas, one transaction per write of all rows.
struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;
  bool schema = false;  // the store's two tables, else one flat table

  Floor(const std::string& path, bool storeSchema) : schema(storeSchema) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (schema) {
      sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, name_lc TEXT NOT NULL);"
                   "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL REFERENCES keys(id),"
                   " name TEXT NOT NULL, name_lc TEXT NOT NULL, type INTEGER NOT NULL,"
                   " data BLOB NOT NULL, UNIQUE(key, name_lc))",
                   nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(
          db,
          "INSERT INTO vals(key, name, name_lc, type, data) VALUES(?1, ?2, ?2, 3, ?3)"
          " ON CONFLICT(key, name_lc) DO UPDATE SET type = excluded.type,"
          " data = excluded.data",
          -1, &upsert, nullptr);
    } else {
      sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS flat(id INTEGER PRIMARY KEY, type INTEGER NOT NULL,"
                   " data BLOB NOT NULL)",
                   nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(
          db,
          "INSERT INTO flat(id, type, data) VALUES(?1, 3, ?3)"
          " ON CONFLICT(id) DO UPDATE SET type = excluded.type, data = excluded.data",
          -1, &upsert, nullptr);
    }
  }
  ~Floor() {
    sqlite3_finalize(upsert);
    sqlite3_close(db);
  }
  void Write(std::vector<Row>& rows, const std::vector<int64_t>& keyIds, const BYTE* stamp,
             size_t limit = SIZE_MAX) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& r = rows[i];
      if (stamp != nullptr && i < limit && !r.data.empty()) r.data[0] = *stamp;
      sqlite3_bind_int64(upsert, 1, schema ? keyIds[i] : static_cast<int64_t>(i + 1));
      if (schema) sqlite3_bind_text(upsert, 2, r.name.c_str(), (int)r.name.size(), SQLITE_STATIC);
      sqlite3_bind_blob(upsert, 3, r.data.data(), (int)r.data.size(), SQLITE_STATIC);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

// One integer id per area, as the store's key rows are: the floors look nothing up.
std::vector<int64_t> AreaIds(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  std::vector<std::string> seen;
  for (const Row& r : rows) {
    size_t i = 0;
    while (i < seen.size() && seen[i] != r.key) ++i;
    if (i == seen.size()) seen.push_back(r.key);
    ids.push_back(static_cast<int64_t>(i + 1));
  }
  return ids;
}

// changed: how many records change at every publication (0: none, SIZE_MAX: all).
void PublishLargestRack(benchmark::State& state, bool cold, size_t changed) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  setup.Build();
  if (PublishAllTables(setup.context.get()) != 0) {
    state.SkipWithError("the publication fails");
    return;
  }
  std::vector<Row> rows = PublishedRows();
  std::vector<int64_t> ids = AreaIds(rows);
  Floor flat(setup.root + "/flat.db", false);
  Floor schema(setup.root + "/schema.db", true);
  if (schema.upsert != nullptr) {
    for (size_t i = 1; i <= ids.size(); ++i) {
      std::string sql = "INSERT OR IGNORE INTO keys VALUES(" + std::to_string(i) + ", 'area')";
      sqlite3_exec(schema.db, sql.c_str(), nullptr, nullptr, nullptr);
    }
  }
  flat.Write(rows, ids, nullptr);
  schema.Write(rows, ids, nullptr);
  BYTE stamp = 0;
  auto pause = [&] {
    if (cold) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };

  double buildWall = 0, publishCpu = 0, publishWall = 0, flatWall = 0, schemaWall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pause();
    state.ResumeTiming();
    ++stamp;
    const BYTE* stamped = changed != 0 ? &stamp : nullptr;
    double wall = WallSeconds();
    setup.Build();
    if (changed != 0) StampRecords(setup.context.get(), stamp, changed);
    buildWall += WallSeconds() - wall;
    wall = WallSeconds();
    double cpu = ThreadCpuSeconds();
    DWORD status = PublishAllTables(setup.context.get());
    publishCpu += ThreadCpuSeconds() - cpu;
    publishWall += WallSeconds() - wall;
    benchmark::DoNotOptimize(status);

    state.PauseTiming();
    pause();
    wall = WallSeconds();
    flat.Write(rows, ids, stamped, changed);
    flatWall += WallSeconds() - wall;
    pause();
    wall = WallSeconds();
    schema.Write(rows, ids, stamped, changed);
    schemaWall += WallSeconds() - wall;
    state.ResumeTiming();
  }
  double n = (double)state.iterations();
  state.counters["values"] = (double)rows.size();
  state.counters["build_wall_us"] = buildWall / n * 1e6;
  state.counters["publish_cpu_us"] = publishCpu / n * 1e6;
  state.counters["publish_wall_us"] = publishWall / n * 1e6;
  state.counters["flat_wall_us"] = flatWall / n * 1e6;
  state.counters["schema_wall_us"] = schemaWall / n * 1e6;
  state.counters["publish_to_flat"] = publishWall / flatWall;
  state.counters["publish_to_schema"] = publishWall / schemaWall;
}

void BM_PublishLargestRack(benchmark::State& state) {
  PublishLargestRack(state, state.range(0) != 0, 0);
}
void BM_PublishLargestRackChanged(benchmark::State& state) {
  PublishLargestRack(state, false, SIZE_MAX);
}
// The realistic mix: cold, as between real polls, with as many records changed as a poll
// after an alert changes (bench_operator delay counts them; bench_report picks the row).
void BM_PublishLargestRackMix(benchmark::State& state) {
  PublishLargestRack(state, true, size_t(state.range(0)));
}
BENCHMARK(BM_PublishLargestRack)->Arg(0)->ArgName("cold")->Unit(benchmark::kMicrosecond);
// The pauses are untimed, so a time-bounded run would take minutes: a fixed count.
BENCHMARK(BM_PublishLargestRack)
    ->Arg(1)
    ->ArgName("cold")
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishLargestRackChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishLargestRackMix)
    ->DenseRange(1, 2)
    ->ArgName("changes")
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
