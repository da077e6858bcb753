// What an operator meets, measured on the programs as they run in service:
//
//   delay  from an alert entering the bus library (its line written to the simulator's
//          control socket) to the changed value visible through each consumer: a
//          `rackctl show --json`, a scrape of rack-exporter, an SNMP GET through snmpd and
//          rack-snmp. The alerts pull and put back one power supply in turn; each burst
//          runs to its poll before the next alert. From each delay come off the waits
//          the agent prescribes for that alert (a supply put back is read again after
//          2 s), as the clock's record of the run gives them at the run's time scale, and
//          the consumer's own cache period (rack-snmp runs with --cache-ms 0, so that
//          period is 0). Once with the host otherwise idle, once with N more hosts
//          running at a thousandth of the real pace. Beside it, how many values each
//          poll after a burst changes (the realistic mix of the publication goal).
//   pace   one host at the real pace on the largest rack for M minutes, with a scrape
//          and an SNMP walk (GETNEXT, as snmpwalk does) every 15 s: the host's CPU
//          seconds per hour and RSS, the CPU per scrape and per walk of rack-exporter
//          and rack-snmp, and their RSS.
//
// Usage: bench_operator [delay|pace]... [--samples N] [--hosts N] [--minutes M]
// Prints one Markdown section per measurement on stdout, with <!-- name=value -->
// markers for bench_report.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_hosts.h"
#include "rack_mib.h"
#include "rack_view.h"
#include "snmpd_bed.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace benchhosts;

constexpr double kDelayScale = 0.01;     // the measured host's time scale in `delay`
constexpr uint32_t kSchedule = 3600000;  // its interval: only bursts make it poll

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool Run(const std::vector<std::string>& args, const std::string& out) {
  return Timed(args, out) >= 0;
}

// The CPU a process has used, every thread it ever ran included (its stat's user and
// system time, in clock ticks of 10 ms).
double ProcessCpuNs(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks * 1e9 / double(::sysconf(_SC_CLK_TCK));
}

// A child measured over a window: its CPU in the window (its stop left out) and its RSS
// at the end.
struct Measured {
  pid_t pid = -1;
  double startNs = 0;
  double cpuNs = 0;
  long rssKb = 0, peakKb = 0;
  bool clean = false;

  void Begin() { startNs = ProcessCpuNs(pid); }
  void End() {
    cpuNs = ProcessCpuNs(pid) - startNs;
    rssKb = StatusKb(pid, "VmRSS:");
    peakKb = StatusKb(pid, "VmHWM:");
    ::kill(pid, SIGTERM);
    int status = 0;
    clean = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid = -1;
  }
};

// ---- the consumers -----------------------------------------------------------------

using HostView = PollView;

bool Status(const std::string& root, HostView* view) {
  return ReadPollView(root, view);
}

// Waits (real time) until the host has polled more than `after` times; false on time-out.
bool WaitPolls(const std::string& root, unsigned after, int limitMs = 20000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  HostView view;
  while (Clock::now() < deadline) {
    if (Status(root, &view) && view.count > after && view.publications > 0) return true;
    SleepMs(2);
  }
  return false;
}

// One line to the simulator's control socket; true when it answered "ok".
bool SimCommand(const std::string& root, const std::string& line) {
  std::string path = root + "/run/orvipmb.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = line + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      ::shutdown(fd, SHUT_WR);
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return reply.rfind("ok", 0) == 0;
}

// The body of one scrape of /metrics, empty on failure.
std::string Scrape(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, size_t(n));
    }
  }
  ::close(fd);
  size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") == std::string::npos ||
      body == std::string::npos)
    return "";
  return response.substr(body + 4);
}

// The exporter's port, from the line it prints once it listens; 0 when it does not.
int ExporterPort(const std::string& log, pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::string text = ReadText(log);
    size_t at = text.find("serving http://127.0.0.1:");
    if (at != std::string::npos) return std::atoi(text.c_str() + at + 25);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    SleepMs(5);
  }
  return 0;
}

// This process's SNMP session with the master.
struct Manager {
  netsnmp_session* session = nullptr;

