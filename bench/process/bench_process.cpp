// Whole-process figures, measured through /proc while the processes run as an operator
// runs them:
//
//   worker   rack-host on the largest rack at a thousandth of the real pace (a poll every
//            60 ms) for a few hundred polls: CPU of the busiest thread (the worker) and of
//            the whole process per poll. Polls are counted from the host's clock record
//            (the worker's waits for the interval). Beside it, a thread of this process
//            that only waits out the same interval tells what one sleep and wake costs.
//   once     rack-host --once on the largest rack in a root without a store, the same
//            again on the store it left (a restart), and rackctl show of that store, each
//            against a sqlite3 process that reads every value of the same store (the
//            process floor): median wall time of repeated runs.
//   fleet    N rack-hosts, each with its own root and the largest rack, at the same pace:
//            total CPU as a share of one core, polls per host, each host's RSS, the
//            polls published as `rackctl status --json` tells a live reader (every poll
//            should be), and a reader's `rackctl show --json` of every root at the end.
//
// Usage: bench_process [worker|once|fleet]... [--seconds S] [--hosts N] [--runs R]
// Prints one Markdown section per measurement on stdout.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Bin(const char* name) {
  return std::string(BENCH_BIN_DIR) + "/" + name;
}

std::string MakeRoot(const std::string& tag) {
  std::string pattern = "/tmp/bench-process-" + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return buf.data();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a command to its end; its wall time in seconds, or a negative value on failure.
double Timed(const std::vector<std::string>& args, const std::string& out) {
  auto start = Clock::now();
  pid_t pid = Spawn(args, out);
  if (pid < 0 || Wait(pid) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Nanoseconds on the processor of one thread (schedstat's first field).
unsigned long long TaskCpuNs(const std::string& taskDir) {
  std::ifstream in(taskDir + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return ns;
}

struct ProcessCpu {
  unsigned long long totalNs = 0;
  unsigned long long busiestNs = 0;
};

ProcessCpu CpuOf(pid_t pid) {
  ProcessCpu cpu;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      unsigned long long ns = TaskCpuNs(dir + "/" + e->d_name);
      cpu.totalNs += ns;
      cpu.busiestNs = std::max(cpu.busiestNs, ns);
    }
    ::closedir(d);
  }
  return cpu;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The worker's waits for the interval in a clock record: one per poll.
int PollsInRecord(const std::string& path) {
  std::ifstream in(path);
  nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
  if (record.is_discarded()) return 0;
  const nlohmann::json& entries = record.is_array() ? record : record["entries"];
  int polls = 0;
  for (const auto& e : entries)
    if (e.value("kind", "") == "wait" && e.value("ms", 0u) == 60000u) ++polls;
  return polls;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Host {
  std::string root;
  pid_t pid = -1;
};

// What a live reader is told about a running host's polls: `rackctl status --json`'s
// poll record and whether the data is current. False when the host does not answer.
struct PollView {
  unsigned count = 0;
  unsigned publications = 0;
  bool current = false;
};

bool ReadPollView(const Host& h, PollView* view) {
  const std::string out = h.root + "/status.json";
  if (Timed({Bin("rackctl"), "--root", h.root, "status", "--json"}, out) < 0) return false;
  std::ifstream in(out);
  nlohmann::json status = nlohmann::json::parse(in, nullptr, false);
  if (status.is_discarded() || !status["poll"].is_object()) return false;
  view->count = status["poll"].value("count", 0u);
  view->publications = status["poll"].value("publications", 0u);
  view->current = !status.value("stale", true);
  return true;
}

Host StartHost(const std::string& tag) {
  Host h;
  h.root = MakeRoot(tag);
  h.pid = Spawn(
      {Bin("rack-host"), "--root", h.root, "--rack", LARGEST_RACK, "--foreground", "--time-scale",
       "0.001", "--timeout-ms", "60000", "--clock-record", h.root + "/clock.json"},
      h.root + "/host.log");
  return h;
}

bool StopHost(const Host& h) {
  ::kill(h.pid, SIGTERM);
  return Wait(h.pid) == 0;
}

// What one wait of the poll interval costs by itself, beside the host and in the same
// window: a thread that only sleeps in ppoll on an eventfd for 60 ms, again and again.
// Its CPU per wake is the share of the worker's figure that any process pays to sleep
// and wake once per poll on this machine; the publication floors do not include it.
struct BareWake {
  std::atomic<bool> stop{false};
  double cpuUs = 0;
  int wakes = 0;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (fd < 0) return;
      struct pollfd p = {fd, POLLIN, 0};
      const struct timespec interval = {0, 60 * 1000 * 1000};
      const double start = ThreadCpuUs();
      while (!stop.load(std::memory_order_relaxed)) {
        ::ppoll(&p, 1, &interval, nullptr);
        ++wakes;
      }
      cpuUs = ThreadCpuUs() - start;
      ::close(fd);
    });
  }
  double PerWake() {
    stop = true;
    thread.join();
    return wakes > 0 ? cpuUs / wakes : 0;
  }
  static double ThreadCpuUs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
  }
};

void Worker(int seconds) {
  Host h = StartHost("worker");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start and first poll
  ProcessCpu before = CpuOf(h.pid);
  BareWake bare;
  bare.Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProcessCpu after = CpuOf(h.pid);
  const double wake = bare.PerWake();
  bool clean = StopHost(h);
  int polls = PollsInRecord(h.root + "/clock.json");
  // The polls of the measured window: the record covers the whole run.
  double window = polls * double(seconds) / (seconds + 1.0);
  std::printf("### Worker CPU per poll (largest rack, rack-host at --time-scale 0.001)\n\n");
  if (!clean || polls == 0) {
    std::printf("rack-host did not run cleanly (log: %s/host.log)\n\n", h.root.c_str());
    return;
  }
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| polls in the window | %.0f |\n", window);
  std::printf("| worker CPU per poll | %.1f us |\n",
              (after.busiestNs - before.busiestNs) / 1e3 / window);
  std::printf("| process CPU per poll | %.1f us |\n",
              (after.totalNs - before.totalNs) / 1e3 / window);
  std::printf("| a bare 60 ms wait in ppoll, beside it: CPU per wake | %.1f us |\n\n", wake);
  std::printf("<!-- worker_cpu_per_poll_us=%.1f -->\n",
              (after.busiestNs - before.busiestNs) / 1e3 / window);
  std::printf("<!-- bare_wake_us=%.1f -->\n\n", wake);
  fs::remove_all(h.root);
}

void Once(int runs) {
  std::vector<double> once, restart, show, floor, probe, version, floorVersion;
  std::string root = MakeRoot("once");
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(root + "/system.db");
    fs::remove(root + "/system.db-wal");
    fs::remove(root + "/system.db-shm");
    once.push_back(
        Timed({Bin("rack-host"), "--root", root, "--rack", LARGEST_RACK, "--once", "--foreground"},
              root + "/once.log"));
    restart.push_back(
        Timed({Bin("rack-host"), "--root", root, "--rack", LARGEST_RACK, "--once", "--foreground"},
              root + "/restart.log"));
    show.push_back(Timed({Bin("rackctl"), "--root", root, "show"}, root + "/show.txt"));
    floor.push_back(Timed({"/usr/bin/sqlite3", root + "/system.db",
                           "SELECT count(*), sum(length(data)) FROM reg_values"},
                          root + "/floor.txt"));
    probe.push_back(Timed({Bin("bench-startup-probe")}, root + "/probe.txt"));
    version.push_back(Timed({Bin("rackctl"), "--version"}, root + "/version.txt"));
    floorVersion.push_back(Timed({"/usr/bin/sqlite3", "-version"}, root + "/floor-version.txt"));
  }
  std::printf("### rack-host --once and rackctl show against a sqlite3 process\n\n");
  for (const auto* times : {&once, &restart, &show, &floor, &probe, &version, &floorVersion}) {
    if (std::any_of(times->begin(), times->end(), [](double t) { return t < 0; })) {
      std::printf("a run failed (files in %s)\n\n", root.c_str());
      return;
    }
  }
  double f = Median(floor);
  std::printf("| process | median wall | floor | ratio |\n|---|---|---|---|\n");
  std::printf("| rack-host --once | %.2f ms | %.2f ms | %.2fx |\n", Median(once) * 1e3, f * 1e3,
              Median(once) / f);
  std::printf("| rackctl show | %.2f ms | %.2f ms | %.2fx |\n\n", Median(show) * 1e3, f * 1e3,
              Median(show) / f);
  std::printf(
      "%d runs each; the floor is `sqlite3 system.db` reading every value of the "
      "same store. rack-host --once starts on a root without a store, as a first start "
      "does.\n\n",
      runs);
  std::printf("<!-- once_ratio=%.2f -->\n<!-- show_ratio=%.2f -->\n\n", Median(once) / f,
              Median(show) / f);
  // What starting and ending alone cost, beside the same for the floor's program.
  std::printf("Start and end alone, in the same runs:\n\n");
  std::printf("| process | median wall |\n|---|---|\n");
  std::printf("| `sqlite3 -version` | %.2f ms |\n", Median(floorVersion) * 1e3);
  std::printf("| a program linking librackplatform that does nothing | %.2f ms |\n",
              Median(probe) * 1e3);
  std::printf("| `rackctl --version` | %.2f ms |\n\n", Median(version) * 1e3);
  // The same start again on the store the first one left: what creating the store costs.
  std::printf("rack-host --once again on the store it left (a restart): %.2f ms, %.2fx.\n\n",
              Median(restart) * 1e3, Median(restart) / f);
  fs::remove_all(root);
}

