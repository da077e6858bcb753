// rack-exporter as a process beside rack-host: what it serves for a published rack, for
// stores that cannot be read (missing, damaged, torn, without a rack), and for a store
// damaged and mended while it runs; and the HTTP answers to what is not a scrape.
#include "exporter_process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace exptest {
namespace {

namespace fs = std::filesystem;
using hosttest::Rackctl;
using hosttest::RunHost;

constexpr const char* kScale = "100";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One published poll of the simulated rack in the root.
void PublishOnce(const std::string& root, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--once", "--time-scale", kScale};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string output;
  ASSERT_EQ(0, RunHost(root, args, &output)) << output;
}

// Folds the write-ahead log of a store that no process has open into its file, so that
// the file alone is the whole store.
void FoldLog(const std::string& root) {
  std::string output;
  ASSERT_EQ(0, racktest::RunProcess(
                   {"/usr/bin/sqlite3", root + "/system.db", "PRAGMA wal_checkpoint(TRUNCATE);"},
                   {}, 30000, &output))
      << output;
  fs::remove(root + "/system.db-wal");
  fs::remove(root + "/system.db-shm");
}

TEST(ExporterProcess, StoresThatCannotBeReadGiveRackUpZero) {
  racktest::TempRoot scratch;
  PublishOnce(scratch.path());
  FoldLog(scratch.path());  // so that half of the file is half of the store
  const std::string published = ReadFile(scratch.path() + "/system.db");
  ASSERT_GT(published.size(), 8192u);

  struct Case {
    const char* name;
    void (*prepare)(const std::string& root, const std::string& published);
  } cases[] = {
      {"no root", [](const std::string& root, const std::string&) { fs::remove_all(root); }},
      {"no store", [](const std::string&, const std::string&) {}},
      {"not a database",
       [](const std::string& root, const std::string&) {
         WriteFile(root + "/system.db", std::string(8192, 'x'));
       }},
      {"a directory", [](const std::string& root,
                         const std::string&) { fs::create_directory(root + "/system.db"); }},
      {"torn",
       [](const std::string& root, const std::string& published) {
         WriteFile(root + "/system.db", published.substr(0, published.size() / 2));
       }},
      {"no rack",
       [](const std::string& root, const std::string&) {
         std::string import = root + "/other.json";
         WriteFile(import, nlohmann::json({{"path", "HKEY_LOCAL_MACHINE\\SYSTEM\\Other"},
                                           {"volatile", false},
                                           {"values", nlohmann::json::array()},
                                           {"subkeys", nlohmann::json::array()}})
                               .dump());
         std::string output;
         EXPECT_EQ(0, Rackctl(root, {"reg", "import", import}, &output)) << output;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    racktest::TempRoot dir;
    const std::string root = dir.path() + "/root";
    fs::create_directory(root);
    c.prepare(root, published);
    bool hadRoot = fs::exists(root);
    bool hadStore = fs::exists(root + "/system.db");
    RunningExporter exporter(root, dir.path());
    ASSERT_NE(0, exporter.port()) << exporter.child().Log();
    // Twice: a failed read leaves the exporter serving.
    for (int i = 0; i < 2; ++i) {
      HttpReply reply = HttpRequest(exporter.port(), "GET", "/metrics");
      ASSERT_EQ(200, reply.status) << exporter.child().Log();
      EXPECT_EQ("0", SampleValue(reply.body, "rack_up")) << reply.body;
      EXPECT_EQ("", SampleValue(reply.body, "rack_overall_condition"));
    }
    EXPECT_EQ(hadRoot, fs::exists(root)) << "looking never creates a root";
    EXPECT_EQ(hadStore, fs::exists(root + "/system.db")) << "nor a store";
    exporter.child().Signal(SIGTERM);
    EXPECT_EQ(0, exporter.child().Wait()) << exporter.child().Log();
    EXPECT_NE(std::string::npos, exporter.child().Log().find("rack_up 0: "))
        << exporter.child().Log();
  }
}

TEST(ExporterProcess, PublishedRackIsServedAsMetricsThatPromtoolAccepts) {
  racktest::TempRoot root;
  // The rack's texts with the characters that label values escape.
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, sim) << ::dlerror();
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  ASSERT_NE(nullptr, description);
  nlohmann::json rack = nlohmann::json::parse(description());
  for (auto& enclosure : rack["enclosures"]) {
    if (enclosure["name"] == "BLENC-01") enclosure["attributes"]["2"] = "R\"42\"\\A";
  }
  std::string rackFile = root.path() + "/rack.json";
  WriteFile(rackFile, rack.dump());
  int64_t before = std::time(nullptr);
  hosttest::RunningHost host(root.path(),
                             {"--foreground", "--time-scale", kScale, "--rack", rackFile});
  ASSERT_TRUE(WaitFor([&] { return hosttest::SocketExists(root.path()); })) << host.Log();
  std::string polled;
  ASSERT_EQ(0, Rackctl(root.path(), {"poll"}, &polled)) << polled << host.Log();
  int64_t after = std::time(nullptr);

  RunningExporter exporter(root.path());
  ASSERT_NE(0, exporter.port()) << exporter.child().Log();
  HttpReply reply = HttpRequest(exporter.port(), "GET", "/metrics",
                                "Accept: application/openmetrics-text;version=1.0.0,text/plain;"
                                "version=0.0.4;q=0.5\r\n");
  ASSERT_EQ(200, reply.status);
  EXPECT_NE(std::string::npos,
            reply.headers.find("Content-Type: application/openmetrics-text; version=1.0.0"))
      << reply.headers;
  const std::string& m = reply.body;
  std::string output;
  EXPECT_EQ(0, PromtoolCheck(root.path(), m, &output)) << output << m;

  EXPECT_EQ("1", SampleValue(m, "rack_up"));
  EXPECT_EQ("1", SampleValue(m, "rack_data_current"));
  EXPECT_EQ("1", SampleValue(m, "rack_host_running"));
  EXPECT_EQ("1", SampleValue(m, "rack_data_state{state=\"current\"}"));
  EXPECT_NE("", SampleValue(m, "rack_data_age_seconds"));
  EXPECT_EQ("6000.000", SampleValue(m, "rack_poll_interval_seconds")) << "60 s at the scale";
  EXPECT_EQ("2", SampleValue(m, "rack_overall_condition"));
  EXPECT_EQ("0", SampleValue(m, "rack_store_problems"));
  int64_t published = std::atoll(SampleValue(m, "rack_last_publication_timestamp_seconds").c_str());
  EXPECT_GE(published, before - 1);
  EXPECT_LE(published, after + 1);
  EXPECT_EQ("1",
            SampleValue(m, "rack_info{rack=\"R\\\"42\\\"\\\\A\",attribute_5=\"DC-East Row 4\"}"));
  struct Sample {
    const char* series;
    const char* value;
  } samples[] = {
      {"rack_enclosure_condition{enclosure=\"1\",name=\"BLENC-01\"}", "2"},
      {"rack_enclosure_condition{enclosure=\"3\",name=\"PWR-ENCLOSURE-B2\"}", "2"},
      {"rack_enclosure_switch_on{enclosure=\"2\",name=\"PWR-ENC-A\"}", "1"},
      {"rack_power_enclosure_condition{enclosure=\"2\",name=\"PWR-ENC-A\"}", "2"},
      {"rack_power_supply_condition{enclosure=\"2\",name=\"PWR-ENC-A\",bay=\"1\"}", "2"},
      {"rack_power_supply_present{enclosure=\"2\",name=\"PWR-ENC-A\",bay=\"1\"}", "1"},
      {"rack_power_supply_present{enclosure=\"2\",name=\"PWR-ENC-A\",bay=\"4\"}", "0"},
      {"rack_power_supply_reading{enclosure=\"2\",name=\"PWR-ENC-A\",bay=\"1\",reading=\"A\"}",
       "208"},
      {"rack_power_supply_level{enclosure=\"2\",name=\"PWR-ENC-A\",bay=\"3\",level=\"A\"}", "49"},
      {"rack_power_supply_info{enclosure=\"2\",name=\"PWR-ENC-A\",bay=\"1\","
       "serial_number=\"PSA1000101\",part_number=\"PS3000-AC\",revision=\"1.07\"}",
       "1"},
      {"rack_fuse_condition{enclosure=\"1\",name=\"BLENC-01\",fuse=\"17\","
       "label=\"Network Side B - Fuse A\"}",
       "2"},
      {"rack_net_connector_present{enclosure=\"1\",name=\"BLENC-01\",connector=\"2\","
       "label=\"Network Side A\"}",
       "1"},
      {"rack_fru_info{enclosure=\"2\",name=\"PWR-ENC-A\",fru=\"1\",label=\"Management Processor\","
       "product=\"Power Management Module\",part_number=\"RK2190-R01\",serial_number=\"PMA1100\"}",
       "1"},
      {"rack_blade_condition{enclosure=\"1\",name=\"BLENC-01\",bay=\"3\"}", "2"},
  };
  for (const Sample& s : samples) EXPECT_EQ(s.value, SampleValue(m, s.series)) << s.series;
  EXPECT_NE(std::string::npos,
            m.find("rack_blade_info{enclosure=\"1\",name=\"BLENC-01\",bay=\"3\",product_id="))
      << m;

  // A client that asks for the classic text format gets it labelled so.
  HttpReply classic = HttpRequest(exporter.port(), "GET", "/metrics");
  EXPECT_NE(std::string::npos, classic.headers.find("Content-Type: text/plain; version=0.0.4"))
      << classic.headers;

  // Once the host has stopped, nothing vouches for the records: rack_up 0, the state
  // unknown, no condition; the texts stay.
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Log();
  std::string gone = Scrape(exporter.port());
  EXPECT_EQ(0, PromtoolCheck(root.path(), gone, &output)) << output << gone;
  EXPECT_EQ("0", SampleValue(gone, "rack_up")) << gone;
  EXPECT_EQ("1", SampleValue(gone, "rack_store_readable"));
  EXPECT_EQ("0", SampleValue(gone, "rack_host_running"));
  EXPECT_EQ("1", SampleValue(gone, "rack_data_state{state=\"unknown\"}"));
  EXPECT_EQ("", SampleValue(gone, "rack_overall_condition"));
  EXPECT_EQ("", SampleValue(gone, samples[0].series));
  EXPECT_EQ(
      "1", SampleValue(gone, "rack_info{rack=\"R\\\"42\\\"\\\\A\",attribute_5=\"DC-East Row 4\"}"));
}

TEST(ExporterProcess, AStoreDamagedOrReplacedWhileServingIsReadAsItIsNow) {
  racktest::TempRoot root;
  PublishOnce(root.path());
  FoldLog(root.path());
  const std::string db = root.path() + "/system.db";
  const std::string published = ReadFile(db);
  RunningExporter exporter(root.path());
  ASSERT_NE(0, exporter.port()) << exporter.child().Log();
  // No host runs: the store is read, but nothing vouches for its conditions.
  EXPECT_EQ("1", SampleValue(Scrape(exporter.port()), "rack_store_readable"));
  EXPECT_EQ("0", SampleValue(Scrape(exporter.port()), "rack_up"));

  {
    // Damaged in place, under the pages an earlier scrape read.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(published.size(), '\xA5').data(), std::streamsize(published.size()));
  }
  EXPECT_EQ("0", SampleValue(Scrape(exporter.port()), "rack_store_readable"));
  EXPECT_TRUE(exporter.child().Running());
  WriteFile(db, published);
  std::string mended = Scrape(exporter.port());
  EXPECT_EQ("1", SampleValue(mended, "rack_store_readable")) << mended;
  EXPECT_NE(std::string::npos, mended.find("rack_enclosure_info{enclosure=\"1\",name=\"BLENC-01\""))
      << mended;

  // Replaced by the store of another instance, whose rack has another name.
  racktest::TempRoot other;
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, sim) << ::dlerror();
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  ASSERT_NE(nullptr, description);
  nlohmann::json rack = nlohmann::json::parse(description());
  for (auto& enclosure : rack["enclosures"]) {
    if (enclosure["name"] == "BLENC-01") enclosure["attributes"]["2"] = "RACK-0099";
  }
  WriteFile(other.path() + "/rack.json", rack.dump());
  PublishOnce(other.path(), {"--rack", other.path() + "/rack.json"});
  FoldLog(other.path());
  fs::rename(other.path() + "/system.db", db + ".new");
  fs::rename(db + ".new", db);
  std::string replaced = Scrape(exporter.port());
  EXPECT_EQ("1", SampleValue(replaced, "rack_store_readable")) << replaced;
  EXPECT_NE(std::string::npos, replaced.find("rack_info{rack=\"RACK-0099\"")) << replaced;

  exporter.child().Signal(SIGTERM);
  EXPECT_EQ(0, exporter.child().Wait()) << exporter.child().Log();
}

TEST(ExporterProcess, RequestsOtherThanAScrapeAreAnswered) {
  racktest::TempRoot root;
  RunningExporter exporter(root.path());
  ASSERT_NE(0, exporter.port()) << exporter.child().Log();
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool body;
  } cases[] = {
      {"GET", "/", 200, true},          {"GET", "/metrics", 200, true},
      {"HEAD", "/metrics", 200, false}, {"GET", "/metrics/../etc/passwd", 404, true},
      {"GET", "/nothing", 404, true},   {"POST", "/metrics", 405, true},
      {"DELETE", "/", 405, true},
  };
  for (const Case& c : cases) {
    HttpReply reply = HttpRequest(exporter.port(), c.method, c.target);
    EXPECT_EQ(c.status, reply.status) << c.method << " " << c.target;
    EXPECT_EQ(c.body, !reply.body.empty()) << c.method << " " << c.target;
  }
  EXPECT_NE(std::string::npos,
            HttpRequest(exporter.port(), "POST", "/").headers.find("Allow: GET"));

