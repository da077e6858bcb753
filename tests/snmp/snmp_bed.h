// A test bed of real programs: Debian's snmpd as AgentX master on 127.0.0.1 and a unix
// socket in the test's root, rack-snmp as its subagent, and the net-snmp client tools.
#ifndef RACK_TEST_SNMP_BED_H
#define RACK_TEST_SNMP_BED_H

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace snmptest {

// Conditions here often ask snmpd: polled every 20 ms.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
  return racktest::WaitFor(condition, limitMs, 20);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child that runs while the test talks to it; its output is appended to a file.
struct Child : racktest::ChildProcess {
  Child() = default;
  Child(std::vector<std::string> args, const std::vector<std::string>& env, std::string log)
      : ChildProcess(args, env, std::move(log), true) {}
};

// rackctl on the root; its exit status, its output in *output.
inline int Rackctl(const std::string& root, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {racktest::BinDir() + "/rackctl", "--root", root});
  return racktest::RunProcess(args, {}, 60000, output);
}

// A UDP port of 127.0.0.1 that was free a moment ago.
inline int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool IsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SnmpBed {
 public:
  // dir: a private directory (in the test's root); root: the instance root.
  SnmpBed(std::string root, std::vector<std::string> extraConf = {})
      : root_(std::move(root)), dir_(root_ + "/snmp-bed"), extraConf_(std::move(extraConf)) {
    ::mkdir(dir_.c_str(), 0700);
    ::mkdir((dir_ + "/master").c_str(), 0700);
    ::mkdir((dir_ + "/client").c_str(), 0700);
  }

  const std::string& dir() const { return dir_; }
  std::string AgentxSocket() const { return dir_ + "/agentx.sock"; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts snmpd on a free port (another, when the port was taken meanwhile).
  bool StartMaster() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (port_ == 0) port_ = FreeUdpPort();
      std::string conf = dir_ + "/snmpd.conf";
      std::ofstream out(conf);
      out << "[snmp] persistentDir " << dir_ << "/master\n"
          << "master agentx\n"
          << "agentXSocket unix:" << AgentxSocket() << "\n"
          << "agentXPerms 0600 0700\n"
          << "agentXTimeout 10\n"
          << "agentXRetries 0\n"
          << "rocommunity public 127.0.0.1\n"
          << "rwcommunity private 127.0.0.1\n";
      for (const std::string& line : extraConf_) out << line << "\n";
      out.close();
      ::unlink(AgentxSocket().c_str());
      master_ = Child({"/usr/sbin/snmpd", "-f", "-C", "-c", conf, "-p", dir_ + "/snmpd.pid", "-Lf",
                       dir_ + "/snmpd.log", "-I", "-smux", "udp:" + Address()},
                      {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_ + "/master"}, dir_ + "/snmpd.out");
      if (WaitFor([&] { return IsSocket(AgentxSocket()) || !master_.Running(); }) &&
          master_.Running()) {
        return true;
      }
      port_ = 0;
    }
    return false;
  }
  void KillMaster() { master_.Stop(SIGKILL); }

  // Starts rack-snmp on the root's store.
  void StartSubagent(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {
        racktest::BinDir() + "/rack-snmp", "--root",          root_, "--agentx-socket",
        "unix:" + AgentxSocket(),          "--ping-interval", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    subagent_ = Child(argv, env, dir_ + "/rack-snmp.log");
  }
  void StopSubagent() { subagent_.Stop(SIGTERM); }
  Child& subagent() { return subagent_; }
  std::string Logs() const {
    return "snmpd: " + ReadFile(dir_ + "/snmpd.log") + ReadFile(dir_ + "/snmpd.out") +
           "\nrack-snmp: " + ReadFile(dir_ + "/rack-snmp.log");
  }

  // Runs a client tool (snmpwalk, snmpget, ...) against the master; the exit status, and
  // the output in *output.
  int Client(const std::string& tool, std::vector<std::string> args, std::string* output,
             bool community = true) const {
    std::vector<std::string> argv = {"/usr/bin/" + tool, "-v2c"};
    if (community) argv.insert(argv.end(), {"-c", tool == "snmpset" ? "private" : "public"});
    argv.insert(argv.end(), {"-t", "15", "-r", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Address());
    return racktest::RunProcess(argv, ClientEnvironment(), 60000, output);
  }
  // As Client, with the OIDs after the address.
  int ClientAt(const std::string& tool, std::vector<std::string> options,
               const std::vector<std::string>& oids, std::string* output) const {
    std::vector<std::string> argv = {"/usr/bin/" + tool,
                                     "-v2c",
                                     "-c",
                                     tool == "snmpset" ? "private" : "public",
                                     "-t",
                                     "15",
                                     "-r",
                                     "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(Address());
    argv.insert(argv.end(), oids.begin(), oids.end());
    return racktest::RunProcess(argv, ClientEnvironment(), 60000, output);
  }
  std::vector<std::string> ClientEnvironment() const {
    return {"SNMP_PERSISTENT_DIR=" + dir_ + "/client",
            "MIBDIRS=" + racktest::SourceDir() + "/snmp/mib", "MIBS=RACK-AGENT-MIB",
            "SNMPCONFPATH=" + dir_ + "/client"};
  }

 private:
  std::string root_;
  std::string dir_;
  std::vector<std::string> extraConf_;
  int port_ = 0;
  Child master_;
  Child subagent_;
};

// One value of a walk printed with -On -Oq -Ox -Oe: an integer, or bytes.
struct WalkValue {
  bool isBytes = false;
  long long number = 0;
  std::string bytes;
};

// Parses `snmpwalk -On -Oq -Ox -Oe` output: ".1.3.6... 42" or ".1.3.6... "41 42 "",
// hex strings running over several lines.
inline std::map<std::string, WalkValue> ParseWalk(const std::string& text) {
  std::map<std::string, WalkValue> values;
  std::istringstream in(text);
  std::string line;
  std::string pendingOid;
  std::string pendingHex;
  bool inString = false;
  auto finish = [&] {
    WalkValue v;
    v.isBytes = true;
    std::istringstream hex(pendingHex);
    std::string byte;
    while (hex >> byte) v.bytes += char(std::stoi(byte, nullptr, 16));
    values[pendingOid] = v;
    inString = false;
    pendingHex.clear();
  };
  while (std::getline(in, line)) {
    if (inString) {
      size_t quote = line.find('"');
      pendingHex += " " + line.substr(0, quote);
      if (quote != std::string::npos) finish();
      continue;
    }
    if (line.empty() || line[0] != '.') continue;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string oid = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    if (!rest.empty() && rest[0] == '"') {
      pendingOid = oid;
      size_t quote = rest.find('"', 1);
      pendingHex = rest.substr(1, quote == std::string::npos ? std::string::npos : quote - 1);
      inString = true;
      if (quote != std::string::npos) finish();
    } else {
      // Integers only; "No Such Object ..." and the like are no instance.
      char* end = nullptr;
      WalkValue v;
      v.number = std::strtoll(rest.c_str(), &end, 10);
      if (end != rest.c_str() && *end == 0) values[oid] = v;
    }
  }
  return values;
}

}  // namespace snmptest

#endif
