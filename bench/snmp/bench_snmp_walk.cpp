// A full walk of the largest rack through Debian's snmpd and rack-snmp, by GETNEXT and by
// GETBULK, against two floors measured in the same run on the same master:
//  - trivial: bench-snmp-trivial, a subagent serving the same cells from memory (the
//    AgentX floor: the master's forwarding, one AgentX request per GETNEXT);
//  - builtin: snmpd's own vacmViewTreeFamilyTable, filled with about as many cells by
//    `view` lines (no AgentX at all).
// The "ratio" counters are rack-snmp's walk time over the floor's, walks alternating in
// one loop so that both see the same machine. The programs run on the SNMP tests' bed
// (tests/support/snmpd_bed.h). The manager is this process (net-snmp's
// client library, one session), so no process start is timed.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rack_mib.h"
#include "rack_view.h"
#include "snmpd_bed.h"
#include "test_support.h"

namespace {

constexpr uint32_t kRackEnterprise = racksnmp::kPlaceholderEnterprise;
constexpr uint32_t kTrivialEnterprise = kRackEnterprise + 1;
const std::vector<oid> kViewTable = {1, 3, 6, 1, 6, 3, 16, 1, 5, 2};

// The largest rack published once in a root of its own, snmpd with rack-snmp and the
// trivial subagent on it (the bed the SNMP tests use), and this process's session.
struct Bed {
  racktest::TempRoot root;
  std::unique_ptr<racktest::SnmpBed> snmp;
  racktest::ChildProcess trivial;
  netsnmp_session* session = nullptr;
  size_t rackCells = 0;

