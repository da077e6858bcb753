// rack-healthd: serves the health driver's device "OrvHlth" in an instance root, so that
// the agent's health exchange has a driver to talk to. It answers the read request
// (function 0xE801) and the write request (0xE802) each with the status, length, value
// and data that its command line or a JSON file sets, and writes one JSON line per
// received block to its log, with the fields of the request block decoded. A client that
// hangs up at any point costs only its own connection.
//
//   rack-healthd [--root DIR] [--config FILE] [--log FILE]
//                [--read-status N] [--read-length N] [--read-value N] [--read-data HEX]
//                [--write-status N] [--write-length N] [--write-value N] [--write-data HEX]
//
// The JSON file: {"read": {"status": N, "length": N, "value": N, "data": "HEX"},
//                 "write": {...}}; options given on the command line win over it.
// It runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "rack_device_server.h"
#include "rack_platform_test.h"

namespace {

constexpr DWORD kHealthIoctl = 0x0007220C;
constexpr DWORD kFunctionRead = 0xE801;
constexpr DWORD kFunctionWrite = 0xE802;
constexpr size_t kBlockSize = 288;
constexpr size_t kDataOffset = 32;
constexpr size_t kDataSize = 256;
constexpr uint64_t kMaxConfigBytes = 1 << 20;

// How the device answers one of the two requests. The length is answered as given
// (even above 256, to play a driver that claims more than the block holds); the data
// fills the block from offset 32.
struct Answer {
  uint8_t status = 0;
  uint32_t length = 0;
  uint32_t value = 0;
  std::vector<uint8_t> data;
};

struct Config {
  Answer read;
  Answer write;
  std::string logPath;
};

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "rack-healthd: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: rack-healthd [--root DIR] [--config FILE] [--log FILE]\n"
               "                    [--read-status N] [--read-length N] [--read-value N] "
               "[--read-data HEX]\n"
               "                    [--write-status N] [--write-length N] [--write-value N] "
               "[--write-data HEX]\n");
  std::exit(2);
}

bool ParseNumber(const std::string& text, uint64_t limit, uint32_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != 0 || v > limit) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0 || text.size() / 2 > kDataSize) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = text[j];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    out->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// One field of an answer from text: "status", "length", "value" or "data".
void SetField(Answer* answer, const std::string& field, const std::string& text,
              const std::string& where) {
  uint32_t number = 0;
  if (field == "data") {
    if (!ParseHex(text, &answer->data))
      Usage(where + ": data is hex, at most 256 bytes: \"" + text + "\"");
  } else if (field == "status") {
    if (!ParseNumber(text, 0xFF, &number)) Usage(where + ": status is 0 to 255: " + text);
    answer->status = static_cast<uint8_t>(number);
  } else if (field == "length" || field == "value") {
    if (!ParseNumber(text, 0xFFFFFFFFull, &number))
      Usage(where + ": " + field + " is a 32-bit number: " + text);
    (field == "length" ? answer->length : answer->value) = number;
  } else {
    Usage(where + ": unknown field " + field);
  }
}

void ReadConfigFile(const std::string& path, Config* config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > kMaxConfigBytes) Usage(path + ": larger than 1 MiB");
  nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) Usage(path + ": not a JSON object");
  for (const auto& [name, section] : document.items()) {
    if (name != "read" && name != "write") Usage(path + ": unknown key " + name);
    if (!section.is_object()) Usage(path + ": " + name + " is not an object");
    Answer* answer = name == "read" ? &config->read : &config->write;
    for (const auto& [field, value] : section.items()) {
      std::string where = path + ": " + name + "." + field;
      if (value.is_string()) {
        SetField(answer, field, value.get<std::string>(), where);
      } else if (value.is_number_unsigned()) {
        SetField(answer, field, std::to_string(value.get<uint64_t>()), where);
      } else {
        Usage(where + ": expected a number or, for data, a hex string");
      }
    }
  }
}

Config ParseArguments(int argc, char** argv) {
  Config config;
  // A plausible driver: 40 bytes and a value to hand back, and a write that is taken.
  config.read.length = 40;
  config.read.value = 0x00010001;
  for (uint8_t i = 0; i < 40; ++i) config.read.data.push_back(static_cast<uint8_t>(i + 1));

  std::vector<std::pair<std::string, std::string>> overrides;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "rack-healthd [--root DIR] [--config FILE] [--log FILE] [--read-FIELD X] "
          "[--write-FIELD X]\n  FIELD: status, length, value, data (hex)\n");
      std::exit(0);
    }
    if (i + 1 >= argc) Usage(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--root") {
      ::setenv("RACKAGENT_ROOT", value.c_str(), 1);
    } else if (arg == "--config") {
      ReadConfigFile(value, &config);
    } else if (arg == "--log") {
      config.logPath = value;
    } else if (arg.rfind("--read-", 0) == 0 || arg.rfind("--write-", 0) == 0) {
      overrides.push_back({arg, value});
    } else {
      Usage("unknown option " + arg);
    }
  }
  for (const auto& [arg, value] : overrides) {
    bool read = arg.rfind("--read-", 0) == 0;
    SetField(read ? &config.read : &config.write, arg.substr(read ? 7 : 8), value, arg);
  }
  return config;
}

