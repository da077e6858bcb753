// Debian's Prometheus server scraping rack-exporter beside a running rack-host: the
// overall condition reaches a query, and so does a supply pulled with `rackctl alert`;
// once the host stops, rack_up is 0 and the conditions are gone.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "exporter_process.h"
#include "test_support.h"

namespace exptest {
namespace {

using hosttest::Rackctl;
using hosttest::RunningHost;

// Half the real pace: the 10 s acknowledgement of a control code still lasts 5 s, and
// the worker's pause after an alert, which the poll that publishes the pulled supply
// follows, lasts at most 8.5 s.
constexpr const char* kScale = "0.5";
constexpr int kLimitMs = 90000;

class RunningPrometheus {
 public:
  RunningPrometheus(const std::string& dir, int exporterPort)
      : port_(FreePort()), child_(Arguments(dir, exporterPort, port_), dir + "/prometheus.log") {}
  int port() const { return port_; }
  Child& child() { return child_; }

  // The value of the query's first sample, or "" while it has none.
  std::string Query(const std::string& query) {
    nlohmann::json result = PrometheusQuery(port_, query);
    return result.empty() ? "" : result[0]["value"][1].get<std::string>();
  }

 private:
  static std::vector<std::string> Arguments(const std::string& dir, int exporterPort, int port) {
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 500ms\n"
                             "  scrape_timeout: 500ms\n"
                             "scrape_configs:\n"
                             "  - job_name: rack\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << exporterPort << "']\n";
    return {"/usr/bin/prometheus", "--config.file=" + config,
            "--storage.tsdb.path=" + dir + "/tsdb",
            "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
  }

  int port_;
  Child child_;
};

TEST(ExporterPrometheus, QueriesSeeTheOverallConditionAndAPulledSupply) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(hosttest::WaitFor([&] { return hosttest::SocketExists(root.path()); }, kLimitMs))
      << host.Log();
  std::string output;
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}, &output)) << output << host.Log();

  RunningExporter exporter(root.path());
  ASSERT_NE(0, exporter.port()) << exporter.child().Log();
  RunningPrometheus prometheus(root.path(), exporter.port());
  ASSERT_TRUE(WaitFor([&] { return prometheus.Query("rack_overall_condition") == "2"; }, kLimitMs))
      << prometheus.child().Log();
  EXPECT_EQ("1", prometheus.Query("up{job=\"rack\"}"));
  EXPECT_EQ("1", prometheus.Query("rack_up"));
  const std::string bay = "{name=\"PWR-ENC-A\",bay=\"1\"}";
  EXPECT_EQ("1", prometheus.Query("rack_power_supply_present" + bay));

  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "supply-pulled", "PWR-ENC-A", "1"}, &output))
      << output;
  // The alert's pause, then a poll. A poll after the bus link was lost and found again
  // reads every bay, whatever the decoding of the alert marked for reading.
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "stop-dispatch"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return Rackctl(root.path(), {"alert", "ping"}) != 0; }, kLimitMs));
  ASSERT_TRUE(WaitFor(
      [&] {
        Rackctl(root.path(), {"poll"});
        return Rackctl(root.path(), {"alert", "ping"}) == 0;
      },
      kLimitMs))
      << host.Log();
  EXPECT_TRUE(
      WaitFor([&] { return prometheus.Query("rack_power_supply_present" + bay) == "0"; }, kLimitMs))
      << host.Log() << prometheus.child().Log();
  EXPECT_EQ("1", prometheus.Query("rack_power_supply_present{name=\"PWR-ENC-A\",bay=\"2\"}"));
  EXPECT_EQ("1", prometheus.Query("rack_data_current"));
  EXPECT_EQ("1", prometheus.Query("rack_build_info"));

  // The host stops: the data is no longer vouched for, and the queries say so rather than
  // going on with the last conditions.
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("rack_up") == "0"; }, kLimitMs))
      << prometheus.child().Log();
  EXPECT_TRUE(
      WaitFor([&] { return prometheus.Query("absent(rack_overall_condition)") == "1"; }, kLimitMs));
  EXPECT_EQ("1", prometheus.Query("rack_data_state{state=\"unknown\"}"));
  EXPECT_EQ("0", prometheus.Query("rack_host_running"));
  EXPECT_EQ("1", prometheus.Query("up{job=\"rack\"}")) << "the exporter itself still serves";

  prometheus.child().Signal(SIGTERM);
  EXPECT_EQ(0, prometheus.child().Wait(kLimitMs)) << prometheus.child().Log();
}

}  // namespace
}  // namespace exptest
