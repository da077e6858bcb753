// Fuzzes the health driver's answers: the input is the device's reply to the read and to
// the write (device status, output length and bytes, or a hang-up), served by a device
// server in this process. NotifyHealthDriver and HealthRead must give one of their
// results, never copy past the 256-byte buffer, and write back exactly what a successful
// read returned.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz_input.h"
#include "healthdriver/health_driver.h"
#include "rack_device_server.h"
#include "rack_platform_test.h"

namespace {

struct Script {
  std::mutex mutex;
  std::condition_variable ended;             // a connection ended
  std::vector<rackdev::IoctlReply> replies;  // in order of the requests
  size_t next = 0;
  std::vector<std::vector<BYTE>> inputs;
  uint64_t opened = 0, closed = 0;  // connections the server answered an open on, ended
};

Script g_script;
rackdev::DeviceServer* g_server = nullptr;

void SetUp() {
  char root[] = "/tmp/rackagent-fuzz-health.XXXXXX";
  if (::mkdtemp(root) == nullptr) std::abort();
  ::setenv("RACKAGENT_ROOT", root, 1);
  ::setenv("RACKAGENT_DEVICE_TIMEOUT_MS", "2000", 1);
  static rackdev::DeviceServer server;
  g_server = &server;
  rackdev::Handlers h;
  h.open = [](const rackdev::OpenRequest&) {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    ++g_script.opened;
    return rackdev::OpenReply{};
  };
  h.close = [](uint64_t) {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    ++g_script.closed;
    g_script.ended.notify_all();
  };
  h.ioctl = [](const rackdev::IoctlRequest& r) {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.inputs.push_back(r.input);
    if (g_script.next >= g_script.replies.size()) return rackdev::IoctlReply{};
    return g_script.replies[g_script.next++];
  };
  if (server.Start("OrvHlth", h) != ERROR_SUCCESS) std::abort();
}

using fuzzsupport::Input;

// Waits until the server has ended every connection it answered an open on: an input is
// over only when the server's thread let go of what it read and answered, so the leak
// check after it sees nothing in flight.
void WaitForServedConnections() {
  std::unique_lock<std::mutex> lock(g_script.mutex);
  g_script.ended.wait_for(lock, std::chrono::seconds(10),
                          [] { return g_script.closed == g_script.opened; });
}

rackdev::IoctlReply MakeReply(Input* in) {
  rackdev::IoctlReply reply;
  uint8_t shape = in->byte();
  reply.hangUp = (shape & 0x80) != 0 && (shape & 0x40) != 0;
  reply.status = (shape & 0x20) != 0 ? in->byte() : 0;
  // Up to the whole block, or a few bytes more (the layer refuses those).
  size_t length = (shape & 0x10) != 0 ? 288 : (size_t(in->byte()) * 2) % 300;
  reply.output.assign(length, 0);
  for (size_t i = 0; i < length && in->left() > 0; ++i) reply.output[i] = in->byte();
  return reply;
}

DWORD Word(const std::vector<BYTE>& block, size_t offset) {
  return block[offset] | block[offset + 1] << 8 | block[offset + 2] << 16 |
         static_cast<DWORD>(block[offset + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUp(), true);
  (void)ready;
  Input in(data, size);
  bool direct = (in.byte() & 1) != 0;
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.replies.clear();
    g_script.next = 0;
    g_script.inputs.clear();
    g_script.replies.push_back(MakeReply(&in));
    g_script.replies.push_back(MakeReply(&in));
  }
  if (direct) {
    HANDLE device = CreateFileA(HEALTH_DEVICE_NAME, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, HEALTH_OPEN_FLAGS, nullptr);
    if (device == INVALID_HANDLE_VALUE) std::abort();
    // Exactly 256 bytes, so a copy past them shows.
    std::vector<BYTE> buffer(HEALTH_DATA_SIZE);
    DWORD length = HEALTH_DATA_SIZE;
    DWORD value = 0;
    DWORD result = HealthRead(device, buffer.data(), &length, 0, &value);
    if (result != 0 && result != 1 && result != 3 && result != 127) std::abort();
    if (result == 0 && length > HEALTH_DATA_SIZE) std::abort();
    if (result == 1 && (length != 0 || value != 0xFFFFFFFFu)) std::abort();
    CloseHandle(device);
    WaitForServedConnections();
    return 0;
  }
  DWORD result = NotifyHealthDriver();
  if (result != 0 && result != 1 && result != 3 && result != 4 && result != 7 && result != 127)
    std::abort();
  WaitForServedConnections();
  std::lock_guard<std::mutex> lock(g_script.mutex);
  // A write-back carries exactly what the read returned.
  if (g_script.inputs.size() == 2) {
    // The read's output as the agent sees it: a short answer leaves the rest zero.
    std::vector<BYTE> read(HEALTH_BLOCK_SIZE, 0);
    const std::vector<BYTE>& answered = g_script.replies[0].output;
    if (!answered.empty())
      std::memcpy(read.data(), answered.data(), std::min(answered.size(), read.size()));
    const std::vector<BYTE>& write = g_script.inputs[1];
    if (write.size() != HEALTH_BLOCK_SIZE) std::abort();
    DWORD length = Word(write, 8);
    if (length != Word(read, 8) || length > HEALTH_DATA_SIZE) std::abort();
    if (Word(write, 12) != Word(read, 12)) std::abort();
    if (std::memcmp(write.data() + 32, read.data() + 32, length) != 0) std::abort();
  }
  return 0;
}
