// rack-exporter: serves the rack's published inventory as Prometheus metrics
// (metrics.h) over HTTP on 127.0.0.1. Each scrape of /metrics reads the store of the
// instance root afresh, as a live reader beside the running agent.
//
// The HTTP side is libmicrohttpd with one internal polling thread: connections are
// non-blocking, bounded in number, size and idle time, so no client holds another, and
// scrapes are served one at a time. The main thread only waits for signals.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "connection_deadlines.h"
#include "log.h"
#include "metrics.h"
#include "rack_platform_test.h"

#ifndef RACK_VERSION
#define RACK_VERSION "unknown"
#endif

namespace {

constexpr unsigned kDefaultPort = 9723;
constexpr unsigned kConnectionLimit = 32;
constexpr unsigned kDefaultRequestSeconds = 10;
constexpr size_t kConnectionMemory = 32 * 1024;

const char* const kUsageHead =
    "usage: rack-exporter [--root DIR] [--port N] [--request-timeout SECONDS]\n"
    "Serves the rack inventory that the agent published in the store of the instance root\n"
    "as Prometheus metrics at http://127.0.0.1:PORT/metrics.\n";

const char* const kIndexPage =
    "<!DOCTYPE html><html><head><title>rack-exporter</title></head><body>"
    "<h1>rack-exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

void NotifyConnection(void* deadlines, MHD_Connection* connection, void**,
                      MHD_ConnectionNotificationCode code) {
  auto* d = static_cast<rackcommon::ConnectionDeadlines*>(deadlines);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) d->Started(connection, info->connect_fd);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    d->Closed(connection);
  }
}

void NotifyCompleted(void* deadlines, MHD_Connection* connection, void**,
                     MHD_RequestTerminationCode) {
  static_cast<rackcommon::ConnectionDeadlines*>(deadlines)->Completed(connection);
}

// Writes one line to stderr when the store turns readable or unreadable, never per scrape.
void NoteState(const rackexp::Scrape& scrape) {
  static std::mutex mutex;
  static int lastUp = -1;
  std::lock_guard<std::mutex> lock(mutex);
  int up = scrape.up ? 1 : 0;
  if (up == lastUp) return;
  lastUp = up;
  if (up)
    rackcommon::Log(LOG_INFO, "reading the rack from the store");
  else
    rackcommon::Log(LOG_WARNING, "rack_up 0: %s", scrape.why.c_str());
}

MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* contentType, const char* allow = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result Handle(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!get && !head)
    return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                   "text/plain; charset=utf-8", "GET, HEAD");
  if (std::strcmp(url, "/metrics") == 0) {
    rackexp::Scrape scrape = rackexp::ReadScrape();
    NoteState(scrape);
    const char* accept =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
    bool openMetrics = accept != nullptr && std::strstr(accept, "application/openmetrics-text");
    return Respond(connection, MHD_HTTP_OK, rackexp::FormatMetrics(scrape),
                   openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                               : "text/plain; version=0.0.4; charset=utf-8");
  }
  if (std::strcmp(url, "/") == 0)
    return Respond(connection, MHD_HTTP_OK, kIndexPage, "text/html; charset=utf-8");
  return Respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
}

void LogFromServer(void*, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == '\n') text[--length] = 0;
  rackcommon::Log(LOG_WARNING, "%s", text);
}

struct Settings {
  unsigned port = kDefaultPort;
  unsigned requestSeconds = kDefaultRequestSeconds;
  bool help = false;
  bool version = false;
};

// One table gives the options' parsing and their help.
std::vector<rackcommon::CommandOption> OptionTable(Settings* s) {
  auto number = [](uint64_t low, uint64_t high, unsigned* target) {
    return [low, high, target](const std::string& value, std::string* error) {
      uint64_t n = 0;
      if (!rackcommon::ParseWholeNumber(value, low, high, &n)) {
        *error = "takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                 ", not \"" + value + "\"";
        return false;
      }
      *target = unsigned(n);
      return true;
    };
  };
  auto flag = [](bool* target) {
    return [target](const std::string&, std::string*) { return *target = true; };
  };
  return {
      {"--root", "DIR", "instance root (default: RACKAGENT_ROOT, else /var/lib/rackagent)",
       [](const std::string& value, std::string* error) {
         if (value.empty()) {
           *error = "needs a directory";
           return false;
         }
         ::setenv("RACKAGENT_ROOT", value.c_str(), 1);
         return true;
       }},
      {"--port", "N", "TCP port on 127.0.0.1, 1 to 65535, or 0 for any free one (default 9723)",
       number(0, 65535, &s->port)},
      {"--request-timeout", "SECONDS",
       "longest time a client may take to send a request, 1 to 3600 (default 10)",
       number(1, 3600, &s->requestSeconds)},
      {"-h, --help", nullptr, "this help", flag(&s->help)},
      {"--version", nullptr, "the version", flag(&s->version)},
  };
}

std::string Usage(const std::vector<rackcommon::CommandOption>& table) {
  return kUsageHead + rackcommon::CommandOptionsHelp(table, 15);
}

}  // namespace

int main(int argc, char** argv) {
  rackcommon::SetLogProgram("rack-exporter");
  Settings settings;
  std::vector<rackcommon::CommandOption> table = OptionTable(&settings);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "help") settings.help = true;
  std::string error;
  if (!settings.help && !rackcommon::ParseCommandLine(table, args, &error)) {
    std::fprintf(stderr, "rack-exporter: %s\n%s", error.c_str(), Usage(table).c_str());
    return 2;
  }
  if (settings.help) {
    std::fputs(Usage(table).c_str(), stdout);
    return 0;
  }
  if (settings.version) {
    std::printf("rack-exporter %s\n", RACK_VERSION);
    return 0;
  }
  const unsigned port = settings.port;
  const unsigned requestSeconds = settings.requestSeconds;

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rackcommon::ConnectionDeadlines deadlines(requestSeconds);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
      &Handle, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &LogFromServer, nullptr, MHD_OPTION_SOCK_ADDR,
      &address, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      requestSeconds, MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, &deadlines,
      MHD_OPTION_NOTIFY_COMPLETED, &NotifyCompleted, &deadlines, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_END);
  if (daemon == nullptr) {
    rackcommon::Log(LOG_ERR, "cannot listen on 127.0.0.1:%u: %s", port, std::strerror(errno));
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  unsigned bound = info != nullptr ? info->port : port;
  std::printf("rack-exporter: serving http://127.0.0.1:%u/metrics for %s\n", bound,
              rackplat::InstanceRoot().c_str());
  std::fflush(stdout);

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  MHD_stop_daemon(daemon);
  rackcommon::Log(LOG_INFO, "stopped (%s)", strsignal(signal));
  return 0;
}
