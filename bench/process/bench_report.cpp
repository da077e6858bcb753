// Turns Google Benchmark JSON files (--benchmark_format=json with repetitions) into the
// Markdown tables of docs/performance.md: per benchmark its median real and CPU time and
// the median of each counter it reports (ratios to the floor measured in the same run).
//
// With --goals PROCESS.md it prints instead the table of goals: each ratio (or share)
// that has one, read from the benchmarks' medians and the markers bench_process leaves
// in its Markdown (<!-- name=value -->), its goal and whether it meets it.
//
// Usage: bench_report [--goals PROCESS.md] FILE.json...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::set<std::string> kFields = {"name",
                                       "family_index",
                                       "per_family_instance_index",
                                       "run_name",
                                       "run_type",
                                       "repetitions",
                                       "repetition_index",
                                       "threads",
                                       "aggregate_name",
                                       "aggregate_unit",
                                       "iterations",
                                       "real_time",
                                       "cpu_time",
                                       "time_unit",
                                       "error_occurred",
                                       "error_message",
                                       "label"};

std::string Number(double v) {
  char buf[64];
  if (v != 0 && (v < 0.01 || v >= 1e6))
    std::snprintf(buf, sizeof buf, "%.3g", v);
  else
    std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The median aggregates of every benchmark in the files, by run name.
using Medians_t = std::map<std::string, nlohmann::json>;

// The first median whose run name begins with prefix, or null.
const nlohmann::json* Find(const Medians_t& medians, const std::string& prefix) {
  auto it = medians.lower_bound(prefix);
  return it != medians.end() && it->first.rfind(prefix, 0) == 0 ? &it->second : nullptr;
}

Medians_t Medians(const std::vector<std::string>& files) {
  Medians_t medians;
  for (const std::string& file : files) {
    std::ifstream in(file);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) continue;
    for (const auto& b : doc["benchmarks"])
      if (b.value("aggregate_name", "") == "median" && !b.value("error_occurred", false))
        medians[b.value("run_name", "")] = b;
  }
  return medians;
}

std::map<std::string, double> Markers(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, double> markers;
  const std::string all = text.str();
  static const std::regex marker("<!-- ([a-z0-9_]+)=([0-9.]+) -->");
  for (std::sregex_iterator it(all.begin(), all.end(), marker), end; it != end; ++it)
    markers[(*it)[1]] = std::stod((*it)[2]);
  return markers;
}

struct Goal {
  std::string figure;
  bool known;
  double value;
  double limit;  // the value must stay below it
  std::string unit;
};