  explicit Manager(const std::string& address) {
    init_snmp("bench_operator");
    netsnmp_session s;
    snmp_sess_init(&s);
    std::string peer = "udp:" + address;
    s.peername = const_cast<char*>(peer.c_str());
    s.version = SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
    s.community_len = 6;
    s.timeout = 10 * 1000000L;
    s.retries = 0;
    session = snmp_open(&s);
  }
  ~Manager() {
    if (session != nullptr) snmp_close(session);
  }

  static std::string Value(const netsnmp_variable_list* v) {
    if (v->type == ASN_INTEGER || v->type == ASN_UNSIGNED || v->type == ASN_GAUGE ||
        v->type == ASN_COUNTER || v->type == ASN_TIMETICKS)
      return std::to_string(*v->val.integer);
    return std::string(reinterpret_cast<const char*>(v->val.string), v->val_len);
  }

  // The value of one instance, or "?" when the GET fails.
  std::string Get(const std::vector<oid>& name) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, name.data(), name.size());
    netsnmp_pdu* response = nullptr;
    std::string value = "?";
    if (snmp_synch_response(session, pdu, &response) == STAT_SUCCESS && response != nullptr &&
        response->errstat == SNMP_ERR_NOERROR && response->variables != nullptr)
      value = Value(response->variables);
    if (response != nullptr) snmp_free_pdu(response);
    return value;
  }

  // Every instance of the subtree by GETNEXT, as snmpwalk walks; empty on any error.
  std::map<std::vector<oid>, std::string> Walk(const std::vector<oid>& subtree) {
    std::map<std::vector<oid>, std::string> cells;
    std::vector<oid> name = subtree;
    for (;;) {
      netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
      snmp_add_null_var(pdu, name.data(), name.size());
      netsnmp_pdu* response = nullptr;
      int status = snmp_synch_response(session, pdu, &response);
      if (status != STAT_SUCCESS || response == nullptr || response->errstat != SNMP_ERR_NOERROR ||
          response->variables == nullptr) {
        if (response) snmp_free_pdu(response);
        return {};
      }
      netsnmp_variable_list* v = response->variables;
      bool done =
          v->type == SNMP_ENDOFMIBVIEW || v->name_length < subtree.size() ||
          snmp_oidtree_compare(subtree.data(), subtree.size(), v->name, v->name_length) != 0;
      if (!done) {
        name.assign(v->name, v->name + v->name_length);
        cells[name] = Value(v);
      }
      snmp_free_pdu(response);
      if (done) return cells;
    }
  }
};

std::vector<oid> RackSubtree() {
  racksnmp::Oid r = racksnmp::ModuleRoot(racksnmp::kPlaceholderEnterprise);
  return std::vector<oid>(r.begin(), r.end());
}

// The metric lines of a scrape (comments and the exporter's own timing left out).
std::map<std::string, std::string> MetricLines(const std::string& body) {
  std::map<std::string, std::string> lines;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
  }
  return lines;
}

std::string Describe(const std::string& key) {
  return key;
}
std::string Describe(const std::vector<oid>& key) {
  std::string text;
  for (oid o : key) text += "." + std::to_string(o);
  return text;
}

// The first key (the preferred one's first, when there is one) whose value an alert's
// publication changes (a to alerted), that the poll after it keeps (b), and that the
// opposite alert gives back (a2).
template <typename Map>
bool FindToggle(const Map& a, const Map& alerted, const Map& b, const Map& a2,
                typename Map::key_type* key, const std::string& preferred = "") {
  bool found = false;
  for (const auto& [k, v] : a) {
    auto ic = alerted.find(k);
    auto ib = b.find(k);
    auto ia = a2.find(k);
    if (ic == alerted.end() || ib == b.end() || ia == a2.end() || ia->second != v ||
        ib->second == v || ic->second != ib->second)
      continue;
    if (!found || (!preferred.empty() && Describe(k).rfind(preferred, 0) == 0 &&
                   Describe(*key).rfind(preferred, 0) != 0)) {
      *key = k;
      found = true;
    }
  }
  return found;
}

