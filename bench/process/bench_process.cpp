// Whole-process figures, measured through /proc while the processes run as an operator
// runs them:
//
//   worker   rack-host on the largest rack at a thousandth of the real pace (a poll every
//            60 ms): CPU of the busiest thread (the worker) and of the whole process per
//            poll (polls counted by `rackctl status --json`), beside the whole-loop floor
//            (bench-worker-floor) run in the same window.
//   once     rack-host --once on the largest rack in a root without a store and rackctl
//            show of the store it left, each against its same-work floor process
//            (bench-once-floor, bench-show-floor): median wall time of repeated runs.
//   fleet    N rack-hosts, each with its own root and the largest rack, at the same pace:
//            total CPU as a share of one core, polls per host, each host's RSS, the
//            polls published as `rackctl status --json` tells a live reader (every poll
//            should be), and a reader's `rackctl show --json` of every root at the end.
//
// Usage: bench_process [worker|once|fleet]... [--seconds S] [--hosts N] [--runs R]
// Prints one Markdown section per measurement on stdout.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace benchhosts;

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

// The worker's whole-loop floor beside the host, in the same window: bench-worker-floor,
// a plain C process that waits out the same interval on a timer, makes the bus library
// calls of one of the worker's polls (as bench-poll-requests lists them) and builds and
// publishes the same rows (those of a store that rack-host --once left), every row at
// every poll.
void Worker(int seconds) {
  std::printf("### Worker CPU per poll (largest rack, rack-host at --time-scale 0.001)\n\n");
  std::string scratch = MakeRoot("worker-rows");
  if (Timed({Bin("rack-host"), "--root", scratch, "--rack", LARGEST_RACK, "--once", "--foreground"},
            scratch + "/once.log") < 0 ||
      Timed({Bin("bench-poll-requests")}, scratch + "/requests.txt") < 0) {
    std::printf("the floor's rows or calls could not be made (files in %s)\n\n", scratch.c_str());
    return;
  }
  // The host is up before the floor starts: at this pace its start's acknowledgement is
  // 10 ms, which a start beside another can miss (then it is started again).
  int restarts = 0;
  std::vector<Host> started = StartFleet(1, false, &restarts);
  if (started.empty()) {
    std::printf("rack-host does not start\n\n");
    return;
  }
  Host h = started[0];
  ::setenv("RACKAGENT_RACK", LARGEST_RACK, 1);
  ::setenv("RACKAGENT_TIME_SCALE", "0.001", 1);
  pid_t floor = Spawn({Bin("bench-worker-floor"), scratch + "/requests.txt", scratch + "/system.db",
                       scratch + "/floor.db", "60"},
                      scratch + "/floor.log");
  ::unsetenv("RACKAGENT_RACK");
  ::unsetenv("RACKAGENT_TIME_SCALE");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start and first poll
  // Windows of 3 s one after another: the median of their ratios, so that a moment of a
  // busy machine in one window does not decide the figure.
  const int windows = std::max(1, seconds / 3);
  std::vector<double> workers, processes, floors, ratios;
  double polls = 0, floorPolls = 0;
  bool viewed = true;
  for (int w = 0; w < windows && viewed; ++w) {
    PollView first, last;
    viewed = ReadPollView(h.root, &first);
    ProcessCpu before = CpuOf(h.pid), floorBefore = CpuOf(floor);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ProcessCpu after = CpuOf(h.pid), floorAfter = CpuOf(floor);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    viewed = ReadPollView(h.root, &last) && viewed && last.count > first.count;
    if (!viewed) break;
    const double n = double(last.count) - double(first.count), floorN = elapsed / 0.060;
    polls += n;
    floorPolls += floorN;
    workers.push_back(BusiestBetween(before, after) / 1e3 / n);
    processes.push_back((after.totalNs - before.totalNs) / 1e3 / n);
    floors.push_back((floorAfter.totalNs - floorBefore.totalNs) / 1e3 / floorN);
    ratios.push_back(workers.back() / floors.back());
  }
  ::kill(floor, SIGTERM);
  bool floorClean = Wait(floor) == 0;
  bool clean = StopHost(h);
  if (!clean || !floorClean || !viewed) {
    std::printf("rack-host or its floor did not run cleanly (logs: %s/host.log, %s/floor.log)\n\n",
                h.root.c_str(), scratch.c_str());
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("| figure (median of %d windows of 3 s) | value |\n|---|---|\n", windows);
  std::printf("| polls in the windows (host, floor) | %.0f, %.0f |\n", polls, floorPolls);
  std::printf("| worker CPU per poll | %.1f us |\n", Median(workers));
  std::printf("| process CPU per poll | %.1f us |\n", Median(processes));
  std::printf("| the whole-loop floor's CPU per poll, beside it | %.1f us |\n", Median(floors));
  std::printf("| worker over the floor (windows: lowest, highest) | %.2fx (%.2f, %.2f) |\n\n",
              Median(ratios), ratios.front(), ratios.back());
  std::printf(
      "The floor is a plain C process (`bench-worker-floor`) that waits out the same 60 ms on "
      "a timer, makes the bus library calls of one of the worker's polls after the first "
      "(three `is_server_enclosure` calls: nothing else is due), copies the answers into the "
      "same 56 rows and upserts every row into one table by an integer key in one "
      "transaction (WAL, synchronous=NORMAL) at every poll; the worker writes only the bytes "
      "that changed, none in this run.\n\n");
  std::printf("<!-- worker_cpu_per_poll_us=%.1f -->\n", Median(workers));
  std::printf("<!-- worker_to_floor=%.3f -->\n\n", Median(ratios));
  fs::remove_all(h.root);
  fs::remove_all(scratch);
}

void Once(int runs) {
  std::vector<double> once, restart, show, sqlite, probe, version, floorVersion, onceFloor,
      showFloor;
  std::string root = MakeRoot("once");
  // The rows of a first publication, for the floor of --once.
  if (Timed({Bin("rack-host"), "--root", root, "--rack", LARGEST_RACK, "--once", "--foreground"},
            root + "/once.log") < 0 ||
      Timed({Bin("bench-once-floor"), "--dump", root + "/system.db", root + "/rows.bin"},
            root + "/dump.log") < 0) {
    std::printf("### rack-host --once and rackctl show\n\nno rows for the floor (files in %s)\n\n",
                root.c_str());
    return;
  }
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(root + "/system.db");
    fs::remove(root + "/system.db-wal");
    fs::remove(root + "/system.db-shm");
    once.push_back(
        Timed({Bin("rack-host"), "--root", root, "--rack", LARGEST_RACK, "--once", "--foreground"},
              root + "/once.log"));
    fs::remove(root + "/floor.db");
    fs::remove(root + "/floor.db-wal");
    fs::remove(root + "/floor.db-shm");
    onceFloor.push_back(
        Timed({Bin("bench-once-floor"), LARGEST_RACK, root + "/rows.bin", root + "/floor.db"},
              root + "/once-floor.log"));
    restart.push_back(
        Timed({Bin("rack-host"), "--root", root, "--rack", LARGEST_RACK, "--once", "--foreground"},
              root + "/restart.log"));
    show.push_back(Timed({Bin("rackctl"), "--root", root, "show"}, root + "/show.txt"));
    showFloor.push_back(
        Timed({Bin("bench-show-floor"), root + "/system.db"}, root + "/show-floor.txt"));
    sqlite.push_back(Timed({"/usr/bin/sqlite3", root + "/system.db",
                            "SELECT count(*), sum(length(data)) FROM reg_values"},
                           root + "/floor.txt"));
    probe.push_back(Timed({Bin("bench-startup-probe")}, root + "/probe.txt"));
    version.push_back(Timed({Bin("rackctl"), "--version"}, root + "/version.txt"));
    floorVersion.push_back(Timed({"/usr/bin/sqlite3", "-version"}, root + "/floor-version.txt"));
  }
  std::printf("### rack-host --once and rackctl show against their same-work floors\n\n");
  for (const auto* times :
       {&once, &restart, &show, &sqlite, &probe, &version, &floorVersion, &onceFloor, &showFloor}) {
    if (std::any_of(times->begin(), times->end(), [](double t) { return t < 0; })) {
      std::printf("a run failed (files in %s)\n\n", root.c_str());
      return;
    }
  }
  const double o = Median(once), of = Median(onceFloor), sh = Median(show), sf = Median(showFloor);
  std::printf("| process | median wall | its floor | ratio |\n|---|---|---|---|\n");
  std::printf("| rack-host --once, new root | %.2f ms | %.2f ms | %.2fx |\n", o * 1e3, of * 1e3,
              o / of);
  std::printf("| rackctl show | %.2f ms | %.2f ms | %.2fx |\n\n", sh * 1e3, sf * 1e3, sh / sf);
  std::printf(
      "%d runs each, one after another in one loop. The floor of --once (`bench-once-floor`) "
      "loads SQLite, parses the same rack description with nlohmann-json, starts and ends "
      "three threads, writes every key and value of a first publication into a new database "
      "of the store's schema and journal settings, and checkpoints it. The floor of show "
      "(`bench-show-floor`) reads every key and value of the same store in one transaction "
      "and prints each value's bytes as numbers.\n\n",
      runs);
  std::printf("<!-- once_ratio=%.3f -->\n<!-- show_ratio=%.3f -->\n\n", o / of, sh / sf);
  std::printf("Information, in the same runs:\n\n");
  std::printf("| process | median wall |\n|---|---|\n");
  std::printf("| rack-host --once again on the store it left (a restart) | %.2f ms |\n",
              Median(restart) * 1e3);
  std::printf("| `sqlite3 system.db` reading every value | %.2f ms |\n", Median(sqlite) * 1e3);
  std::printf("| `sqlite3 -version` | %.2f ms |\n", Median(floorVersion) * 1e3);
  std::printf("| a program linking librackplatform that does nothing | %.2f ms |\n",
              Median(probe) * 1e3);
  std::printf("| `rackctl --version` | %.2f ms |\n\n", Median(version) * 1e3);
  fs::remove_all(root);
}

