// rack-redfish as a process beside rack-host, read by the Redfish clients its users run:
// redfishtool and a python3-sushy script that follows every link; what a pulled supply
// and a stopped host look like there; and the HTTP answers to what is not a resource.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "exporter_process.h"
#include "test_support.h"

namespace redfishtest {
namespace {

using exptest::Child;
using exptest::HttpReply;
using exptest::HttpRequest;
using hosttest::Rackctl;
using hosttest::RunningHost;
using hosttest::WaitFor;
using nlohmann::json;

constexpr const char* kScale = "100";
constexpr int kLimitMs = 60000;

// rack-redfish on a free port of 127.0.0.1 for the instance root.
class RunningRedfish {
 public:
  explicit RunningRedfish(const std::string& root)
      : child_({racktest::BinDir() + "/rack-redfish", "--root", root, "--port", "0"},
               root + "/rack-redfish.log") {
    static const std::regex serving("serving http://127\\.0\\.0\\.1:([0-9]+)/redfish/v1/");
    WaitFor([&] {
      std::smatch m;
      std::string log = child_.Log();
      if (std::regex_search(log, m, serving)) port_ = std::stoi(m[1]);
      return port_ != 0 || !child_.Running();
    });
  }
  int port() const { return port_; }
  Child& child() { return child_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Child child_;
  int port_ = 0;
};

std::string Source(const std::string& name) {
  return racktest::SourceDir() + "/tests/redfish/" + name;
}

// The sushy script's findings; null when it failed.
json SushyWalk(int port, std::string* output) {
  int status = racktest::RunProcess(
      {"/usr/bin/python3", Source("sushy_walk.py"), "http://127.0.0.1:" + std::to_string(port)}, {},
      kLimitMs, output);
  if (status != 0) return nullptr;
  size_t start = output->rfind("\n{");
  json found =
      json::parse(output->substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
  return found.is_discarded() ? json(nullptr) : found;
}

// redfishtool over plain HTTP; its exit status, its output in *output.
int Redfishtool(const RunningRedfish& service, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {"/usr/bin/redfishtool", "-r", service.Address(), "-S", "Never"});
  return racktest::RunProcess(args, {}, kLimitMs, output);
}

// A document read with redfishtool's raw GET; null when it failed.
json RawGet(const RunningRedfish& service, const std::string& path) {
  std::string output;
  if (Redfishtool(service, {"raw", "GET", path}, &output) != 0) return nullptr;
  json document = json::parse(output, nullptr, false);
  return document.is_discarded() ? json(nullptr) : document;
}

TEST(RedfishProcess, ClientsReadTheRackAndSeeAPulledSupplyAndAStoppedHost) {
  racktest::TempRoot root;
  RunningHost host(root.path(), {"--foreground", "--time-scale", kScale});
  ASSERT_TRUE(WaitFor([&] { return hosttest::SocketExists(root.path()); }, kLimitMs)) << host.Log();
  std::string output;
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}, &output)) << output << host.Log();
  RunningRedfish service(root.path());
  ASSERT_NE(0, service.port()) << service.child().Log();

  // sushy: the chassis with their kinds, names and health, the supplies, every link.
  json walk = SushyWalk(service.port(), &output);
  ASSERT_FALSE(walk.is_null()) << output;
  EXPECT_EQ(json::array(), walk["broken"]) << walk.dump(2);
  const json& chassis = walk["chassis"];
  struct Expected {
    const char* id;
    const char* type;
    const char* name;
  } expected[] = {
      {"Enclosure1", "Enclosure", "Blade Enclosure 1"},
      {"Enclosure2", "Enclosure", "Power Enclosure A"},
      {"Blade3", "Blade", "blade-host-03"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(chassis.contains(e.id)) << walk.dump(2);
    EXPECT_EQ(e.type, chassis[e.id]["type"]);
    EXPECT_EQ(e.name, chassis[e.id]["name"]);
    EXPECT_EQ("Enabled", chassis[e.id]["state"]);
    EXPECT_EQ("OK", chassis[e.id]["health"]);
  }
  EXPECT_EQ("Blade Enclosure BE-8", chassis["Enclosure1"]["model"]);
  EXPECT_EQ("RK2150-R01", chassis["Enclosure1"]["part"]);
  const json& supply = chassis["Enclosure2"]["supplies"]["1"];
  EXPECT_EQ("PSA1000101", supply["serial"]);
  EXPECT_EQ("PS3000-AC", supply["part"]);
  EXPECT_EQ("Enabled", supply["state"]);
  EXPECT_EQ("OK", supply["health"]);
  for (const char* path :
       {"/redfish/v1/Chassis/Enclosure2/PowerSubsystem/PowerSupplies/1",
        "/redfish/v1/Chassis/Enclosure3/PowerSubsystem", "/redfish/v1/Chassis/Blade3"})
    EXPECT_NE(walk["walked"].end(), std::find(walk["walked"].begin(), walk["walked"].end(), path))
        << path;

  // redfishtool: the list of chassis, the root's data state, a supply's record.
  ASSERT_EQ(0, Redfishtool(service, {"Chassis", "list"}, &output)) << output;
  for (const Expected& e : expected) EXPECT_NE(std::string::npos, output.find(e.id)) << output;
  json rootDocument = RawGet(service, "/redfish/v1");
  EXPECT_EQ("current", rootDocument["Oem"]["Rackagent"]["DataState"]) << rootDocument.dump(2);
  const std::string bay1 = "/redfish/v1/Chassis/Enclosure2/PowerSubsystem/PowerSupplies/1";
  json record = RawGet(service, bay1);
  EXPECT_EQ("#PowerSupply.v1_0_0.PowerSupply", record["@odata.type"]) << record.dump(2);
  EXPECT_EQ("Enabled", record["Status"]["State"]);
  EXPECT_EQ("OK", record["Status"]["Health"]);
  EXPECT_EQ(208, record["Oem"]["Rackagent"]["readingA"]) << "as the record gives it";

  // A supply pulled: the alert's pause, then a poll that reads every bay.
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "supply-pulled", "PWR-ENC-A", "1"}, &output))
      << output;
  ASSERT_EQ(0, Rackctl(root.path(), {"alert", "stop-dispatch"}, &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return Rackctl(root.path(), {"alert", "ping"}) != 0; }, kLimitMs));
  ASSERT_TRUE(WaitFor(
      [&] {
        Rackctl(root.path(), {"poll"});
        return Rackctl(root.path(), {"alert", "ping"}) == 0;
      },
      kLimitMs))
      << host.Log();
  ASSERT_TRUE(
      WaitFor([&] { return RawGet(service, bay1)["Status"]["State"] == "Absent"; }, kLimitMs))
      << RawGet(service, bay1).dump(2) << host.Log();
  EXPECT_TRUE(RawGet(service, bay1)["Status"]["Health"].is_null()) << "no health for no supply";
  walk = SushyWalk(service.port(), &output);
  ASSERT_FALSE(walk.is_null()) << output;
  EXPECT_EQ("Absent", walk["chassis"]["Enclosure2"]["supplies"]["1"]["state"]);
  EXPECT_EQ("Enabled", walk["chassis"]["Enclosure2"]["supplies"]["2"]["state"]);

  // The host stops: nothing vouches for the records, and nothing claims a state or health.
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
  rootDocument = RawGet(service, "/redfish/v1/");
  EXPECT_EQ("unknown", rootDocument["Oem"]["Rackagent"]["DataState"]) << rootDocument.dump(2);
  walk = SushyWalk(service.port(), &output);
  ASSERT_FALSE(walk.is_null()) << output;
  EXPECT_EQ(json::array(), walk["broken"]) << walk.dump(2);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    EXPECT_TRUE(walk["chassis"][e.id]["health"].is_null()) << walk.dump(2);
    EXPECT_TRUE(walk["chassis"][e.id]["state"].is_null());
  }
  json blade = RawGet(service, "/redfish/v1/Chassis/Blade3");
  EXPECT_EQ("unknown", blade["Status"]["Oem"]["Rackagent"]["DataState"]) << blade.dump(2);

  service.child().Signal(SIGTERM);
  EXPECT_EQ(0, service.child().Wait()) << service.child().Log();
}

