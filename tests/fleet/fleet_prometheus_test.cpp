// A fleet watched by Prometheus and Alertmanager: eight blades, each its rack-host and
// its rack-exporter; Debian's prometheus discovers the exporters from a file and
// evaluates the shipped rules, and Debian's prometheus-alertmanager notifies a webhook
// that the test serves. A fault on one blade reaches the webhook naming that blade and
// the part's bay, and no other blade; a stopped host reaches it for its blade; both
// resolve once mended.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.h"
#include "fleet_support.h"
#include "test_support.h"

namespace fleettest {
namespace {

using nlohmann::json;

constexpr size_t kBlades = 8;

// An HTTP server on a free port of 127.0.0.1 that keeps the JSON body of every POST.
class Webhook {
 public:
  Webhook() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Webhook() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

  // Every alert of every notification so far, in order of arrival.
  std::vector<json> Alerts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<json> alerts;
    for (const json& n : bodies_) {
      if (!n.contains("alerts") || !n["alerts"].is_array()) continue;
      for (const json& a : n["alerts"]) alerts.push_back(a);
    }
    return alerts;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const json& n : bodies_) text += n.dump() + "\n";
    return text;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[8192];
      size_t bodyStart = std::string::npos, length = 0;
      for (;;) {
        if (bodyStart == std::string::npos) {
          size_t end = request.find("\r\n\r\n");
          if (end != std::string::npos) {
            bodyStart = end + 4;
            std::smatch m;
            static const std::regex kLength("[Cc]ontent-[Ll]ength: *([0-9]+)");
            std::string head = request.substr(0, end);
            if (std::regex_search(head, m, kLength)) length = std::stoul(m[1]);
          }
        }
        if (bodyStart != std::string::npos && request.size() >= bodyStart + length) break;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      if (bodyStart != std::string::npos) {
        json body = json::parse(request.substr(bodyStart, length), nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!body.is_discarded()) bodies_.push_back(body);
      }
      static const char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<json> bodies_;
  std::thread thread_;
};

// Alertmanager: one route, grouped by alert and blade, to the webhook; waits of a second.
racktest::ChildProcess StartAlertmanager(const std::string& dir, int port, int webhookPort) {
  std::ofstream(dir + "/alertmanager.yml") << "route:\n"
                                              "  receiver: webhook\n"
                                              "  group_by: [alertname, blade]\n"
                                              "  group_wait: 1s\n"
                                              "  group_interval: 1s\n"
                                              "  repeat_interval: 1h\n"
                                              "receivers:\n"
                                              "  - name: webhook\n"
                                              "    webhook_configs:\n"
                                              "      - url: http://127.0.0.1:"
                                           << webhookPort << "/\n        send_resolved: true\n";
  return racktest::ChildProcess(
      {"/usr/bin/prometheus-alertmanager", "--config.file=" + dir + "/alertmanager.yml",
       "--storage.path=" + dir + "/alertmanager", "--cluster.listen-address=",
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
      {}, dir + "/alertmanager.log");
}

// The shipped rules with every `for:` of three seconds, so that the test takes seconds
// and yet one scrape that a loaded machine lets time out raises nothing; the rules' own
// durations are promtool's to test.
std::string ShortRules(const std::string& dir) {
  std::string rules =
      racktest::ReadFile(racktest::SourceDir() + "/packaging/prometheus/rack.rules.yml");
  rules = std::regex_replace(rules, std::regex("for: [0-9]+[smh]"), "for: 3s");
  std::string path = dir + "/rack.rules.yml";
  std::ofstream(path) << rules;
  return path;
}

// Prometheus: one job "rack" of the targets in targets.json, scraped and evaluated every
// second, alerting the Alertmanager.
racktest::ChildProcess StartPrometheus(const std::string& dir, int port, int alertmanagerPort) {
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n"
         "rule_files: ['"
      << ShortRules(dir)
      << "']\n"
         "alerting:\n"
         "  alertmanagers:\n"
         "    - static_configs:\n"
         "        - targets: ['127.0.0.1:"
      << alertmanagerPort
      << "']\n"
         "scrape_configs:\n"
         "  - job_name: rack\n"
         "    file_sd_configs:\n"
         "      - files: ['"
      << dir << "/targets/*.json']\n        refresh_interval: 1s\n";
  return racktest::ChildProcess({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir + "/tsdb",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                 "--rules.alert.resend-delay=1s", "--log.level=warn"},
                                {}, dir + "/prometheus.log");
}

json Query(int port, const std::string& query) {
  return exptest::PrometheusQuery(port, query);
}

std::string Label(const json& alert, const char* name) {
  return alert["labels"].value(name, std::string());
}

TEST(FleetPrometheus, AFaultReachesTheWebhookForItsBladeAloneAndResolves) {
  Fleet fleet(kBlades);
  ASSERT_TRUE(fleet.ok()) << fleet.problem();
  std::vector<std::unique_ptr<exptest::RunningExporter>> exporters;
  for (Blade& b : fleet.blades()) {
    exporters.push_back(std::make_unique<exptest::RunningExporter>(b.root));
    ASSERT_NE(0, exporters.back()->port()) << exporters.back()->child().Log();
  }

  // The discovery file: one group per blade, the blade's name as its instance.
  std::string dir = fleet.dir();
  ::mkdir((dir + "/targets").c_str(), 0700);
  json targets = json::array();
  for (size_t i = 0; i < fleet.size(); ++i)
    targets.push_back({{"targets", {"127.0.0.1:" + std::to_string(exporters[i]->port())}},
                       {"labels", {{"instance", fleet[i].name}}}});
  std::ofstream(dir + "/targets/blades.json") << targets.dump(2);

  Webhook webhook;
  ASSERT_NE(0, webhook.port());
  int alertmanagerPort = exptest::FreePort();
  racktest::ChildProcess alertmanager = StartAlertmanager(dir, alertmanagerPort, webhook.port());
  int prometheusPort = exptest::FreePort();
  racktest::ChildProcess prometheus = StartPrometheus(dir, prometheusPort, alertmanagerPort);
  auto logs = [&] {
    return "prometheus: " + prometheus.Log() + "\nalertmanager: " + alertmanager.Log() +
           "\nwebhook: " + webhook.Text();
  };

  // Every blade discovered and current, the rules loaded, nothing firing.
  ASSERT_TRUE(exptest::WaitFor(
      [&] {
        if (!prometheus.Running() || !alertmanager.Running()) return true;
        json r = Query(prometheusPort, "count(rack_up == 1)");
        return !r.empty() && r[0]["value"][1] == std::to_string(kBlades);
      },
      kLimitMs))
      << logs();
  ASSERT_TRUE(prometheus.Running() && alertmanager.Running()) << logs();
  ASSERT_TRUE(exptest::WaitFor(
      [&] { return !Query(prometheusPort, "condition:rack_parts:count").empty(); }, kLimitMs))
      << logs();
  EXPECT_TRUE(Query(prometheusPort, "ALERTS{alertstate=\"firing\"}").empty())
      << Query(prometheusPort, "ALERTS").dump();

  // Blade k: supply 2 of PWR-ENC-A fails. Blade j: its host stops.
  const size_t k = 2, j = 5;
  std::string output;
  ASSERT_EQ(0,
            hosttest::Rackctl(fleet[k].root, {"alert", "supply-failed", "PWR-ENC-A", "2"}, &output))
      << output;
  ASSERT_EQ(0, fleet[j].Stop()) << fleet[j].Log();

  auto received = [&](const std::string& status, const std::string& alertname,
                      const std::string& blade) {
    for (const json& a : webhook.Alerts()) {
      if (a.value("status", "") == status && Label(a, "alertname") == alertname &&
          Label(a, "blade") == blade)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(exptest::WaitFor(
      [&] {
        return received("firing", "RackPowerSupplyFailed", fleet[k].name) &&
               received("firing", "RackHostDown", fleet[j].name);
      },
      kLimitMs))
      << logs();
  for (const json& a : webhook.Alerts()) {
    if (Label(a, "alertname") == "RackPowerSupplyFailed") {
      EXPECT_EQ("PWR-ENC-A", Label(a, "name")) << a.dump();
      EXPECT_EQ("2", Label(a, "bay")) << a.dump();
      EXPECT_EQ(fleet[k].name, Label(a, "instance")) << a.dump();
      EXPECT_NE("", a["annotations"].value("description", "")) << a.dump();
    } else if (Label(a, "alertname") == "RackHostDown") {
      // The stopped blade's own bay, from its store's blade record.
      EXPECT_EQ(std::to_string(fleet[j].bay), Label(a, "bay")) << a.dump();
      EXPECT_EQ("BLENC-01", Label(a, "name")) << a.dump();
    }
  }

  // Mended: the supply is ok again, the host runs and publishes.
  ASSERT_EQ(0, hosttest::Rackctl(fleet[k].root, {"alert", "supply-ok", "PWR-ENC-A", "2"}, &output))
      << output;
  fleet[j].Start();
  ASSERT_TRUE(Fleet::WaitCurrent(fleet[j])) << fleet[j].Log();
  ASSERT_TRUE(exptest::WaitFor(
      [&] {
        return received("resolved", "RackPowerSupplyFailed", fleet[k].name) &&
               received("resolved", "RackHostDown", fleet[j].name);
      },
      kLimitMs))
      << logs();
  ASSERT_TRUE(exptest::WaitFor([&] { return Query(prometheusPort, "ALERTS").empty(); }, kLimitMs))
      << Query(prometheusPort, "ALERTS").dump();

  // Nothing ever named another blade, and each blade only what its fault explains: the
  // failed supply fails its power enclosure and so the rack; a restarted host is
  // unknown, then current.
  const std::set<std::string> forK = {"RackPowerSupplyFailed", "RackConditionFailed",
                                      "RackConditionDegraded"};
  const std::set<std::string> forJ = {"RackHostDown", "RackDataStale"};
  for (const json& a : webhook.Alerts()) {
    std::string blade = Label(a, "blade"), name = Label(a, "alertname");
    if (blade == fleet[k].name) {
      EXPECT_TRUE(forK.count(name)) << a.dump();
    } else if (blade == fleet[j].name) {
      EXPECT_TRUE(forJ.count(name)) << a.dump();
    } else {
      ADD_FAILURE() << "an alert for a healthy blade: " << a.dump();
    }
  }

  prometheus.Stop(SIGTERM);
  alertmanager.Stop(SIGTERM);
  for (auto& e : exporters) e->child().Stop(SIGTERM);
}

}  // namespace
}  // namespace fleettest
