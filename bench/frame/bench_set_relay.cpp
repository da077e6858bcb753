// A set's round trip: SubServiceSetData in this process, the worker of an agent started
// in a partner process (this binary again) on the zero-latency simulated rack, until the
// result. Its floor, measured in the same run between the same two processes: one
// named-event round trip (set, wake the partner, it sets back, wake again), plus the
// bus write that the set carries out (the simulator's ipmb_set_data, called here).
// Counters: floor_us, write_us, and ratio = set / (floor + write); the goal is 1.5.
//
// After each set the worker polls; the next round trip waits until that poll is over
// (untimed), and the floor and the set each start from the same rest, so each figure is
// one set on an idle worker beside one round trip between the same idle processes.
//
//   bench_set_relay --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "orvipmb_sim.h"
#include "rack_platform.h"
#include "rackagent.h"

extern char** environ;

namespace {

const char kPartnerFlag[] = "--set-relay-partner";
const char kPing[] = "BenchSetPing";
const char kPong[] = "BenchSetPong";
const char kQuit[] = "BenchSetQuit";
constexpr WORD kOwnEnclosure = 0x20;
// Longer than a poll of the default rack on the zero-latency simulator.
constexpr auto kPollGap = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The partner: the agent with its worker polling the simulated rack, and a thread that
// answers each ping with a pong, until the quit event.
int RunPartner() {
  HKEY config = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\BenchSetHost\\ORVRACK", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &config, nullptr) != ERROR_SUCCESS)
    return 1;
  DWORD timeout = 60000;
  RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timeout), 4);
  RegCloseKey(config);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\BenchSetHost", 0, KEY_ALL_ACCESS, &config) !=
      ERROR_SUCCESS)
    return 1;
  // Code 2 schedules the first poll; code 5 then polls at once, so attribute 6 is read.
  if (SubServiceControl(CONTROL_START, &config) != 0 || SubServiceControl(CONTROL_RUN, nullptr) ||
      SubServiceControl(CONTROL_REFRESH, nullptr) != 0)
    return 1;
  RegCloseKey(config);
  HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, kPing);
  HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, kPong);
  HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, kQuit);
  if (!ping || !pong || !quit) return 1;
  SetEvent(pong);  // ready
  HANDLE wait[2] = {quit, ping};
  while (WaitForMultipleObjects(2, wait, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong);
  SubServiceControl(CONTROL_PAUSE, nullptr);
  SubServiceControl(CONTROL_STOP, nullptr);
  return 0;
}

void BM_SetRoundTrip(benchmark::State& state) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, kPing);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, kPong);
  HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, kQuit);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(kPartnerFlag), nullptr};
  pid_t pid;
  if (!ping || !pong || !quit ||
      ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    state.SkipWithError("cannot start the partner process");
    return;
  }
  if (WaitForSingleObject(pong, 30000) != WAIT_OBJECT_0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.SkipWithError("the partner's agent did not start");
    return;
  }
  // The bus write of the set, on this process's own simulator: the attribute-6 data as
  // read, written back.
  BYTE attribute[112];
  if (ipmb_get_data_ex(0x53, kOwnEnclosure, 6, 0x0B, attribute, 0) != 0) {
    state.SkipWithError("the simulator serves no attribute 6");
    return;
  }
  UINT ids[3] = {SET_OBJECT_ID, 1, 1};
  AsnObjectIdentifier object{3, ids};
  AsnAny value{};
  value.asnType = ASN_INTEGER;
  double floor = 0, write = 0, set = 0;
  bool on = false;
  for (auto _ : state) {
    // Both round trips start from the same rest: the worker's poll after the last set is
    // over, and both sides sleep.
    std::this_thread::sleep_for(kPollGap);
    Clock::time_point start = Clock::now();
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
    floor += Seconds(Clock::now() - start);
    std::this_thread::sleep_for(kPollGap);
    on = !on;
    value.asnValue.number = on ? SET_VALUE_ON : SET_VALUE_OFF;
    start = Clock::now();
    DWORD result = SubServiceSetData(SET_REQUEST_CODE_FIRST, &object, &value);
    double took = Seconds(Clock::now() - start);
    if (result != SET_RESULT_DONE) {
      state.SkipWithError("a set failed");
      break;
    }
    state.SetIterationTime(took);
    set += took;
    attribute[12] = on ? 1 : 0;
    start = Clock::now();
    ipmb_set_data(0x53, kOwnEnclosure, 6, 0x0B, attribute);
    write += Seconds(Clock::now() - start);
  }
  SetEvent(quit);
  ::waitpid(pid, nullptr, 0);
  CloseHandle(ping);
  CloseHandle(pong);
  CloseHandle(quit);
  double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["floor_us"] = floor / n * 1e6;
    state.counters["write_us"] = write / n * 1e6;
    state.counters["ratio"] = set / (floor + write);
  }
}
BENCHMARK(BM_SetRoundTrip)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kPartnerFlag) == 0) return RunPartner();
  std::string root = (std::filesystem::temp_directory_path() / "rack-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 1;
  ::setenv("RACKAGENT_ROOT", root.c_str(), 1);
  ::setenv("RACKAGENT_LIBRARY_PATH", SIM_LIB_DIR, 1);
  ::unsetenv("RACKAGENT_RACK");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
