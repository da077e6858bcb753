// A bed of real programs for the SNMP side, shared by its tests and its benchmark:
// Debian's snmpd as AgentX master on 127.0.0.1 and a unix socket in a private directory,
// rack-snmp (or any other subagent) on that socket, and the net-snmp client tools.
#ifndef RACK_TEST_SNMPD_BED_H
#define RACK_TEST_SNMPD_BED_H

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace racktest {

// A UDP port of 127.0.0.1 that was free a moment ago.
int FreeUdpPort();

bool IsSocket(const std::string& path);

// MIBDIRS for net-snmp's tools: our module and the base modules it imports.
std::string MibDirs();

class SnmpBed {
 public:
  // root: the instance root; the bed keeps its files in root/snmp-bed. extraConf: lines
  // added to snmpd's configuration.
  explicit SnmpBed(std::string root, std::vector<std::string> extraConf = {});

  // The lines that grant access (by default a read community and a write community
  // "private", both on 127.0.0.1), replaced by these before StartMaster.
  void SetAccess(std::vector<std::string> lines) { access_ = std::move(lines); }

  const std::string& dir() const { return dir_; }
  std::string AgentxSocket() const { return dir_ + "/agentx.sock"; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts snmpd on a free port (another, when the port was taken meanwhile); true once
  // its AgentX socket is there.
  bool StartMaster();
  void KillMaster() { master_.Stop(SIGKILL); }

  // Starts rack-snmp on the root's store, pinging the master every second; args come
  // after the bed's own options and override them.
  void StartSubagent(std::vector<std::string> args = {}, std::vector<std::string> env = {});
  void StopSubagent() { subagent_.Stop(SIGTERM); }
  ChildProcess& subagent() { return subagent_; }
  // What snmpd and rack-snmp wrote.
  std::string Logs() const;

  // Runs a client tool (snmpwalk, snmpget, ...) against the master; the exit status, and
  // the output in *output.
  int Client(const std::string& tool, std::vector<std::string> args, std::string* output,
             bool community = true) const;
  // As Client, with the OIDs after the address.
  int ClientAt(const std::string& tool, std::vector<std::string> options,
               const std::vector<std::string>& oids, std::string* output) const;
  // The client tools' environment: their state in the bed, the module from the source.
  std::vector<std::string> ClientEnvironment() const;

 private:
  // tool -v2c [-c COMMUNITY] -t 15 -r 0 OPTIONS ADDRESS OIDS.
  int RunClient(const std::string& tool, bool community, const std::vector<std::string>& options,
                const std::vector<std::string>& oids, std::string* output) const;

  std::string root_;
  std::string dir_;
  std::vector<std::string> extraConf_;
  std::vector<std::string> access_ = {"rocommunity public 127.0.0.1",
                                      "rwcommunity private 127.0.0.1"};
  int port_ = 0;
  ChildProcess master_;
  ChildProcess subagent_;
};

// snmptrapd on a free port of 127.0.0.1, logging each notification it receives as one
// line (the module's names for what it can name); the trap sink of one or more beds.
class TrapSink {
 public:
  // dir: where it keeps its files (created).
  explicit TrapSink(std::string dir);
  // True once it listens.
  bool Start();
  int port() const { return port_; }
  // The line that makes a bed's snmpd send it its notifications.
  std::string SinkLine() const;
  // The varbinds of each notification so far: "NAME = value" by name, the value without
  // its type and quotes.
  std::vector<std::map<std::string, std::string>> Notifications() const;
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  ChildProcess trapd_;
};

}  // namespace racktest

#endif