  // A client that connects and sends nothing holds no one else.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(exporter.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(1, ::send(idle, "G", 1, MSG_NOSIGNAL));
  EXPECT_EQ(200, HttpRequest(exporter.port(), "GET", "/metrics").status);
  ::close(idle);

  // Garbage is answered or dropped, never fatal.
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, ::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  std::string junk(4096, '\x01');
  junk += "\r\n\r\n";
  ::send(raw, junk.data(), junk.size(), MSG_NOSIGNAL);
  char buf[256];
  (void)::recv(raw, buf, sizeof buf, 0);
  ::close(raw);
  EXPECT_EQ(200, HttpRequest(exporter.port(), "GET", "/metrics").status);
  EXPECT_TRUE(exporter.child().Running());
}

TEST(ExporterProcess, ClientsThatDripTheirRequestsHoldNoOneElse) {
  racktest::TempRoot root;
  PublishOnce(root.path());
  RunningExporter exporter(root.path(), "", {"--request-timeout", "1"});
  ASSERT_NE(0, exporter.port()) << exporter.child().Log();
  // More clients than the exporter serves at once, each sending a byte of its request
  // well within the time-out of silence, but never the whole request.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(exporter.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> drips;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    drips.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const std::string start = "GET /metrics HTTP/1.1\r\nX-Drip: ";
    for (int fd : drips) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (!stop.load()) {
      for (int fd : drips) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // A whole request is served meanwhile, and each drip is cut off at its deadline.
  bool served =
      WaitFor([&] { return HttpRequest(exporter.port(), "GET", "/metrics").status == 200; });
  size_t cut = 0;
  bool allCut = WaitFor([&] {
    cut = 0;
    for (int fd : drips) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++cut;
    }
    return cut == drips.size();
  });
  stop.store(true);
  dripper.join();
  for (int fd : drips) ::close(fd);
  EXPECT_TRUE(served) << exporter.child().Log();
  EXPECT_TRUE(allCut) << cut << " of " << drips.size() << " cut off";
  EXPECT_TRUE(exporter.child().Running());
}

TEST(ExporterProcess, BadArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--port", "65536"}, 2},
      {{"--port", "-1"}, 2},
      {{"--port", "80x"}, 2},
      {{"--port"}, 2},
      {{"--bogus"}, 2},
      {{"--root", ""}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--request-timeout", "0"}, 2},
      {{"--request-timeout", "3601"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ExporterPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(c.status, racktest::RunProcess(argv, {}, 30000, &output))
        << ::testing::PrintToString(c.args) << output;
  }
  // A port already taken is an error, not a silent other port.
  racktest::TempRoot root;
  RunningExporter first(root.path());
  ASSERT_NE(0, first.port());
  std::string output;
  EXPECT_EQ(1, racktest::RunProcess({ExporterPath(), "--port", std::to_string(first.port())}, {},
                                    30000, &output))
      << output;
  EXPECT_NE(std::string::npos, output.find("cannot listen on 127.0.0.1:")) << output;
}

}  // namespace
}  // namespace exptest