void PrintGoals(const std::string& processFile, const std::vector<std::string>& files) {
  Medians_t medians = Medians(files);
  std::map<std::string, double> markers = Markers(processFile);
  std::vector<Goal> goals;
  auto counter = [&](const std::string& figure, const std::string& run, const std::string& name,
                     double limit, const std::string& unit = "x") {
    const nlohmann::json* b = Find(medians, run);
    bool known = b != nullptr && b->contains(name);
    goals.push_back({figure, known, known ? (*b)[name].get<double>() : 0, limit, unit});
  };
  auto marker = [&](const std::string& figure, const std::string& name, double limit,
                    const std::string& unit) {
    auto it = markers.find(name);
    bool known = it != markers.end();
    goals.push_back({figure, known, known ? it->second : 0, limit, unit});
  };
  // The publication that every poll pays (nothing changed, cold caches as between real
  // polls) and the realistic mix (as many records changed as a poll after an alert
  // changes, counted by bench_operator), each against one table upserted by an integer key.
  counter("publication, unchanged, cold, over its floor", "BM_PublishLargestRack/cold:1",
          "publish_to_flat", 1.3);
  auto mix = markers.find("mix_changes_per_poll");
  int changes = 1;
  if (mix != markers.end()) changes = std::max(1, int(std::ceil(mix->second)));
  counter("publication, realistic mix (" + std::to_string(changes) +
              (changes == 1 ? " record" : " records") + " changed per poll), cold, over its floor",
          "BM_PublishLargestRackMix/changes:" + std::to_string(changes) + "/", "publish_to_flat",
          1.3);
  marker("worker CPU per poll over its whole-loop floor", "worker_to_floor", 1.5, "x");
  marker("rack-host --once over its same-work floor", "once_ratio", 1.5, "x");
  marker("rackctl show over a plain reader of the same rows", "show_ratio", 1.5, "x");
  counter("OnAlert while the worker drains, over the plain C floor", "BM_OnAlertWhileWorkerDrains",
          "ratio", 2.0);
  counter("OnAlert while the worker drains", "BM_OnAlertWhileWorkerDrains", "alert_ns", 2000, "ns");
  counter("a set's round trip over a named-event round trip plus the bus write", "BM_SetRoundTrip",
          "ratio", 1.5);
  marker("the fleet's CPU", "fleet_cpu_percent", 50, "% of one core");
  const char* const consumers[][2] = {{"show", "rackctl show --json"},
                                      {"exporter", "a scrape of rack-exporter"},
                                      {"snmp", "an SNMP GET through snmpd and rack-snmp"}};
  for (const std::string condition : {"idle", "fleet"}) {
    for (const auto& c : consumers) {
      const std::string tag = std::string("delay_") + c[0] + "_" + condition;
      const std::string what = std::string("an alert to its change at ") + c[1] + ", " +
                               (condition == "idle" ? "host otherwise idle" : "64 hosts running");
      marker(what + ", median", tag + "_median_ms", 20, "ms");
      marker(what + ", 99th percentile", tag + "_p99_ms", 100, "ms");
    }
  }
  marker("rack-host at the real pace, CPU", "pace_host_cpu_s_per_hour", 1, "CPU-s per hour");
  marker("rack-host at the real pace, RSS", "pace_host_rss_kb", 8192, "kB");
  // Linear growth: the cost per value at 100k stays near its cost at 1k.
  marker("reg export per value, 100k over 1k values", "export_per_value_ratio", 2, "x");
  marker("rackctl show per value, 100k over 1k values", "show_per_value_ratio", 2, "x");
  std::printf("| figure | value | goal | met |\n|---|---|---|---|\n");
  for (const Goal& g : goals) {
    if (!g.known) {
      std::printf("| %s | not measured | below %s %s | no |\n", g.figure.c_str(),
                  Number(g.limit).c_str(), g.unit.c_str());
      continue;
    }
    std::printf("| %s | %s %s | below %s %s | %s |\n", g.figure.c_str(), Number(g.value).c_str(),
                g.unit.c_str(), Number(g.limit).c_str(), g.unit.c_str(),
                g.value < g.limit ? "yes" : "no");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--goals") {
    PrintGoals(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_report [--goals PROCESS.md] FILE.json...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) {
      std::printf("### %s\n\nno results (the benchmark failed or printed no JSON)\n\n", argv[i]);
      continue;
    }
    std::string exe = doc["context"].value("executable", std::string(argv[i]));
    exe = exe.substr(exe.find_last_of('/') + 1);
    std::printf("### %s\n\n", exe.c_str());
    std::printf(
        "| benchmark | median real | median CPU | counters (median) |\n|---|---|---|---|\n");
    for (const auto& b : doc["benchmarks"]) {
      const bool aggregate = b.value("run_type", "") == "aggregate";
      if (aggregate && b.value("aggregate_name", "") != "median") continue;
      if (!aggregate && doc["benchmarks"].size() > 1 && b.value("repetitions", 1) > 1) continue;
      if (b.value("error_occurred", false)) {
        std::printf("| %s | error: %s | | |\n", b.value("run_name", "").c_str(),
                    b.value("error_message", "").c_str());
        continue;
      }
      std::string counters;
      for (auto it = b.begin(); it != b.end(); ++it) {
        if (kFields.count(it.key()) || !it.value().is_number()) continue;
        if (!counters.empty()) counters += ", ";
        counters += it.key() + " " + Number(it.value().get<double>());
      }
      const std::string unit = b.value("time_unit", "ns");
      std::printf("| %s | %s %s | %s %s | %s |\n", b.value("run_name", b.value("name", "")).c_str(),
                  Number(b.value("real_time", 0.0)).c_str(), unit.c_str(),
                  Number(b.value("cpu_time", 0.0)).c_str(), unit.c_str(), counters.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
