/*
 * Gives tests a private root directory, child processes with a time limit or a handle, and readers
 * for files, sockets and registry keys. RunProcess and ChildProcess both start programs through
 * Spawn and turn wait results into one number through ExitStatus. Children inherit the current
 * environment, so a TempRoot must exist before a child that is to use its root. Time limits are
 * measured on the steady clock, which changes of the system time do not move.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rack_platform.h"

// POSIX leaves this declaration to the program; MergedEnvironment walks the array.
extern char** environ;

namespace racktest {

TempRoot::TempRoot() {
  const char* prev = std::getenv("RACKAGENT_ROOT");
  if (prev) {
    hadPrevious_ = true;
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    previous_ = prev;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "rackroot-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a NUL at the
  // end.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // Throwing here leaves RACKAGENT_ROOT as it was, which matters because no destructor runs to
  // restore it.
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  ::setenv("RACKAGENT_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadPrevious_)
    ::setenv("RACKAGENT_ROOT", previous_.c_str(), 1);
  else
    ::unsetenv("RACKAGENT_ROOT");
  if (std::getenv("RACKAGENT_KEEP_ROOT") == nullptr) {
    // The overload with an error code does not throw for a file it cannot remove, which would end
    // the program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string SelfPath() {
  char buf[4096];
  // readlink adds no NUL, so one byte is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

static std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return (v && *v) ? v : fallback;
}

std::string BinDir() {
  return EnvOr("RACKAGENT_TEST_BIN_DIR", RACK_TEST_BIN_DIR);
}
std::string LibDir() {
  return EnvOr("RACKAGENT_TEST_LIB_DIR", RACK_TEST_LIB_DIR);
}
std::string SourceDir() {
  return EnvOr("RACKAGENT_SOURCE_DIR", RACK_TEST_SOURCE_DIR);
}

// The environment of this process with the entries of `extra` ("NAME=value") in place
// of those of the same name.
static std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // An inherited entry has to go rather than be followed by the new one, since getenv usually
    // returns the first match. Names are compared up to the '=', so "MIBS=x" replaces "MIBS=y" but
    // not "MIBSDIR=y".
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

// The pointers lead into the given strings, which must stay alive and unchanged until execve has
// used them; the null at the end is what execve expects.
static std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv with the merged environment, stdout and stderr on outFd and stdin on
// /dev/null. Everything the child needs is made before the fork: a child of a process
// with other threads may only make async-signal-safe calls (another thread may have held
// the allocator's lock when it forked). The pid, or -1.
static pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int outFd) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = MergedEnvironment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(environment);
  pid_t pid = ::fork();
  // dup2 clears close-on-exec on the copies, so output survives the exec while outFd itself
  // closes. If execve fails, _exit ends the child with 127 without running the parent's exit
  // handlers or flushing its copied buffers.
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// An exit code of 3 stays 3; death by SIGKILL, signal 9, gives 137.
static int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Sends and receives in one loop, so a server that answers before it has read everything cannot
// block both sides. The write side is not shut down, so the server must tell the end of a request
// from its bytes.
bool AskSocket(const std::string& path, const std::string& bytes, int timeoutMs,
               std::string* reply) {
  reply->clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its NUL, so one that fills sun_path exactly is refused too.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  bool closed = false;
  char buffer[4096];
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    // POLLOUT is asked for only while bytes remain; otherwise a writable socket would wake poll at
    // once and the loop would spin.
    pollfd p{fd, short(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if ((p.revents & POLLOUT) != 0 && sent < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
      // test.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += size_t(n);
      // After a send error the rest is given up, but the loop goes on reading what the server may
      // already have answered.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = bytes.size();
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) reply->append(buffer, size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
  }
  ::close(fd);
  return closed;
}

int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int timeoutMs, std::string* output) {
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of other children; a stray write end would hold back the end
  // of file awaited below. The parent closes its own write end after the start for the same
  // reason.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(argv, env, pipefd[1]);
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check ends the loop.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    // End of file comes once the child and whatever inherited its output have closed the pipe.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // The killed child is still waited for, so that no zombie stays, and the output read so far is
  // handed over.
  if (timedOut) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (output) *output = out;
    return -1;
  }
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  return ExitStatus(status);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, std::string logPath, bool appendLog)
    : log_(std::move(logPath)) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (appendLog ? O_APPEND : O_TRUNC);
  int out = ::open(log_.c_str(), flags, 0600);
  // pid_ stays -1, so Running gives false and Wait gives -1, as for a child that could not be
  // forked.
  if (out < 0) return;
  pid_ = Spawn(argv, env, out);
  ::close(out);
}

ChildProcess::~ChildProcess() {
  Stop(SIGKILL);
}

// The member defaults apply first, so the assignment finds pid_ at -1 and has nothing to stop.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held until now is killed and reaped; otherwise nothing would own it any more.
    Stop(SIGKILL);
    pid_ = other.pid_;
    status_ = other.status_;
    log_ = std::move(other.log_);
    // Without this, the destructor of the moved-from object would kill the child that has just
    // changed hands.
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = ExitStatus(status);
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return false;
}

void ChildProcess::Signal(int signal) const {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::Wait(int limitMs) {
  if (!WaitFor([&] { return !Running(); }, limitMs)) return -1;
  return status_;
}

// The wait has no limit, so the signal must be one that ends the child. If the child has already
// ended unreaped, its own exit status is kept.
void ChildProcess::Stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = ExitStatus(status);
  pid_ = -1;
}

std::string ChildProcess::Log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep.
bool WaitFor(const std::function<bool()>& condition, int limitMs, int pollMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

std::optional<std::vector<uint8_t>> ReadRegistryValue(const char* keyPath, const char* name,
                                                      uint32_t* type) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD size = 0;
  DWORD found = 0;
  std::optional<std::vector<uint8_t>> value;
  // The first call asks only for the size, the second fills a buffer of that size. *type is
  // written only when both succeed.
  if (RegQueryValueExA(key, name, nullptr, &found, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<uint8_t> data(size);
    if (RegQueryValueExA(key, name, nullptr, &found, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      value = data;
      if (type != nullptr) *type = found;
    }
  }
  RegCloseKey(key);
  return value;
}

bool RegistryKeyExists(const char* keyPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::optional<RegistryValues> ReadRegistryValues(const std::string& keyPath,
                                                 std::map<std::string, uint32_t>* types) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  RegistryValues values;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Both sizes are set anew in each round, because the call overwrites them with the lengths it
    // found.
    DWORD nameSize = sizeof(name);
    BYTE data[1024];
    DWORD dataSize = sizeof(data);
    DWORD type = 0;
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS)
      break;
    std::string valueName(name, nameSize);
    values[valueName] = std::vector<uint8_t>(data, data + dataSize);
    if (types != nullptr) (*types)[valueName] = type;
  }
  RegCloseKey(key);
  return values;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string UnloadableAgentDir(const std::string& parent) {
  std::string dir = parent + "/unloadable-agent";
  std::filesystem::create_directories(dir);
  // The file is present but is plain text, so loading it fails in the loader and not for want of a
  // file.
  std::ofstream(dir + "/librackagent.so") << "not a shared object\n";
  return dir;
}

}  // namespace racktest