// The instances rack-snmp serves from the store as it is now, with their values as this
// process's manager prints them.
std::map<std::vector<oid>, std::string> ServedCells() {
  racksnmp::Snapshot snapshot;
  std::map<std::vector<oid>, std::string> cells;
  if (racksnmp::ReadSnapshot(&snapshot) != 0) return cells;
  for (const racksnmp::Cell& c :
       racksnmp::BuildView(snapshot, racksnmp::kPlaceholderEnterprise).cells)
    cells[std::vector<oid>(c.oid.begin(), c.oid.end())] =
        c.type == racksnmp::CellType::Octets ? c.bytes : std::to_string(c.number);
  return cells;
}

// ---- the hosts -----------------------------------------------------------------------

// Starts a host and has it poll at once; false when it does not publish.
bool StartPublishing(Host& h) {
  for (int i = 0; i < 4000 && !racktest::IsSocket(h.root + "/run/rack-host.sock"); ++i) SleepMs(5);
  HostView view;
  return Run({Bin("rackctl"), "--root", h.root, "poll"}, h.root + "/poll.txt") &&
         Status(h.root, &view) && view.publications > 0;
}

int StopFleet(std::vector<Host>& fleet) {
  int clean = 0;
  for (Host& h : fleet) {
    if (StopHost(h)) {
      ++clean;
      fs::remove_all(h.root);
    }
  }
  return clean;
}

// ---- delay ---------------------------------------------------------------------------

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The decoders' waits of each alert, in the order the alerts came, from the worker's
// entries of the clock's record: a burst of one alert is the wait the alert ended (the
// schedule's), the decoder's waits, the spacing of 1000 ms and the pause.
std::vector<double> PrescribedWaits(const std::string& path, bool* ok) {
  Json record = Json::parse(ReadText(path), nullptr, false);
  *ok = false;
  if (record.is_discarded() || !record["entries"].is_array()) return {};
  uint32_t worker = 0;
  for (const Json& e : record["entries"])
    if (e.value("kind", "") == "wait" && e.value("ms", 0u) == kSchedule) {
      worker = e.value("thread", 0u);
      break;
    }
  std::vector<double> waits;
  double decoder = 0;
  bool pauseNext = false;
  for (const Json& e : record["entries"]) {
    if (e.value("thread", 0u) != worker || e.value("kind", "") != "wait") continue;
    uint32_t ms = e.value("ms", 0u);
    if (ms == kSchedule || ms == 0xFFFFFFFFu) {
      decoder = 0;
      pauseNext = false;
    } else if (pauseNext) {
      pauseNext = false;
    } else if (ms == 1000u) {
      waits.push_back(decoder);
      decoder = 0;
      pauseNext = true;
    } else {
      decoder += ms;
    }
  }
  *ok = true;
  return waits;
}

// Values of the area records that differ between two reads of the store.
int ChangedRecords(const racksnmp::Snapshot& a, const racksnmp::Snapshot& b) {
  int changed = 0;
  for (const auto& [area, records] : b.records) {
    auto it = a.records.find(area);
    for (size_t i = 0; i < records.size(); ++i)
      if (it == a.records.end() || i >= it->second.size() || it->second[i] != records[i]) ++changed;
  }
  return changed;
}

struct Sample {
  int consumer;
  int condition;
  size_t alert;  // its place among the alerts of the run
  double rawMs;
  double readMs;  // the read that showed the change, alone
};

const char* const kConsumers[] = {"rackctl show --json", "a scrape of rack-exporter",
                                  "an SNMP GET through snmpd and rack-snmp"};
const char* const kConsumerTags[] = {"show", "exporter", "snmp"};
const char* const kConditions[] = {"idle", "fleet"};