uint32_t Word(const std::vector<BYTE>& block, size_t offset) {
  if (block.size() < offset + 4) return 0;
  return block[offset] | block[offset + 1] << 8 | block[offset + 2] << 16 |
         static_cast<uint32_t>(block[offset + 3]) << 24;
}

void PutWord(std::vector<BYTE>* block, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*block)[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

class Log {
 public:
  explicit Log(const std::string& path) {
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) Usage("cannot open the log " + path + ": " + std::strerror(errno));
  }
  ~Log() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Write(nlohmann::ordered_json line) {
    if (file_ == nullptr) return;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%s\n", text.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

// The request block decoded as the agent fills it.
nlohmann::ordered_json Decode(const rackdev::IoctlRequest& r) {
  nlohmann::ordered_json line = {{"time", Now()},
                                 {"event", "ioctl"},
                                 {"client", r.client},
                                 {"code", r.code},
                                 {"inputSize", r.input.size()},
                                 {"outputSize", r.outputSize}};
  if (r.input.size() < kDataOffset) {
    line["input"] = Hex(r.input.data(), r.input.size());
    return line;
  }
  uint32_t function = Word(r.input, 0);
  line["function"] = function == kFunctionRead    ? nlohmann::ordered_json("read")
                     : function == kFunctionWrite ? nlohmann::ordered_json("write")
                                                  : nlohmann::ordered_json(function);
  line["argument"] = Word(r.input, 4);
  uint32_t length = Word(r.input, 8);
  line["length"] = length;
  line["value"] = Word(r.input, 12);
  size_t available = r.input.size() - kDataOffset;
  size_t shown = length < available ? length : available;
  if (shown > kDataSize) shown = kDataSize;
  line["data"] = function == kFunctionWrite ? Hex(r.input.data() + kDataOffset, shown) : "";
  return line;
}

rackdev::IoctlReply Reply(const Config& config, const rackdev::IoctlRequest& r,
                          nlohmann::ordered_json* line) {
  rackdev::IoctlReply reply;
  uint32_t function = Word(r.input, 0);
  if (r.code != kHealthIoctl || r.input.size() < kDataOffset ||
      (function != kFunctionRead && function != kFunctionWrite)) {
    reply.status = ERROR_INVALID_FUNCTION;
    (*line)["answer"] = {{"error", ERROR_INVALID_FUNCTION}};
    return reply;
  }
  const Answer& a = function == kFunctionRead ? config.read : config.write;
  reply.output.assign(kBlockSize, 0);
  reply.output[1] = a.status;
  PutWord(&reply.output, 8, a.length);
  PutWord(&reply.output, 12, a.value);
  if (!a.data.empty()) std::memcpy(reply.output.data() + kDataOffset, a.data.data(), a.data.size());
  // No more than the caller offered: the device layer refuses longer output.
  if (reply.output.size() > r.outputSize) reply.output.resize(r.outputSize);
  (*line)["answer"] = {{"status", a.status}, {"length", a.length}, {"value", a.value}};
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = ParseArguments(argc, argv);
  Log log(config.logPath);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Before any thread starts, so that every thread leaves the signals to sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that hangs up while its answer is sent must not end the server.
  signal(SIGPIPE, SIG_IGN);

  rackdev::Handlers handlers;
  handlers.open = [&log](const rackdev::OpenRequest& r) {
    log.Write({{"time", Now()},
               {"event", "open"},
               {"client", r.client},
               {"access", r.access},
               {"shareMode", r.shareMode},
               {"disposition", r.creationDisposition},
               {"flags", r.flagsAndAttributes}});
    return rackdev::OpenReply{};
  };
  handlers.ioctl = [&log, &config](const rackdev::IoctlRequest& r) {
    nlohmann::ordered_json line = Decode(r);
    rackdev::IoctlReply reply = Reply(config, r, &line);
    log.Write(line);
    return reply;
  };
  handlers.close = [&log](uint64_t client) {
    log.Write({{"time", Now()}, {"event", "close"}, {"client", client}});
  };

  rackdev::DeviceServer server;
  std::string error;
  if (!rackplat::EnsureInstanceRoot()) {
    std::fprintf(stderr, "rack-healthd: cannot create the instance root %s\n",
                 rackplat::InstanceRoot().c_str());
    return 1;
  }
  DWORD status = server.Start("OrvHlth", handlers, &error);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "rack-healthd: cannot serve OrvHlth (%u): %s\n", status, error.c_str());
    return 1;
  }
  std::fprintf(stderr, "rack-healthd: serving OrvHlth at %s\n", server.path().c_str());
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  std::fprintf(stderr, "rack-healthd: signal %d: stopped\n", signal);
  return 0;
}