void Fleet(int hosts, int seconds) {
  int restarts = 0;
  std::vector<Host> fleet = StartFleet(hosts, true, &restarts);
  if (int(fleet.size()) < hosts) {
    std::printf("### fleet: hosts do not start (%zu of %d)\n\n", fleet.size(), hosts);
    for (Host& h : fleet) StopHost(h);
    return;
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
    long rss = StatusKb(fleet[i].pid, "VmRSS:");
    rssMax = std::max(rssMax, rss);
    rssSum += rss;
  }
  // Every poll published, and the data current for a reader while the host runs.
  int readable = 0, allPublished = 0, current = 0;
  unsigned long long polled = 0, published = 0;
  for (const Host& h : fleet) {
    PollView view;
    if (ReadPollView(h.root, &view)) {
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
  for (Host& h : fleet) {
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

// reg export and show of a data area's key that holds N stray values beside its records:
// an enumeration by position, each index one step from the last, grows with N alone.
void Values(int runs) {
  std::printf("### reg export and show against the number of values in a key\n\n");
  std::printf("| values | reg export | show | export per value | show per value |\n");
  std::printf("|---|---|---|---|---|\n");
  double exportPerValue[2] = {0, 0}, showPerValue[2] = {0, 0};
  const int counts[] = {1000, 10000, 100000};
  for (int n : counts) {
    std::string root = MakeRoot("values");
    if (Timed({Bin("rack-host"), "--root", root, "--once", "--foreground", "--time-scale", "100"},
              root + "/once.log") < 0) {
      std::printf("a run failed (files in %s)\n\n", root.c_str());
      return;
    }
    {
      std::ofstream file(root + "/stray.json");
      file << "{\"path\": "
              "\"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\OrvaneServer\\\\Rack\\\\CommonEnclosure\", "
              "\"values\": [";
      char name[32];
      for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "Stray%06d", i);
        file << (i ? "," : "") << "{\"name\": \"" << name << "\", \"type\": 3, \"data\": \"00\"}";
      }
      file << "]}";
    }
    std::vector<double> exports, shows;
    bool ok = Timed({Bin("rackctl"), "--root", root, "reg", "import", root + "/stray.json"},
                    root + "/import.txt") >= 0;
    for (int i = 0; ok && i < runs; ++i) {
      exports.push_back(Timed({Bin("rackctl"), "--root", root, "reg", "export", "--json",
                               "SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure"},
                              root + "/export.txt"));
      shows.push_back(Timed({Bin("rackctl"), "--root", root, "show"}, root + "/show.txt"));
    }
    for (const auto* times : {&exports, &shows})
      ok = ok && std::none_of(times->begin(), times->end(), [](double t) { return t < 0; });
    if (!ok) {
      std::printf("a run failed (files in %s)\n\n", root.c_str());
      return;
    }
    double e = Median(exports), w = Median(shows);
    std::printf("| %d | %.1f ms | %.1f ms | %.2f us | %.2f us |\n", n, e * 1e3, w * 1e3,
                e / n * 1e6, w / n * 1e6);
    if (n == counts[0]) exportPerValue[0] = e / n, showPerValue[0] = w / n;
    exportPerValue[1] = e / n, showPerValue[1] = w / n;
    fs::remove_all(root);
  }
  std::printf(
      "\n%d runs each, medians. The values are stray ones (`Stray000000`, one byte each) in "
      "the key `CommonEnclosure` beside the records of the default rack; the cost per value "
      "at 100k over that at 1k shows whether the growth is linear.\n\n",
      runs);
  std::printf("<!-- export_per_value_ratio=%.2f -->\n<!-- show_per_value_ratio=%.2f -->\n\n",
              exportPerValue[1] / exportPerValue[0], showPerValue[1] / showPerValue[0]);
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
    } else if (a == "worker" || a == "once" || a == "fleet" || a == "values") {
      what.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: bench_process [worker|once|fleet|values]... [--seconds S] [--hosts N] "
                   "[--runs R]\n");
      return 2;
    }
  }
  if (seconds <= 0 || hosts <= 0 || runs <= 0) {
    std::fprintf(stderr, "bench_process: --seconds, --hosts and --runs take positive numbers\n");
    return 2;
  }
  if (what.empty()) what = {"worker", "once", "fleet", "values"};
  ::setenv("RACKAGENT_LIBRARY_PATH", BENCH_LIB_DIR, 1);
  for (const std::string& w : what) {
    if (w == "worker") Worker(seconds);
    if (w == "once") Once(runs);
    if (w == "fleet") Fleet(hosts, seconds);
    if (w == "values") Values(std::min(runs, 5));
    std::fflush(stdout);
  }
  return 0;
}