  ~Bed() {
    if (session != nullptr) snmp_close(session);
  }
};
Bed* g_bed = nullptr;

// Walks the subtree; the number of instances, or 0 on any error.
size_t Walk(const std::vector<oid>& subtree, bool bulk) {
  std::vector<oid> name = subtree;
  size_t count = 0;
  for (;;) {
    netsnmp_pdu* pdu = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (bulk) {
      pdu->non_repeaters = 0;
      pdu->max_repetitions = 10;  // snmpbulkwalk's default
    }
    snmp_add_null_var(pdu, name.data(), name.size());
    netsnmp_pdu* response = nullptr;
    int status = snmp_synch_response(g_bed->session, pdu, &response);
    if (status != STAT_SUCCESS || response == nullptr || response->errstat != SNMP_ERR_NOERROR) {
      if (response) snmp_free_pdu(response);
      return 0;
    }
    bool done = false;
    for (netsnmp_variable_list* v = response->variables; v != nullptr; v = v->next_variable) {
      if (v->type == SNMP_ENDOFMIBVIEW || v->name_length < subtree.size() ||
          snmp_oidtree_compare(subtree.data(), subtree.size(), v->name, v->name_length) != 0) {
        done = true;
        break;
      }
      ++count;
      name.assign(v->name, v->name + v->name_length);
    }
    snmp_free_pdu(response);
    if (done) return count;
  }
}

std::vector<oid> Root(uint32_t enterprise) {
  racksnmp::Oid r = racksnmp::ModuleRoot(enterprise);
  return std::vector<oid>(r.begin(), r.end());
}

bool SetUpBed() {
  g_bed = new Bed();
  const std::string& root = g_bed->root.path();
  std::string log = root + "/bench.log";
  std::string output;
  if (racktest::RunProcess(
          {racktest::BinDir() + "/rack-host", "--root", root, "--once", "--time-scale", "100"},
          {std::string("RACKAGENT_RACK=") + LARGEST_RACK}, 120000, &output) != 0) {
    std::fprintf(stderr, "rack-host --once failed: %s\n", output.c_str());
    return false;
  }
  racksnmp::Snapshot snapshot;
  if (racksnmp::ReadSnapshot(&snapshot) != 0) return false;
  racksnmp::DataFreshness none;  // no host runs: the data's state is unknown
  g_bed->rackCells = racksnmp::BuildView(snapshot, kRackEnterprise, &none).cells.size();

  // snmpd with about as many cells in its view table (four columns, six rows of its own).
  std::vector<std::string> views;
  for (size_t i = 1; i + 6 <= g_bed->rackCells / 4; ++i) {
    views.push_back("view bench" + std::to_string(i) + " included .1.3.6.1.4.1." +
                    std::to_string(i));
  }
  g_bed->snmp = std::make_unique<racktest::SnmpBed>(root, views);
  racktest::SnmpBed& bed = *g_bed->snmp;
  if (!bed.StartMaster()) {
    std::fprintf(stderr, "snmpd did not start: %s\n", bed.Logs().c_str());
    return false;
  }
  // rack-snmp pings the master at its default pace, as it runs in service.
  bed.StartSubagent({"--ping-interval", "5"});
  g_bed->trivial =
      racktest::ChildProcess({racktest::BinDir() + "/bench-snmp-trivial", root,
                              "unix:" + bed.AgentxSocket(), std::to_string(kTrivialEnterprise)},
                             {}, log);

  init_snmp("bench_snmp");
  netsnmp_session s;
  snmp_sess_init(&s);
  std::string peer = "udp:" + bed.Address();
  s.peername = const_cast<char*>(peer.c_str());
  s.version = SNMP_VERSION_2c;
  s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
  s.community_len = 6;
  s.timeout = 10 * 1000000L;
  s.retries = 0;
  g_bed->session = snmp_open(&s);
  if (g_bed->session == nullptr) return false;
  if (racktest::WaitFor(
          [] {
            return Walk(Root(kRackEnterprise), true) == g_bed->rackCells &&
                   Walk(Root(kTrivialEnterprise), true) == g_bed->rackCells;
          },
          10000, 20)) {
    return true;
  }
  std::fprintf(stderr, "the subagents did not serve the rack: %s\ntrivial: %s\n",
               bed.Logs().c_str(), g_bed->trivial.Log().c_str());
  return false;
}

double TimedWalk(const std::vector<oid>& subtree, bool bulk, size_t* cells) {
  auto start = std::chrono::steady_clock::now();
  *cells = Walk(subtree, bulk);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One walk of rack-snmp per iteration (the timed figure), each followed by the same walk
// of the floor; ratio = rack-snmp's total over the floor's.
void BM_Walk(benchmark::State& state, uint32_t floorKind, bool bulk) {
  std::vector<oid> rack = Root(kRackEnterprise);
  std::vector<oid> floor = floorKind == 0 ? Root(kTrivialEnterprise) : kViewTable;
  double rackSeconds = 0, floorSeconds = 0;
  size_t rackCells = 0, floorCells = 0;
  for (auto _ : state) {
    double r = TimedWalk(rack, bulk, &rackCells);
    floorSeconds += TimedWalk(floor, bulk, &floorCells);
    rackSeconds += r;
    state.SetIterationTime(r);
    if (rackCells != g_bed->rackCells || floorCells == 0) {
      state.SkipWithError("a walk failed or came back short");
      break;
    }
  }
  state.counters["cells"] = double(rackCells);
  state.counters["floor_cells"] = double(floorCells);
  state.counters["floor_ms"] = floorSeconds * 1e3 / double(state.iterations());
  state.counters["ratio"] = floorSeconds > 0 ? rackSeconds / floorSeconds : 0;
  state.counters["us_per_cell"] = rackSeconds * 1e6 / double(state.iterations() * rackCells);
}

// What one read of the store costs rack-snmp: the snapshot and the sorted instances.
void BM_ReadSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    racksnmp::Snapshot snapshot;
    if (racksnmp::ReadSnapshot(&snapshot) != 0) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(racksnmp::BuildView(snapshot, kRackEnterprise));
  }
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Walk, getnext_vs_trivial, 0, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, getbulk_vs_trivial, 0, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, getnext_vs_builtin, 1, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, getbulk_vs_builtin, 1, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bool ready = SetUpBed();
  int status = 1;
  if (ready) {
    benchmark::RunSpecifiedBenchmarks();
    status = 0;
  }
  delete g_bed;
  benchmark::Shutdown();
  return status;
}