TEST(RedfishProcess, RequestsOtherThanAResourceAreAnswered) {
  racktest::TempRoot root;  // nothing published: the service still answers
  RunningRedfish service(root.path());
  ASSERT_NE(0, service.port()) << service.child().Log();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
  } cases[] = {
      {"GET", "/redfish", 200, "application/json"},
      {"GET", "/redfish/v1", 200, "application/json"},
      {"GET", "/redfish/v1/", 200, "application/json"},
      {"GET", "/redfish/v1/$metadata", 200, "application/xml"},
      {"GET", "/redfish/v1/odata", 200, "application/json"},
      {"GET", "/redfish/v1/Chassis", 200, "application/json"},
      {"GET", "/redfish/v1/Chassis/Enclosure1", 404, "application/json"},
      {"GET", "/redfish/v1/../../etc/passwd", 404, "application/json"},
      {"GET", "/metrics", 404, "application/json"},
      {"POST", "/redfish/v1/Chassis", 405, "application/json"},
      {"DELETE", "/redfish/v1/", 405, "application/json"},
      {"PATCH", "/redfish/v1/", 405, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply reply = HttpRequest(service.port(), c.method, c.target);
    EXPECT_EQ(c.status, reply.status) << reply.headers << reply.body;
    EXPECT_NE(std::string::npos, reply.headers.find(std::string("Content-Type: ") + c.contentType))
        << reply.headers;
    EXPECT_NE(std::string::npos, reply.headers.find("OData-Version: 4.0")) << reply.headers;
    if (std::string(c.contentType) == "application/json") {
      json body = json::parse(reply.body, nullptr, false);
      EXPECT_FALSE(body.is_discarded()) << reply.body;
      if (c.status != 200) {
        EXPECT_TRUE(body["error"]["@Message.ExtendedInfo"].is_array());
      }
    }
  }
  // Nothing read: the root says so rather than claiming a state.
  json rootDocument = json::parse(HttpRequest(service.port(), "GET", "/redfish/v1/").body);
  EXPECT_EQ("unknown", rootDocument["Oem"]["Rackagent"]["DataState"]);
  EXPECT_EQ(false, rootDocument["Oem"]["Rackagent"]["StoreReadable"]);
  EXPECT_EQ(0, rootDocument["@odata.etag"].get<std::string>().rfind("W/\"", 0));
  json chassis = json::parse(HttpRequest(service.port(), "GET", "/redfish/v1/Chassis").body);
  EXPECT_EQ(0, chassis["Members@odata.count"]);

  // An oversized request is refused, and the service goes on serving.
  HttpReply big = HttpRequest(service.port(), "GET", "/redfish/v1/",
                              "X-Filler: " + std::string(64 * 1024, 'x') + "\r\n");
  EXPECT_TRUE(big.status == 0 || big.status == 413 || big.status == 431) << big.status;
  EXPECT_EQ(200, HttpRequest(service.port(), "GET", "/redfish/v1/").status);

  service.child().Signal(SIGTERM);
  EXPECT_EQ(0, service.child().Wait()) << service.child().Log();
}

}  // namespace
}  // namespace redfishtest
