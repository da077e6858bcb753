#include "snmpd_bed.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace racktest {

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back. Closing the
// socket frees the port again, so another process can take it before snmpd does; StartMaster
// retries for that case.
int FreeUdpPort() {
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

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string MibDirs() {
  return SourceDir() + "/snmp/mib:" + SourceDir() + "/snmp/mib/base";
}

// dir_ is built from root_, not from the parameter, which has been moved from by then; this relies
// on root_ being declared before dir_.
SnmpBed::SnmpBed(std::string root, std::vector<std::string> extraConf)
    : root_(std::move(root)), dir_(root_ + "/snmp-bed"), extraConf_(std::move(extraConf)) {
  ::mkdir(dir_.c_str(), 0700);
  ::mkdir((dir_ + "/master").c_str(), 0700);
  ::mkdir((dir_ + "/client").c_str(), 0700);
}

bool SnmpBed::StartMaster() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (port_ == 0) port_ = FreeUdpPort();
    std::string conf = dir_ + "/snmpd.conf";
    std::ofstream out(conf);
    out << "[snmp] persistentDir " << dir_ << "/master\n"
        << "master agentx\n"
        << "agentXSocket unix:" << AgentxSocket() << "\n"
        << "agentXPerms 0600 0700\n"
        << "agentXTimeout 10\n"
        << "agentXRetries 0\n";
    for (const std::string& line : access_) out << line << "\n";
    for (const std::string& line : extraConf_) out << line << "\n";
    out.close();
    ::unlink(AgentxSocket().c_str());
    master_ = ChildProcess({"/usr/sbin/snmpd", "-f", "-C", "-c", conf, "-p", dir_ + "/snmpd.pid",
                            "-Lf", dir_ + "/snmpd.log", "-I", "-smux", "udp:" + Address()},
                           {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_ + "/master"},
                           dir_ + "/snmpd.out", true);
    // Conditions here ask the file system: polled every 20 ms.
    if (WaitFor([&] { return IsSocket(AgentxSocket()) || !master_.Running(); }, 20000, 20) &&
        master_.Running()) {
      return true;
    }
    port_ = 0;
  }
  return false;
}

// Returns once the process is started, without waiting for it to reach the master; a test has to
// poll for that.
void SnmpBed::StartSubagent(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv = {
      BinDir() + "/rack-snmp",  "--root",          root_, "--agentx-socket",
      "unix:" + AgentxSocket(), "--ping-interval", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  subagent_ = ChildProcess(argv, env, dir_ + "/rack-snmp.log", true);
}

std::string SnmpBed::Logs() const {
  return "snmpd: " + ReadFile(dir_ + "/snmpd.log") + ReadFile(dir_ + "/snmpd.out") +
         "\nrack-snmp: " + ReadFile(dir_ + "/rack-snmp.log");
}

int SnmpBed::Client(const std::string& tool, std::vector<std::string> args, std::string* output,
                    bool community) const {
  return RunClient(tool, community, args, {}, output);
}

int SnmpBed::ClientAt(const std::string& tool, std::vector<std::string> options,
                      const std::vector<std::string>& oids, std::string* output) const {
  return RunClient(tool, true, options, oids, output);
}

int SnmpBed::RunClient(const std::string& tool, bool community,
                       const std::vector<std::string>& options,
                       const std::vector<std::string>& oids, std::string* output) const {
  std::vector<std::string> argv = {"/usr/bin/" + tool, "-v2c"};
  // snmpset needs the community with write access from snmpd.conf. Without the flag, the caller
  // can pass credentials in the options.
  if (community) argv.insert(argv.end(), {"-c", tool == "snmpset" ? "private" : "public"});
  // One try of 15 s outlasts the 10 s that the master gives a subagent, so the client sees the
  // master's answer to a stuck subagent rather than its own time-out.
  argv.insert(argv.end(), {"-t", "15", "-r", "0"});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(Address());
  argv.insert(argv.end(), oids.begin(), oids.end());
  return RunProcess(argv, ClientEnvironment(), 60000, output);
}

std::vector<std::string> SnmpBed::ClientEnvironment() const {
  return {"SNMP_PERSISTENT_DIR=" + dir_ + "/client", "MIBDIRS=" + MibDirs(),
          "MIBS=SNMPv2-MIB:RACK-AGENT-MIB", "SNMPCONFPATH=" + dir_ + "/client"};
}

TrapSink::TrapSink(std::string dir) : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0700);
}

bool TrapSink::Start() {
  port_ = FreeUdpPort();
  std::ofstream(dir_ + "/snmptrapd.conf") << "authCommunity log public\nformat2 TRAP %v\\n\n";
  trapd_ = ChildProcess({"/usr/sbin/snmptrapd", "-f", "-C", "-c", dir_ + "/snmptrapd.conf", "-Lf",
                         dir_ + "/traps.log", "-n", "-p", dir_ + "/snmptrapd.pid",
                         "udp:127.0.0.1:" + std::to_string(port_)},
                        {"MIBDIRS=" + MibDirs(), "MIBS=SNMPv2-MIB:RACK-AGENT-MIB",
                         "SNMPCONFPATH=" + dir_, "SNMP_PERSISTENT_DIR=" + dir_},
                        dir_ + "/snmptrapd.out");
  return WaitFor([&] { return Contains(Log(), "NET-SNMP version") || !trapd_.Running(); }, 20000,
                 20) &&
         trapd_.Running();
}

std::string TrapSink::SinkLine() const {
  return "trap2sink -s 127.0.0.1 127.0.0.1:" + std::to_string(port_) + " public";
}

std::string TrapSink::Log() const {
  return ReadFile(dir_ + "/traps.log") + ReadFile(dir_ + "/snmptrapd.out");
}

// "format2 TRAP %v": one line per notification, "OID = TYPE: VALUE" separated by tabs.
std::vector<std::map<std::string, std::string>> TrapSink::Notifications() const {
  std::vector<std::map<std::string, std::string>> notifications;
  std::istringstream lines(ReadFile(dir_ + "/traps.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TRAP ", 0) != 0) continue;
    std::map<std::string, std::string> varbinds;
    std::istringstream fields(line.substr(5));
    for (std::string field; std::getline(fields, field, '\t');) {
      size_t eq = field.find(" = ");
      if (eq == std::string::npos) continue;
      std::string value = field.substr(eq + 3);
      size_t colon = value.find(": ");
      value = colon == std::string::npos ? value : value.substr(colon + 2);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      varbinds[field.substr(0, eq)] = value;
    }
    notifications.push_back(varbinds);
  }
  return notifications;
}

}  // namespace racktest
