// Set-to-wake latency of the layer's events beside the floor of the same machine: a
// round trip (set, wake the other side, it sets back, wake again) between two threads
// and between two processes, and the agent's wait on three handles. Each layer
// benchmark has a raw counterpart (eventfd or pipe round trip) measured in the same run.
//
//   bench_platform_kernel --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "rack_platform.h"

// Each benchmark bounces one wake-up between its own thread and a partner, so an iteration covers
// two signals and two wakes. Partners start before the timed loop and are ended after it, by a
// stop value, a flag, a closed pipe or a kill. The executable is also its own partner process:
// main looks for the child flag first and then only answers pings on named events. Otherwise main
// points RACKAGENT_ROOT at a fresh directory before the benchmarks run, and a spawned child
// inherits it through environ.
extern char** environ;

namespace {

const char kChildFlag[] = "--kernel-bench-child";

// ---- thread to thread ----------------------------------------------------------------

void BM_RawEventfdThreads(benchmark::State& state) {
  int ping = ::eventfd(0, EFD_CLOEXEC), pong = ::eventfd(0, EFD_CLOEXEC);
  std::thread partner([&] {
    uint64_t v;
    for (;;) {
      // A read takes the whole counter and resets it to 0. The stop value 2 arrives intact because
      // every earlier ping was answered, and so consumed, before it is written; added to a pending
      // 1 it would read as 3 and be missed.
      if (::read(ping, &v, sizeof v) != sizeof v || v == 2) return;
      v = 1;
      (void)!::write(pong, &v, sizeof v);
    }
  });
  uint64_t one = 1, v;
  for (auto _ : state) {
    (void)!::write(ping, &one, sizeof one);
    (void)!::read(pong, &v, sizeof v);
  }
  uint64_t stop = 2;
  (void)!::write(ping, &stop, sizeof stop);
  partner.join();
  ::close(ping);
  ::close(pong);
}
// Wall time is the measure, since this thread sleeps through part of each trip and its CPU time
// would leave out the partner's share.
BENCHMARK(BM_RawEventfdThreads)->UseRealTime();

void BM_EventThreads(benchmark::State& state) {
  // The first FALSE asks for auto-reset, so each satisfied wait clears the event and no ResetEvent
  // is needed between rounds.
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load(std::memory_order_acquire)) return;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  // The flag must be set before the event. In the other order the partner could wake, still see
  // false, answer and wait again with no further signal coming, and join would hang.
  stop.store(true, std::memory_order_release);
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventThreads)->UseRealTime();

// ---- a wait on three handles, the third one signalled ----------------------------------

void BM_RawPollThreeThreads(benchmark::State& state) {
  int fds[3], pong = ::eventfd(0, EFD_CLOEXEC);
  for (int& fd : fds) fd = ::eventfd(0, EFD_CLOEXEC);
  std::thread partner([&] {
    uint64_t v;
    for (;;) {
      struct pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0) return;
      for (int i = 0; i < 3; ++i) {
        // poll only reports readiness. The read below clears the counter; without it the next poll
        // would return at once for the same signal.
        if (!p[i].revents) continue;
        (void)!::read(fds[i], &v, sizeof v);
        if (v == 2) return;
        v = 1;
        (void)!::write(pong, &v, sizeof v);
        break;
      }
    }
  });
  uint64_t one = 1, v;
  for (auto _ : state) {
    (void)!::write(fds[2], &one, sizeof one);
    (void)!::read(pong, &v, sizeof v);
  }
  uint64_t stop = 2;
  (void)!::write(fds[2], &stop, sizeof stop);
  partner.join();
  for (int fd : fds) ::close(fd);
  ::close(pong);
}
BENCHMARK(BM_RawPollThreeThreads)->UseRealTime();

void BM_WaitThreeThreads(benchmark::State& state) {
  HANDLE wait[3];
  for (auto& h : wait) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      // FALSE for wait-all means one signalled handle is enough, and only that auto-reset event is
      // cleared.
      WaitForMultipleObjects(3, wait, FALSE, INFINITE);
      if (stop.load(std::memory_order_acquire)) return;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(wait[2]);
    WaitForSingleObject(pong, INFINITE);
  }
  stop.store(true, std::memory_order_release);
  SetEvent(wait[2]);
  partner.join();
  for (HANDLE h : wait) CloseHandle(h);
  CloseHandle(pong);
}
BENCHMARK(BM_WaitThreeThreads)->UseRealTime();

// ---- process to process ----------------------------------------------------------------

void BM_RawPipeProcesses(benchmark::State& state) {
  int ping[2], pong[2];
  if (::pipe(ping) != 0 || ::pipe(pong) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // The child has to close its copy of ping's write end: while it stayed open, the child's read
  // would never see end of file and the parent's waitpid would not return.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ping[1]);
    ::close(pong[0]);
    char c;
    while (::read(ping[0], &c, 1) == 1) (void)!::write(pong[1], &c, 1);
    ::_exit(0);
  }
  ::close(ping[0]);
  ::close(pong[1]);
  char c = 1;
  for (auto _ : state) {
    (void)!::write(ping[1], &c, 1);
    (void)!::read(pong[0], &c, 1);
  }
  ::close(ping[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(pong[0]);
}
BENCHMARK(BM_RawPipeProcesses)->UseRealTime();

// Opens the events without creating them, so it exits with 1 if the parent has not made them
// first. The loop has no stop signal; the parent ends it with SIGKILL.
int RunChild() {
  HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, "BenchPing");
  HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, "BenchPong");
  if (!ping || !pong) return 1;
  for (;;) {
    if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) return 1;
    SetEvent(pong);
  }
}

void BM_NamedEventProcesses(benchmark::State& state) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "BenchPing");
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "BenchPong");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(kChildFlag), nullptr};
  pid_t pid;
  // posix_spawn returns an error number, not -1, hence the comparison with 0. It is not reached if
  // either event is missing.
  if (!ping || !pong || ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    state.SkipWithError("cannot start the partner process");
    return;
  }
  // Let the partner open both names before the clock runs.
  SetEvent(ping);
  // The ping stays signalled until the child waits on it, so it may be set before the child has
  // opened it. The 10 s limit covers a child that exits early and never answers.
  if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.SkipWithError("the partner process did not answer");
    return;
  }
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_NamedEventProcesses)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The child has to branch off here, before the code below would replace the root it inherited.
  if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) return RunChild();
  std::string root = (std::filesystem::temp_directory_path() / "rack-bench-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so root then holds the real directory name.
  if (::mkdtemp(root.data()) == nullptr) return 1;
  ::setenv("RACKAGENT_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