void Fleet(int hosts, int seconds) {
  // At this pace a command's 10 s acknowledgement is 10 ms, which a start among many
  // others starting can miss: the hosts start one after another, and a host whose start
  // missed it is started again (counted).
  std::vector<Host> fleet;
  int restarts = 0;
  for (int i = 0; i < hosts; ++i) {
    for (int attempt = 0;; ++attempt) {
      Host h = StartHost("fleet" + std::to_string(i));
      auto deadline = Clock::now() + std::chrono::seconds(10);
      // Up once a reader is told of a published poll: a host whose start missed its
      // acknowledgement answers on its socket for a moment before it stops.
      bool up = false, ended = false;
      while (!up && !ended && Clock::now() < deadline) {
        struct stat st;
        PollView view;
        up = ::stat((h.root + "/run/rack-host.sock").c_str(), &st) == 0 && ReadPollView(h, &view) &&
             view.publications > 0;
        ended = ::waitpid(h.pid, nullptr, WNOHANG) == h.pid;
        if (!up && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (up) {
        fleet.push_back(h);
        break;
      }
      if (!ended) StopHost(h);
      fs::remove_all(h.root);
      if (++restarts > 3 * hosts) {
        std::printf("### fleet: hosts do not start (last log lost)\n\n");
        return;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<ProcessCpu> before;
  for (const Host& h : fleet) before.push_back(CpuOf(h.pid));
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  unsigned long long cpu = 0;
  long rssMax = 0, rssSum = 0;
  for (size_t i = 0; i < fleet.size(); ++i) {
    cpu += CpuOf(fleet[i].pid).totalNs - before[i].totalNs;
    long rss = RssKb(fleet[i].pid);
    rssMax = std::max(rssMax, rss);
    rssSum += rss;
  }
  // Every poll published, and the data current for a reader while the host runs.
  int readable = 0, allPublished = 0, current = 0;
  unsigned long long polled = 0, published = 0;
  for (const Host& h : fleet) {
    PollView view;
    if (ReadPollView(h, &view)) {
      polled += view.count;
      published += view.publications;
      if (view.count > 0 && view.publications == view.count) ++allPublished;
      if (view.current) ++current;
    }
    if (Timed({Bin("rackctl"), "--root", h.root, "show", "--json"}, h.root + "/show.json") >= 0)
      ++readable;
  }
  int clean = 0, pollsMin = 1 << 30, pollsSum = 0;
  std::vector<std::string> unclean;
  for (const Host& h : fleet) {
    if (StopHost(h))
      ++clean;
    else
      unclean.push_back(h.root);
    int polls = PollsInRecord(h.root + "/clock.json");
    pollsMin = std::min(pollsMin, polls);
    pollsSum += polls;
  }
  std::printf("### %d rack-hosts on the largest rack at --time-scale 0.001\n\n", hosts);
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| total CPU | %.1f%% of one core |\n", cpu / 1e9 / elapsed * 100);
  std::printf("| polls per host (fewest, mean) | %d, %.0f |\n", pollsMin, double(pollsSum) / hosts);
  std::printf("| RSS per host (mean, largest) | %ld kB, %ld kB |\n", rssSum / hosts, rssMax);
  std::printf("| polls published, as rackctl status --json tells a live reader | %llu of %llu |\n",
              published, polled);
  std::printf("| hosts with every poll published | %d of %d |\n", allPublished, hosts);
  std::printf("| hosts whose data a live reader finds current | %d of %d |\n", current, hosts);
  std::printf("| roots read by rackctl show --json at the end | %d of %d |\n", readable, hosts);
  std::printf("| hosts stopped cleanly | %d of %d |\n", clean, hosts);
  std::printf("| starts repeated (acknowledgement missed at this pace) | %d |\n\n", restarts);
  for (const std::string& root : unclean) std::printf("not clean: %s/host.log\n\n", root.c_str());
  std::printf("<!-- fleet_cpu_percent=%.1f -->\n\n", cpu / 1e9 / elapsed * 100);
  for (const Host& h : fleet)
    if (std::find(unclean.begin(), unclean.end(), h.root) == unclean.end()) fs::remove_all(h.root);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15, hosts = 64, runs = 15;
  std::vector<std::string> what;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--hosts" && i + 1 < argc) {
      hosts = std::atoi(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "worker" || a == "once" || a == "fleet") {
      what.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: bench_process [worker|once|fleet]... [--seconds S] [--hosts N] "
                   "[--runs R]\n");
      return 2;
    }
  }
  if (seconds <= 0 || hosts <= 0 || runs <= 0) {
    std::fprintf(stderr, "bench_process: --seconds, --hosts and --runs take positive numbers\n");
    return 2;
  }
  if (what.empty()) what = {"worker", "once", "fleet"};
  ::setenv("RACKAGENT_LIBRARY_PATH", BENCH_LIB_DIR, 1);
  for (const std::string& w : what) {
    if (w == "worker") Worker(seconds);
    if (w == "once") Once(runs);
    if (w == "fleet") Fleet(hosts, seconds);
    std::fflush(stdout);
  }
  return 0;
}
