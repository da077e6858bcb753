// The cost of ProcessAlert for an alert that publishes one area: a blade alert (kind 14,
// event 5, detail 14) for the agent's own blade, which is decoded, sets the blade's
// alert flag and publishes ServerBlade and the overall condition. The floor, measured
// in the same run and loop: the same publication alone (PublishServerBlade, then
// UpdateOverallCondition) of the record changed by hand. alert_to_floor is the ratio of the two
// wall times; the goal is 1.2 or less. The model is the standard fixture rack built on the fake
// bus, the store a private instance root.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "alerts/alert_decoding.h"
#include "core/agent_context.h"
#include "fakebus.h"
#include "image_builder.h"
#include "model/builders.h"
#include "ovsrvutl.h"
#include "publish/data_area_keys.h"
#include "publish/status_values.h"
#include "publish/table_writers.h"

namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Setup {
  std::string root;
  std::unique_ptr<AgentContext> context;
  std::string error;

  Setup() {
    char pattern[] = "/tmp/bench-alerts-XXXXXX";
    if (!mkdtemp(pattern)) {
      error = "no temporary directory";
      return;
    }
    root = pattern;
    setenv("RACKAGENT_ROOT", root.c_str(), 1);
    setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    setenv("RACKAGENT_SMBIOS", (root + "/no-smbios").c_str(), 1);
    InitSMBIOS();
    if (CreateRackDataAreaKeys() != 0) {
      error = "the data-area keys cannot be created";
      return;
    }
    context.reset(new AgentContext());
    AgentContext* c = context.get();
    modeltest::FillRack(&c->pollImage, 2);
    BuildRackTables(&c->pollImage, &c->enclosureCount, c->enclosures, &c->degradedSeen,
                    &c->failedSeen);
    BuildAssetRecord(&c->pollImage, &c->asset, &c->assetPresent);
    if (PublishAllTables(c) != 0) error = "the publication fails";
  }
  ~Setup() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
};

// A blade alert for the own blade, number 1, raising its flag.
AlertRecord BladeAlert(const AgentContext* context, BYTE state) {
  AlertRecord record;
  std::memset(&record, 0, sizeof(record));
  record.length = 15;
  BYTE* body = record.data + ALERT_BODY_OFFSET;
  WORD address = (WORD)context->enclosures[0].commonEnclosure.busAddress;
  body[0] = ALERT_KIND_BLADE;
  body[1] = 5;
  body[2] = 1;
  body[4] = state;
  body[6] = (BYTE)(address >> 8);
  body[7] = (BYTE)address;
  body[8] = (BYTE)context->enclosures[0].serverBlade.bayNumber;
  body[9] = 14;
  return record;
}

void BM_ProcessAlertPublishingOneArea(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  AgentContext* c = setup.context.get();
  const AlertRecord alert = BladeAlert(c, 7);
  double alertWall = 0, floorWall = 0;
  auto alertOnce = [&] {
    DWORD pauseBase = 1000;
    double wall = WallSeconds();
    ProcessAlert(&alert, c, &pauseBase);
    alertWall += WallSeconds() - wall;
  };
  // The floor publishes a changed record too, as the alert does: each of the two writes
  // the record that the other one replaced.
  auto floorOnce = [&] {
    c->enclosures[0].serverBlade.lastAlertNumber = 2;
    double wall = WallSeconds();
    DWORD status = PublishServerBlade(c);
    UpdateOverallCondition(c, 0);
    floorWall += WallSeconds() - wall;
    benchmark::DoNotOptimize(status);
  };
  // The first of two publications in a row costs more than the second; each goes first
  // every other time.
  bool alertFirst = true;
  for (auto _ : state) {
    if (alertFirst) {
      alertOnce();
      floorOnce();
    } else {
      floorOnce();
      alertOnce();
    }
    alertFirst = !alertFirst;
  }
  if (c->enclosures[0].serverBlade.alertFlag != 1) {
    state.SkipWithError("the alert did not reach the blade's record");
    return;
  }
  double n = (double)state.iterations();
  state.counters["alert_wall_us"] = alertWall / n * 1e6;
  state.counters["floor_wall_us"] = floorWall / n * 1e6;
  state.counters["alert_to_floor"] = alertWall / floorWall;
}
BENCHMARK(BM_ProcessAlertPublishingOneArea)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
