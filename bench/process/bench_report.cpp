// Turns Google Benchmark JSON files (--benchmark_format=json with repetitions) into the
// Markdown tables of docs/performance.md: per benchmark its median real and CPU time and
// the median of each counter it reports (ratios to the floor measured in the same run).
//
// Usage: bench_report FILE.json...
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_report FILE.json...\n");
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
