// The cost of rebuilding and publishing the model of the largest rack (the own
// enclosure with two links and ten FRUs, two power enclosures with two links and six
// occupied bays each), filled by one full poll of the simulator.
//
// BM_BuildLargestRack: BuildRackTables and BuildAssetRecord alone, CPU time.
// BM_PublishLargestRack: build and PublishAllTables into a private store, next to the
// registry floor measured in the same run: the same rows (every value's key, name and
// bytes) written with plain SQLite in one transaction, in a database of the same journal
// settings. publish_to_floor is the ratio of the two wall times; the goal is 1.5 or less.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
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

// Plain SQLite: one table of values, the same pragmas as the store, one transaction.
struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;

  explicit Floor(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS floor_values(key TEXT NOT NULL, name TEXT NOT NULL,"
                 " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name))",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO floor_values VALUES(?1, ?2, 3, ?3)", -1, &upsert,
                       nullptr);
  }
  ~Floor() {
    sqlite3_finalize(upsert);
    sqlite3_close(db);
  }
  void Write(const std::vector<Row>& rows) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const Row& r : rows) {
      sqlite3_bind_text(upsert, 1, r.key.c_str(), (int)r.key.size(), SQLITE_STATIC);
      sqlite3_bind_text(upsert, 2, r.name.c_str(), (int)r.name.size(), SQLITE_STATIC);
      sqlite3_bind_blob(upsert, 3, r.data.data(), (int)r.data.size(), SQLITE_STATIC);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_PublishLargestRack(benchmark::State& state) {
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
  Floor floor(setup.root + "/floor.db");
  floor.Write(rows);

  double publishCpu = 0, publishWall = 0, floorWall = 0;
  for (auto _ : state) {
    double wall = WallSeconds();
    double cpu = ThreadCpuSeconds();
    setup.Build();
    DWORD status = PublishAllTables(setup.context.get());
    publishCpu += ThreadCpuSeconds() - cpu;
    publishWall += WallSeconds() - wall;
    benchmark::DoNotOptimize(status);

    wall = WallSeconds();
    floor.Write(rows);
    floorWall += WallSeconds() - wall;
  }
  double n = (double)state.iterations();
  state.counters["values"] = (double)rows.size();
  state.counters["publish_cpu_us"] = publishCpu / n * 1e6;
  state.counters["publish_wall_us"] = publishWall / n * 1e6;
  state.counters["floor_wall_us"] = floorWall / n * 1e6;
  state.counters["publish_to_floor"] = publishWall / floorWall;
}
BENCHMARK(BM_PublishLargestRack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