void Delay(int samples, int hosts) {
  std::printf("### The delay an operator sees: an alert to its change at each consumer\n\n");
  Host host = StartHost("operator-delay", "0.01", kSchedule, true);
  auto fail = [&](const std::string& why) {
    std::printf("%s (files in %s)\n\n", why.c_str(), host.root.c_str());
  };
  if (!StartPublishing(host)) return fail("rack-host did not publish");
  const std::string& root = host.root;
  ::setenv("RACKAGENT_ROOT", root.c_str(), 1);

  pid_t exporter =
      Spawn({Bin("rack-exporter"), "--root", root, "--port", "0"}, root + "/exporter.log");
  int port = ExporterPort(root + "/exporter.log", exporter);
  racktest::SnmpBed bed(root);
  if (port == 0 || !bed.StartMaster()) {
    ::kill(exporter, SIGTERM);
    ::waitpid(exporter, nullptr, 0);
    StopHost(host);
    return fail("rack-exporter or snmpd did not start");
  }
  pid_t subagent = Spawn({Bin("rack-snmp"), "--root", root, "--agentx-socket",
                          "unix:" + bed.AgentxSocket(), "--cache-ms", "0"},
                         root + "/rack-snmp.log");
  Manager manager(bed.Address());
  const std::vector<oid> subtree = RackSubtree();
  for (int i = 0; i < 1000 && manager.Walk(subtree).empty(); ++i) SleepMs(10);

  const std::string supply = "PWR-ENC-A 2";
  auto showPresent = [&]() -> int64_t {
    const std::string out = root + "/show.json";
    if (!Run({Bin("rackctl"), "--root", root, "show", "--json"}, out)) return -100;
    Json doc = Json::parse(ReadText(out), nullptr, false);
    if (doc.is_discarded()) return -100;
    for (const Json& r : doc["tables"]["PowerSupply"])
      if (r.value("enclosureIndex", 0) == 2 && r.value("bayNumber", 0) == 2)
        return r.value("present", int64_t(-100));
    return -100;
  };
  // What each consumer shows with the supply in (a), pulled (b) and in again (a2).
  struct State {
    int64_t present;
    std::map<std::string, std::string> metrics;
    std::map<std::vector<oid>, std::string> cells;
  };
  auto capture = [&] { return State{showPresent(), MetricLines(Scrape(port)), ServedCells()}; };
  size_t alerts = 0;
  // One alert run to its poll; *alerted: the exporter's and the store's view as soon as the
  // alert's own publication is in the store, before that poll.
  auto burst = [&](const std::string& command, State* alerted) {
    HostView view;
    racksnmp::Snapshot before, now;
    racksnmp::ReadSnapshot(&before);
    bool ok = Status(root, &view) && SimCommand(root, command + " " + supply);
    ++alerts;
    auto start = Clock::now();
    while (ok && racksnmp::ReadSnapshot(&now) == 0 && ChangedRecords(before, now) == 0 &&
           Clock::now() - start < std::chrono::seconds(20)) {
    }
    if (alerted != nullptr) *alerted = State{0, MetricLines(Scrape(port)), ServedCells()};
    return ok && WaitPolls(root, view.count);
  };
  State a = capture(), alerted;
  bool warm = burst("supply-pulled", &alerted);
  State b = capture();
  warm = burst("supply-inserted", nullptr) && warm;
  State a2 = capture();
  std::string metric;
  std::vector<oid> cell;
  if (!warm || a.present != a2.present || a.present == b.present ||
      !FindToggle(a.metrics, alerted.metrics, b.metrics, a2.metrics, &metric,
                  std::string("rack_power_supply_present")) ||
      !FindToggle(a.cells, alerted.cells, b.cells, a2.cells, &cell)) {
    ::kill(exporter, SIGTERM);
    ::kill(subagent, SIGTERM);
    ::waitpid(exporter, nullptr, 0);
    ::waitpid(subagent, nullptr, 0);
    StopHost(host);
    return fail("the supply's change is not seen by every consumer");
  }
  const std::string metricIn = a.metrics[metric], metricOut = b.metrics[metric];
  const std::string cellIn = a.cells[cell], cellOut = b.cells[cell];

  // Whether consumer c shows the supply pulled (out) or in.
  auto shows = [&](int c, bool out) {
    switch (c) {
      case 0:
        return showPresent() == (out ? b.present : a.present);
      case 1:
        return MetricLines(Scrape(port))[metric] == (out ? metricOut : metricIn);
      default:
        return manager.Get(cell) == (out ? cellOut : cellIn);
    }
  };

  std::vector<Sample> taken;
  std::vector<int> pollChanges, alertChanges;
  int fleetStarted = 0, fleetClean = 0;
  bool failed = false;
  bool out = false;
  for (int condition = 0; condition < 2 && !failed; ++condition) {
    std::vector<Host> fleet;
    if (condition == 1) {
      int restarts = 0;
      fleet = StartFleet(hosts, false, &restarts);
      fleetStarted = int(fleet.size());
      SleepMs(1000);
    }
    for (int i = 0; i < 3 * samples && !failed; ++i) {
      int consumer = i % 3;
      HostView view;
      racksnmp::Snapshot before, alerted, polled;
      racksnmp::ReadSnapshot(&before);
      if (!Status(root, &view)) {
        failed = true;
        break;
      }
      out = !out;
      auto start = Clock::now();
      if (!SimCommand(root, std::string(out ? "supply-pulled " : "supply-inserted ") + supply)) {
        failed = true;
        break;
      }
      ++alerts;
      bool seen = false;
      double read = 0;
      for (;;) {
        auto begin = Clock::now();
        seen = shows(consumer, out);
        read = Ms(Clock::now() - begin);
        if (seen || Clock::now() - start > std::chrono::seconds(20)) break;
      }
      double raw = Ms(Clock::now() - start);
      racksnmp::ReadSnapshot(&alerted);
      if (!seen || !WaitPolls(root, view.count)) {
        failed = true;
        break;
      }
      racksnmp::ReadSnapshot(&polled);
      alertChanges.push_back(ChangedRecords(before, alerted));
      pollChanges.push_back(ChangedRecords(alerted, polled));
      taken.push_back({consumer, condition, alerts - 1, raw, read});
    }
    if (condition == 1) fleetClean = StopFleet(fleet);
  }
  ::kill(exporter, SIGTERM);
  ::kill(subagent, SIGTERM);
  ::waitpid(exporter, nullptr, 0);
  ::waitpid(subagent, nullptr, 0);
  bool clean = StopHost(host);
  bool recordOk = false;
  std::vector<double> waits = PrescribedWaits(root + "/clock.json", &recordOk);
  if (failed || !clean || !recordOk || waits.size() != alerts) {
    return fail("the run failed (" + std::to_string(taken.size()) + " samples, " +
                std::to_string(waits.size()) + " bursts in the clock's record for " +
                std::to_string(alerts) + " alerts, host stopped " +
                (clean ? "cleanly" : "uncleanly") + ")");
  }

  std::printf(
      "rack-host on the largest rack at --time-scale %.2f with an interval of an hour, so that "
      "every poll is a burst's; rack-exporter; snmpd with rack-snmp at --cache-ms 0 (the "
      "consumer's own cache period taken off: its default of 500 ms adds up to that much). "
      "Alerts: `supply-pulled` and `supply-inserted` of %s in turn, each burst run to its "
      "poll before the next; each consumer reads again at once until it shows the change "
      "(the delay ends with the read that shows it). The clock's record prescribes %.0f ms "
      "(at the real pace) for the supplies put back, %.0f ms for those pulled: taken off at "
      "the run's scale. %d samples per consumer and condition; 'fleet': %d more hosts at "
      "--time-scale 0.001 (%d started, %d stopped cleanly).\n\n",
      kDelayScale, supply.c_str(), waits.size() > 3 ? waits[3] : 0.0,
      waits.size() > 2 ? waits[2] : 0.0, samples, hosts, fleetStarted, fleetClean);
  std::printf(
      "The changed value read: `present` of that supply in `show --json`, `%s` from the "
      "exporter, `%s` by SNMP.\n\n",
      metric.c_str(), Describe(cell).c_str());
  std::printf(
      "| consumer | condition | median | p99 | largest | the last read alone (median) | "
      "prescribed waits taken off |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int condition = 0; condition < 2; ++condition) {
    for (int c = 0; c < 3; ++c) {
      std::vector<double> delays, reads;
      double takenOff = 0;
      for (const Sample& s : taken) {
        if (s.consumer != c || s.condition != condition) continue;
        double w = waits[s.alert] * kDelayScale;
        takenOff += w;
        delays.push_back(s.rawMs - w);
        reads.push_back(s.readMs);
      }
      double median = Percentile(delays, 0.5), p99 = Percentile(delays, 0.99);
      std::printf("| %s | %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.1f ms in all |\n",
                  kConsumers[c], kConditions[condition], median, p99, Percentile(delays, 1.0),
                  Percentile(reads, 0.5), takenOff);
      std::printf("<!-- delay_%s_%s_median_ms=%.3f -->\n<!-- delay_%s_%s_p99_ms=%.3f -->\n",
                  kConsumerTags[c], kConditions[condition], median, kConsumerTags[c],
                  kConditions[condition], p99);
    }
  }
  double pollMean = 0, alertMean = 0;
  for (int n : pollChanges) pollMean += n;
  for (int n : alertChanges) alertMean += n;
  pollMean /= double(pollChanges.size());
  alertMean /= double(alertChanges.size());
  std::printf(
      "\nValues of the data areas changed, per publication, in the same run: %.2f by each "
      "alert (the area it republishes at once), %.2f by each poll after a burst (largest "
      "%d). In a run without alerts a poll changes none.\n\n",
      alertMean, pollMean, *std::max_element(pollChanges.begin(), pollChanges.end()));
  std::printf("<!-- mix_changes_per_poll=%.2f -->\n\n", pollMean);
  fs::remove_all(root);
}

