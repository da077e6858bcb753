// rack-exporter, Prometheus and promtool as child processes, and a small HTTP client,
// for the exporter's tests.
#ifndef RACK_TEST_EXPORTER_PROCESS_H
#define RACK_TEST_EXPORTER_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace exptest {

using hosttest::WaitFor;

// A child that runs while the test talks to it; stdout and stderr go to a log file.
struct Child : racktest::ChildProcess {
  Child(std::vector<std::string> args, const std::string& log) : ChildProcess(args, {}, log) {}
};

inline std::string ExporterPath() {
  return racktest::BinDir() + "/rack-exporter";
}

// rack-exporter on a free port of 127.0.0.1 for the instance root; its log in logDir
// (by default the root). prefix: the command that runs it (setpriv ...), if any.
class RunningExporter {
 public:
  explicit RunningExporter(const std::string& root, const std::string& logDir = "",
                           const std::vector<std::string>& extra = {},
                           const std::vector<std::string>& prefix = {})
      : child_(Arguments(root, extra, prefix),
               (logDir.empty() ? root : logDir) + "/rack-exporter.log") {
    static const std::regex serving("serving http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    WaitFor([&] {
      std::smatch m;
      std::string log = child_.Log();
      if (std::regex_search(log, m, serving)) port_ = std::stoi(m[1]);
      return port_ != 0 || !child_.Running();
    });
  }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  static std::vector<std::string> Arguments(const std::string& root,
                                            const std::vector<std::string>& extra,
                                            std::vector<std::string> args) {
    args.insert(args.end(), {ExporterPath(), "--root", root, "--port", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Child child_;
  int port_ = 0;
};

struct HttpReply {
  int status = 0;  // 0 when no reply came
  std::string headers;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port; the reply read to the end of the connection.
inline HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                             const std::string& extraHeaders = "") {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                        "Connection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return reply;
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, size_t(n));
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  reply.headers = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

inline std::string Scrape(int port) {
  return HttpRequest(port, "GET", "/metrics").body;
}

// The value of the sample with exactly this name and label text ("" for none), or "".
inline std::string SampleValue(const std::string& metrics, const std::string& series) {
  std::istringstream in(metrics);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return line.substr(series.size() + 1);
  }
  return "";
}

// `promtool check metrics` on the text; its exit status, its output in *output.
inline int PromtoolCheck(const std::string& dir, const std::string& metrics, std::string* output) {
  std::string file = dir + "/metrics.txt";
  std::ofstream(file) << metrics;
  return racktest::RunProcess({"/bin/sh", "-c", "exec promtool check metrics < \"$1\"", "sh", file},
                              {}, 60000, output);
}

// The result of an instant query to the Prometheus server at 127.0.0.1:port: the array of
// samples, empty when it has none or the query failed.
inline nlohmann::json PrometheusQuery(int port, const std::string& query) {
  std::string target = "/api/v1/query?query=";
  for (unsigned char c : query) {
    if (std::isalnum(c) || c == '_') {
      target += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      target += hex;
    }
  }
  HttpReply reply = HttpRequest(port, "GET", target);
  nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || answer.is_discarded() || answer.value("status", "") != "success" ||
      !answer["data"]["result"].is_array())
    return nlohmann::json::array();
  return answer["data"]["result"];
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace exptest

#endif
