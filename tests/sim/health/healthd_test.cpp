// rack-healthd in a process of its own: answers from its command line or a JSON file, a
// log line per received block with the fields decoded, and clients that hang up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "healthdriver/health_driver.h"
#include "test_support.h"

namespace {

// Runs the rack-healthd binary as a child process on a temporary root and judges it from outside,
// by the agent's return code, the JSON log and the exit status. A test starts Healthd, waits for
// Ready because the socket appears some time after the fork, and then makes requests through
// NotifyHealthDriver or a raw socket. The daemon writes its log in its own time, so tests poll it
// with WaitFor before checking single lines. Each root is declared before its daemon, so the
// daemon is stopped before the root object goes away.
bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// rack-healthd on the test's root, until the test ends.
class Healthd {
 public:
  // The argument vector is built before the fork, so the child has only to exec. Its pointers
  // refer to the strings in args, which is why args must not change once they are collected. If
  // the exec fails, _exit ends the child without running the test program's own exit handlers.
  Healthd(const std::string& root, std::vector<std::string> args) : socket_(root + "/dev/OrvHlth") {
    args.insert(args.begin(), {racktest::BinDir() + "/rack-healthd", "--root", root});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // After Stop, pid_ is -1 and nothing is signalled; otherwise the child is ended and reaped here,
  // also when an assertion left the test early.
  ~Healthd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
  }
  bool Ready() {
    return WaitFor([&] {
      struct stat st;
      return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
  }
  // The exit status after SIGTERM.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  bool Alive() const { return ::kill(pid_, 0) == 0; }

 private:
  // Reaps the child and clears pid_, so the destructor cannot signal a number the system may have
  // reused. Death by a signal is reported as 128 plus its number: an unhandled SIGTERM (15) would
  // give 143, so a test expecting 0 from Stop requires an orderly exit.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string socket_;
  pid_t pid_ = -1;
};

// A file that does not exist yet gives an empty list, which lets callers poll early. Text that is
// not valid JSON becomes a discarded value instead of an exception.
std::vector<nlohmann::json> LogLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

std::vector<nlohmann::json> Ioctls(const std::string& path) {
  std::vector<nlohmann::json> found;
  for (const auto& line : LogLines(path)) {
    if (line.value("event", "") == "ioctl") found.push_back(line);
  }
  return found;
}

TEST(Healthd, AnswersFromItsCommandLineAndLogsEveryBlock) {
  racktest::TempRoot root;
  std::string log = root.path() + "/healthd.log";
  Healthd healthd(root.path(), {"--log", log, "--read-length", "4", "--read-value", "0x1234",
                                "--read-data", "0a0b0c0d", "--write-status", "0x55"});
  ASSERT_TRUE(healthd.Ready());
  // A write answered with 0x55 counts as done.
  EXPECT_EQ(0u, NotifyHealthDriver());
  // One notification leaves four lines: open, read, write, close.
  ASSERT_TRUE(WaitFor([&] { return LogLines(log).size() >= 4; }));

  std::vector<nlohmann::json> lines = LogLines(log);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("open", lines[0]["event"]);
  EXPECT_EQ(GENERIC_READ, lines[0]["access"]);
  EXPECT_EQ(0xA0000000u, lines[0]["flags"]);
  EXPECT_EQ("read", lines[1]["function"]);
  EXPECT_EQ(HEALTH_IOCTL_CODE, lines[1]["code"]);
  EXPECT_EQ(288u, lines[1]["inputSize"]);
  EXPECT_EQ(256u, lines[1]["length"]);
  EXPECT_EQ(0u, lines[1]["value"]);
  EXPECT_EQ(4u, lines[1]["answer"]["length"]);
  EXPECT_EQ("write", lines[2]["function"]);
  // The write sends back what the read was answered with: length 4, value 0x1234 and the same four
  // data bytes.
  EXPECT_EQ(4u, lines[2]["length"]);
  EXPECT_EQ(0x1234u, lines[2]["value"]);
  EXPECT_EQ("0a0b0c0d", lines[2]["data"]);
  EXPECT_EQ(0x55u, lines[2]["answer"]["status"]);
  EXPECT_EQ("close", lines[3]["event"]);
  EXPECT_EQ(0, healthd.Stop());
}

TEST(Healthd, AnswersFromAJsonFile) {
  struct Case {
    const char* name;
    const char* config;
    DWORD result;
    size_t requests;
  };
  // The same status gives a different result in each phase: 0x88 is 3 on the read and 7 on the
  // write, 0x87 is 1 and 4. A refused read stops the exchange after one request. A status may be a
  // number or a hex string.
  const Case cases[] = {
      {"read status 0x88", R"({"read": {"status": 136}})", 3, 1},
      {"read status 0x87", R"({"read": {"status": "0x87"}})", 1, 1},
      {"a length above the block", R"({"read": {"length": 300}})", 127, 1},
      {"write status 0x87", R"({"write": {"status": 135}})", 4, 2},
      {"write status 0x88", R"({"write": {"status": 136}, "read": {"length": 0}})", 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    racktest::TempRoot root;
    std::string config = root.path() + "/healthd.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    std::ofstream(config) << c.config;
    std::string log = root.path() + "/healthd.log";
    Healthd healthd(root.path(), {"--config", config, "--log", log});
    ASSERT_TRUE(healthd.Ready());
    EXPECT_EQ(c.result, NotifyHealthDriver());
    // The two extra lines are the open and the close; one request therefore means three lines.
    ASSERT_TRUE(WaitFor([&] { return LogLines(log).size() >= c.requests + 2; }));
    EXPECT_EQ(c.requests, Ioctls(log).size());
  }
}

TEST(Healthd, RefusesAnswersItCannotGive) {
  racktest::TempRoot root;
  // Several entries sit just past a limit: 256 does not fit in a byte, "abc" has an odd number of
  // hex digits, and 514 digits make 257 bytes, one more than the 256-byte data length.
  const std::vector<std::string> bad[] = {
      {"--read-status", "256"},
      {"--read-length", "-1"},
      {"--read-data", "abc"},
      {"--read-data", "zz"},
      {"--read-data", std::string(514, 'a')},
      {"--write-colour", "1"},
      {"--config", root.path() + "/missing.json"},
      {"--log"},
      {"--unknown", "1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {racktest::BinDir() + "/rack-healthd", "--root", root.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(2, racktest::RunProcess(argv, {}, 20000, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("rack-healthd: ")) << output;
  }
}

// Connects to the device socket and sends `bytes`, then hangs up.
void HangUpAfter(const std::string& root, const std::vector<uint8_t>& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = root + "/dev/OrvHlth";
  // Copying one byte less than the array holds keeps the final zero from the initialisation as
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  if (!bytes.empty()) {
    ASSERT_EQ(ssize_t(bytes.size()), ::send(fd, bytes.data(), bytes.size(), 0));
  }
  ::close(fd);
}

// Lays each word out low byte first: 288, or 0x120, becomes 20 01 00 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return bytes;
}

TEST(Healthd, SurvivesClientsThatHangUpMidRequest) {
  racktest::TempRoot root;
  Healthd healthd(root.path(), {});
  ASSERT_TRUE(healthd.Ready());
  const uint32_t magic = 0x56454452u;
  std::vector<uint8_t> open = Words({magic, 1, GENERIC_READ, 1, 3, 0xA0000000u});
  std::vector<uint8_t> halfIoctl = open;
  std::vector<uint8_t> header = Words({magic, 2, HEALTH_IOCTL_CODE, 288, 288});
  halfIoctl.insert(halfIoctl.end(), header.begin(), header.end());
  halfIoctl.resize(halfIoctl.size() + 100, 0);  // 100 of the 288 input bytes
  // The cuts fall before any byte, inside the first record, after a whole open record, and inside
  // the input of a request.
  const std::vector<uint8_t> cuts[] = {{}, Words({magic}), open, halfIoctl};
  for (const auto& bytes : cuts) HangUpAfter(root.path(), bytes);
  EXPECT_TRUE(healthd.Alive());
  // A full exchange afterwards shows that the daemon still serves, here with its default answers.
  EXPECT_EQ(0u, NotifyHealthDriver());
  EXPECT_EQ(0, healthd.Stop());
}

}  // namespace