// ---- pace ----------------------------------------------------------------------------

void Pace(int minutes) {
  std::printf("### The blade's cost at the real pace\n\n");
  Host host = StartHost("operator-pace", "1", 60000, false);
  auto fail = [&](const std::string& why) {
    std::printf("%s (files in %s)\n\n", why.c_str(), host.root.c_str());
  };
  if (!StartPublishing(host)) return fail("rack-host did not publish");
  const std::string& root = host.root;
  Measured h, exporter, subagent;
  h.pid = host.pid;
  exporter.pid =
      Spawn({Bin("rack-exporter"), "--root", root, "--port", "0"}, root + "/exporter.log");
  int port = ExporterPort(root + "/exporter.log", exporter.pid);
  racktest::SnmpBed bed(root);
  if (port == 0 || !bed.StartMaster()) {
    exporter.End();
    h.End();
    return fail("rack-exporter or snmpd did not start");
  }
  subagent.pid =
      Spawn({Bin("rack-snmp"), "--root", root, "--agentx-socket", "unix:" + bed.AgentxSocket()},
            root + "/rack-snmp.log");
  Manager manager(bed.Address());
  const std::vector<oid> subtree = RackSubtree();
  for (int i = 0; i < 1000 && manager.Walk(subtree).empty(); ++i) SleepMs(10);
  pid_t snmpd = std::atoi(ReadText(bed.dir() + "/snmpd.pid").c_str());
  SleepMs(1000);

  HostView first, last;
  Status(root, &first);
  h.Begin();
  ProcessCpu hostThreads = CpuOf(h.pid);
  exporter.Begin();
  subagent.Begin();
  double snmpdStart = snmpd > 0 ? double(CpuOf(snmpd).totalNs) : 0;
  auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  int scrapes = 0, walks = 0, badScrapes = 0, badWalks = 0;
  size_t cells = 0;
  for (auto tick = start; tick < end; tick += std::chrono::seconds(15)) {
    std::this_thread::sleep_until(tick);
    std::string body = Scrape(port);
    ++scrapes;
    if (body.find("\nrack_up 1\n") == std::string::npos) ++badScrapes;
    cells = manager.Walk(subtree).size();
    ++walks;
    if (cells == 0) ++badWalks;
  }
  std::this_thread::sleep_until(end);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Status(root, &last);
  double snmpdNs = snmpd > 0 ? double(CpuOf(snmpd).totalNs) - snmpdStart : 0;
  // The host's threads, by their share of the window (the main thread serves the
  // consumers' status requests; the worker polls).
  ProcessCpu hostAfter = CpuOf(h.pid);
  std::string threads;
  for (const auto& [tid, ns] : hostAfter.tasks) {
    auto it = hostThreads.tasks.find(tid);
    double ms = (ns - (it != hostThreads.tasks.end() ? it->second : 0)) / 1e6;
    if (!threads.empty()) threads += ", ";
    threads += (tid == h.pid ? std::string("main ") : std::string()) +
               std::to_string(ms).substr(0, 6) + " ms";
  }
  subagent.End();
  exporter.End();
  h.End();
  std::printf(
      "rack-host on the largest rack at the real pace (a poll every 60 s) for %.1f min, "
      "with rack-exporter and snmpd with rack-snmp (their defaults: cache 500 ms, the "
      "event log read every second, a ping every 5 s); every 15 s one scrape of /metrics "
      "and one walk of the module by GETNEXT (%zu instances). CPU from the processes' "
      "user and system time over the window (their start and stop left out, 10 ms ticks).\n\n",
      elapsed / 60, cells);
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| polls in the window | %u |\n", last.count - first.count);
  std::printf("| rack-host CPU | %.3f CPU-s per hour |\n", h.cpuNs / 1e9 / elapsed * 3600);
  std::printf("| rack-host CPU by thread in the window, in order of start | %s |\n",
              threads.c_str());
  std::printf("| rack-host RSS (at the end, peak) | %ld kB, %ld kB |\n", h.rssKb, h.peakKb);
  std::printf("| rack-exporter CPU per scrape (its idle time shared out) | %.2f ms |\n",
              exporter.cpuNs / 1e6 / scrapes);
  std::printf("| rack-exporter RSS (at the end, peak) | %ld kB, %ld kB |\n", exporter.rssKb,
              exporter.peakKb);
  std::printf("| rack-snmp CPU per walk (its idle time shared out) | %.2f ms |\n",
              subagent.cpuNs / 1e6 / walks);
  std::printf("| rack-snmp RSS (at the end, peak) | %ld kB, %ld kB |\n", subagent.rssKb,
              subagent.peakKb);
  std::printf("| snmpd CPU per walk, beside it | %.2f ms |\n", snmpdNs / 1e6 / walks);
  std::printf("| scrapes, walks (failed) | %d (%d), %d (%d) |\n", scrapes, badScrapes, walks,
              badWalks);
  std::printf("| processes stopped cleanly | %d of 3 |\n\n",
              int(h.clean) + int(exporter.clean) + int(subagent.clean));
  if (badScrapes == 0 && badWalks == 0 && h.clean) {
    std::printf("<!-- pace_host_cpu_s_per_hour=%.4f -->\n", h.cpuNs / 1e9 / elapsed * 3600);
    std::printf("<!-- pace_host_rss_kb=%ld -->\n\n", std::max(h.rssKb, h.peakKb));
  }
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 100, hosts = 64, minutes = 10;
  std::vector<std::string> what;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--samples" && i + 1 < argc) {
      samples = std::atoi(argv[++i]);
    } else if (a == "--hosts" && i + 1 < argc) {
      hosts = std::atoi(argv[++i]);
    } else if (a == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (a == "delay" || a == "pace") {
      what.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: bench_operator [delay|pace]... [--samples N] [--hosts N] "
                   "[--minutes M]\n");
      return 2;
    }
  }
  if (samples <= 0 || hosts <= 0 || minutes <= 0) {
    std::fprintf(stderr,
                 "bench_operator: --samples, --hosts and --minutes take positive numbers\n");
    return 2;
  }
  if (what.empty()) what = {"delay", "pace"};
  ::setenv("RACKAGENT_LIBRARY_PATH", BENCH_LIB_DIR, 1);
  for (const std::string& w : what) {
    if (w == "delay") Delay(samples, hosts);
    if (w == "pace") Pace(minutes);
    std::fflush(stdout);
  }
  return 0;
}
