// Fixtures shared by the tests: a private instance root for each test, the waits of a
// test, readers of the registry, and child processes (other programs of the build, or
// the test binary itself), all started one way.
#ifndef RACK_TEST_SUPPORT_H
#define RACK_TEST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace racktest {

// For platform waits that must succeed: 600000 ms of the platform clock, 6 s at the
// tests' usual scale of 0.01, far beyond any scheduling delay of a loaded machine, so
// that only a lost wake-up or a thread that never ends shows.
constexpr uint32_t kLongWait = 600000;

// The time scale of tests that run rack-host against its own waits: a start's or a
// command's 10 s acknowledgement takes 100 ms at 0.01. A sanitizer build runs the agent
// several times slower, so there the same tests run at 0.05 and keep the same margin.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr const char* kFastScale = "0.05";
#else
inline constexpr const char* kFastScale = "0.01";
#endif

// Polls a condition every pollMs of real time, for at most limitMs; true once it holds.
// For what another thread or process brings about (a condition that starts a process
// polls less often).
bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000, int pollMs = 1);

// A value below HKEY_LOCAL_MACHINE (its type in *type); nullopt when the key or the
// value is missing.
std::optional<std::vector<uint8_t>> ReadRegistryValue(const char* keyPath, const char* name,
                                                      uint32_t* type = nullptr);
bool RegistryKeyExists(const char* keyPath);
// The first size bytes of a record, as a value holds them.
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record, size_t size) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + size);
}

// Every value of a key below HKEY_LOCAL_MACHINE by name, as the enumeration gives them up
// to the first it cannot (a name of 256 or data of 1024 bytes and more ends it); each
// value's type in *types when given. nullopt when the key is missing.
using RegistryValues = std::map<std::string, std::vector<uint8_t>>;
std::optional<RegistryValues> ReadRegistryValues(const std::string& keyPath,
                                                 std::map<std::string, uint32_t>* types = nullptr);

// Creates a fresh temporary directory, points RACKAGENT_ROOT at it for the life of the
// object, and removes it afterwards (unless RACKAGENT_KEEP_ROOT is set).
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Path of the running test binary.
std::string SelfPath();
// The build's executables, libraries and the source tree (the environment variables
// RACKAGENT_TEST_BIN_DIR, RACKAGENT_TEST_LIB_DIR, RACKAGENT_SOURCE_DIR override them).
std::string BinDir();
std::string LibDir();
std::string SourceDir();

// Runs argv (argv[0] a path) with the extra environment entries ("NAME=value"), waits at
// most timeoutMs, and returns the exit status (128 + signal when killed, -1 on time-out,
// after which the child is killed). stdout and stderr are captured into *output when
// given.
int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int timeoutMs, std::string* output = nullptr);

// Sends `bytes` to the Unix stream socket at `path` and reads until the server closes
// the connection, for at most timeoutMs of real time in all. False when nothing answers
// (no listener, or the time ran out); *reply holds what came.
bool AskSocket(const std::string& path, const std::string& bytes, int timeoutMs,
               std::string* reply);

// Whether `part` occurs in `text`.
bool Contains(const std::string& text, const std::string& part);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// A directory below parent (created) whose librackagent.so is a file that does not load.
std::string UnloadableAgentDir(const std::string& parent);

// A child that runs while the test talks to it, started as RunProcess starts one, with
// stdout and stderr in a log file (truncated, or appended to). Killed (SIGKILL) and
// reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string logPath, bool appendLog = false);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True until the child has ended (it is reaped then).
  bool Running();
  void Signal(int signal) const;
  // The exit status once the child has ended (128 + signal when killed), -1 when it has
  // not ended within limitMs.
  int Wait(int limitMs = 60000);
  // Signals the child and waits for its end.
  void Stop(int signal = SIGTERM);
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // once reaped
  std::string log_;
};

}  // namespace racktest

#endif
