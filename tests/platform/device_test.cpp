// Devices: CreateFileA of "\\.\NAME" against the device server, the I/O control round
// trip with the health driver's 288-byte blocks, and every way a peer can misbehave
// (refuse, hang up, answer garbage, not answer) ending in a failed call, never a crash.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rack_device_server.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

// Runs CreateFileA, DeviceIoControl and CloseHandle against peers in the same process and checks
// return value, last error, byte count and buffer contents. Most tests go through the fixture:
// Serve starts a device server whose handlers record each request and then ask the test's callback
// for the reply, so a test can compare what the caller sent with what the peer saw. RawDevice
// takes the server's place where the reply bytes themselves must be malformed. Both kinds of peer
// listen on the socket dev/OrvHlth under the temporary root, so only one can hold that path at a
// time. The record is complete only once the server has been stopped.
constexpr DWORD kHealthIoctl = 0x0007220C;
// The two flags combine to 0x80000000 | 0x20000000 = 0xA0000000, the value the round-trip test
// expects the server to receive.
constexpr DWORD kHealthFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;

// The default access is read only, which matters for control codes that demand write access: those
// are refused on such a handle.
HANDLE OpenHealth(const char* name = "\\\\.\\OrvHlth", DWORD access = GENERIC_READ) {
  return CreateFileA(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kHealthFlags, nullptr);
}

// What the device server saw.
struct Seen {
  // Guards the three vectors, because the handlers append to them while the test body may be
  // reading.
  std::mutex mutex;
  std::vector<rackdev::OpenRequest> opens;
  std::vector<rackdev::IoctlRequest> ioctls;
  // Holds client ids, comparable with the client field of the recorded opens and I/O controls.
  std::vector<uint64_t> closes;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Fail points outlive a single test, so they are cleared on both sides: one left armed would
  // make an unrelated open or call fail.
  void SetUp() override { rackplat::FailPointsClear(); }
  void TearDown() override {
    // The server has to stop before the members go away: seen_ is declared last and so destroyed
    // first, while the handlers still point to it through this.
    server_.Stop();
    rackplat::FailPointsClear();
    ::unsetenv("RACKAGENT_DEVICE_TIMEOUT_MS");
  }

  // Serves OrvHlth: records every call and answers an I/O control with `answer`.
  void Serve(std::function<rackdev::IoctlReply(const rackdev::IoctlRequest&)> answer,
             std::function<rackdev::OpenReply(const rackdev::OpenRequest&)> open = nullptr) {
    rackdev::Handlers h;
    // The callbacks are captured by value because the handlers go on running after Serve has
    // returned; only the fixture itself is captured by pointer.
    h.open = [this, open](const rackdev::OpenRequest& r) {
      {
        // The inner block releases the lock before the callback runs, so a slow callback never
        // holds up a test that reads the record.
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.opens.push_back(r);
      }
      // Without an open callback the default reply accepts the open.
      return open ? open(r) : rackdev::OpenReply{};
    };
    h.ioctl = [this, answer](const rackdev::IoctlRequest& r) {
      {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.ioctls.push_back(r);
      }
      return answer(r);
    };
    h.close = [this](uint64_t client) {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.closes.push_back(client);
    };
    std::string error;
    ASSERT_EQ(server_.Start("OrvHlth", h, &error), ERROR_SUCCESS) << error;
  }

  // Declared first and therefore destroyed last, so the directory holding the socket outlasts the
  // server.
  racktest::TempRoot root_;
  rackdev::DeviceServer server_;
  Seen seen_;
};

TEST_F(DeviceTest, MissingDeviceFailsWithFileNotFound) {
  // Clearing the last error first keeps a code left by an earlier call from satisfying the check
  // below.
  SetLastError(0);
  EXPECT_EQ(OpenHealth(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A socket file left behind by a server that is gone is no device either.
  ASSERT_TRUE(rackplat::EnsureInstanceRoot());
  // The socket is bound but never listens. Closing the descriptor does not remove its file, so the
  // path exists while a connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root_.path() + "/dev/OrvHlth";
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  SetLastError(0);
  EXPECT_EQ(OpenHealth(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DeviceTest, NamesThatAreNoDeviceFailClearly) {
  // With a server running, a failure below comes from the name and not from a missing device.
  Serve([](const rackdev::IoctlRequest&) { return rackdev::IoctlReply{}; });
  const std::string longName = "\\\\.\\" + std::string(65, 'a');
  struct Case {
    const char* name;
    DWORD status;
  };
  const Case cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},
      {"C:\\data\\file.txt", ERROR_NOT_SUPPORTED},
      {"/etc/passwd", ERROR_NOT_SUPPORTED},
      {"OrvHlth", ERROR_NOT_SUPPORTED},
      {"\\\\.\\", ERROR_INVALID_NAME},
      {"\\\\.\\..\\run\\names.lock", ERROR_INVALID_NAME},
      {"\\\\.\\../dev/OrvHlth", ERROR_INVALID_NAME},
      {"\\\\.\\.OrvHlth", ERROR_INVALID_NAME},
      {"\\\\.\\Orv Hlth", ERROR_INVALID_NAME},
      {longName.c_str(), ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    SetLastError(0);
    EXPECT_EQ(OpenHealth(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.status);
  }
  EXPECT_TRUE(seen_.opens.empty());
}

TEST_F(DeviceTest, IoctlRoundTripWithHealthBlocks) {
  // Answers the read request (0xE801) with status 0, 40 bytes and a value, as a driver.
  Serve([](const rackdev::IoctlRequest& r) {
    rackdev::IoctlReply reply;
    reply.output.assign(288, 0);
    reply.output[1] = 0;
    reply.output[8] = 40;
    // Stored low byte first: bytes 12 to 15 read as 0x12345678.
    reply.output[12] = 0x78, reply.output[13] = 0x56, reply.output[14] = 0x34,
    reply.output[15] = 0x12;
    // The 40 data bytes fill offsets 32 to 71 with 1 to 40, so out[71] must be 40 and out[72]
    // still 0.
    for (int i = 0; i < 40; ++i) reply.output[32 + i] = static_cast<BYTE>(i + 1);
    reply.output[287] = r.input[0];  // echoes the function's low byte at the end
    return reply;
  });
  HANDLE h = OpenHealth();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

  BYTE in[288] = {};
  BYTE out[288];
  // The 0xEE fill proves that the zeros checked later were copied from the reply and not simply
  // left there.
  std::memset(out, 0xEE, sizeof out);
  in[0] = 0x01, in[1] = 0xE8;  // function 0xE801
  // Low byte first again: 0x00, 0x01 is 256, which is the 288-byte block less the 32 bytes in
  // front of the data.
  in[8] = 0x00, in[9] = 0x01;  // room: 256
  for (int i = 32; i < 288; ++i) in[i] = static_cast<BYTE>(i);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, kHealthIoctl, in, sizeof in, out, sizeof out, &returned, nullptr))
      << GetLastError();
  EXPECT_EQ(returned, 288u);
  EXPECT_EQ(out[8], 40);
  EXPECT_EQ(std::memcmp(out + 12, "\x78\x56\x34\x12", 4), 0);
  EXPECT_EQ(out[32], 1);
  EXPECT_EQ(out[71], 40);
  EXPECT_EQ(out[72], 0);
  EXPECT_EQ(out[287], 0x01);

  {
    // The scope ends before the handle is closed, because the close handler takes the same mutex.
    std::lock_guard<std::mutex> lock(seen_.mutex);
    ASSERT_EQ(seen_.opens.size(), 1u);
    EXPECT_EQ(seen_.opens[0].access, GENERIC_READ);
    EXPECT_EQ(seen_.opens[0].shareMode, FILE_SHARE_READ);
    EXPECT_EQ(seen_.opens[0].creationDisposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(seen_.opens[0].flagsAndAttributes, 0xA0000000u);
    ASSERT_EQ(seen_.ioctls.size(), 1u);
    EXPECT_EQ(seen_.ioctls[0].code, kHealthIoctl);
    EXPECT_EQ(seen_.ioctls[0].outputSize, 288u);
    EXPECT_EQ(seen_.ioctls[0].input, std::vector<BYTE>(in, in + sizeof in));
    EXPECT_EQ(seen_.ioctls[0].client, seen_.opens[0].client);
  }
  EXPECT_TRUE(CloseHandle(h));
  // The server learns of the close; the handle is gone.
  server_.Stop();
  // Read without the lock: this relies on Stop returning only after the close has been delivered
  // and no handler runs any more.
  EXPECT_EQ(seen_.closes, std::vector<uint64_t>{seen_.opens[0].client});
  // The old handle value must now fail as an invalid handle, before any device is involved.
  SetLastError(0);
  EXPECT_FALSE(
      DeviceIoControl(h, kHealthIoctl, in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceTest, DeviceStatusesAndShortOrLongOutput) {
  struct Case {
    const char* what;
    DWORD status;
    size_t produced;
    DWORD room;
    BOOL ok;
    DWORD error;
    DWORD returned;
  };
  // The returned count is the smaller of what was produced and the room: 300 bytes into 288 give
  // 288 and ERROR_MORE_DATA. A device error still delivers its bytes, here 8.
  const Case cases[] = {
      {"short output", ERROR_SUCCESS, 40, 288, TRUE, 0, 40},
      {"no output", ERROR_SUCCESS, 0, 288, TRUE, 0, 0},
      {"device error with bytes", ERROR_GEN_FAILURE, 8, 288, FALSE, ERROR_GEN_FAILURE, 8},
      {"more than the room", ERROR_SUCCESS, 300, 288, FALSE, ERROR_MORE_DATA, 288},
      {"no room at all", ERROR_SUCCESS, 4, 0, FALSE, ERROR_MORE_DATA, 0},
  };
  // Picks the row for both sides. The test advances it only between calls, so the handler answers
  // from the row being checked; it is atomic because both sides read it.
  std::atomic<size_t> next{0};
  Serve([&](const rackdev::IoctlRequest&) {
    const Case& c = cases[next.load()];
    rackdev::IoctlReply reply;
    reply.status = c.status;
    reply.output.assign(c.produced, 0x5A);
    return reply;
  });
  HANDLE h = OpenHealth();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (; next.load() < std::size(cases); ++next) {
    const Case& c = cases[next.load()];
    SCOPED_TRACE(c.what);
    BYTE out[288] = {};
    // A preset no row expects, so even a count of 0 must have been written by the call.
    DWORD returned = 12345;
    SetLastError(0);
    // With no room the pointer is null as well, which is valid only together with a size of 0.
    EXPECT_EQ(DeviceIoControl(h, kHealthIoctl, nullptr, 0, c.room ? out : nullptr, c.room,
                              &returned, nullptr),
              c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(returned, c.returned);
    if (c.returned > 0) {
      EXPECT_EQ(out[c.returned - 1], 0x5A);
    }
    // The byte just past the returned count must be untouched; a full buffer has no such byte to
    // look at.
    if (c.returned < sizeof out) {
      EXPECT_EQ(out[c.returned], 0);
    }
  }
  CloseHandle(h);
}

TEST_F(DeviceTest, OpenRefusedOrHungUpFails) {
  int opens = 0;
  Serve([](const rackdev::IoctlRequest&) { return rackdev::IoctlReply{}; },
        [&opens](const rackdev::OpenRequest&) {
          rackdev::OpenReply reply;
          // The first open is refused with a status, the second gets no reply at all, and the two
          // must give different errors.
          if (opens++ == 0)
            reply.status = ERROR_ACCESS_DENIED;
          else
            reply.hangUp = true;
          return reply;
        });
  SetLastError(0);
  EXPECT_EQ(OpenHealth(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(0);
  EXPECT_EQ(OpenHealth(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // Stopping first makes sure that a late close would already be in the record.
  server_.Stop();
  EXPECT_TRUE(seen_.closes.empty());  // neither open made a handle
}

TEST_F(DeviceTest, ServerThatHangsUpFailsTheCallAndLaterOnes) {
  Serve([](const rackdev::IoctlRequest& r) {
    rackdev::IoctlReply reply;
    // Only this code makes the server hang up; code 1 gets four bytes, which shows that the
    // connection worked before.
    reply.hangUp = r.code == 0x0DEA;
    reply.output.assign(4, 1);
    return reply;
  });
  HANDLE h = OpenHealth();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE out[4];
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(h, 0x0DEA, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(returned, 0u);
  SetLastError(0);
  // Code 1 succeeded earlier, but the connection is gone for good: the handle does not reconnect,
  // although the server still accepts new opens.
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(CloseHandle(h));

  // A server that stops under an open handle.
  h = OpenHealth();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  server_.Stop();
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(CloseHandle(h));
  // A new open reports a missing device, where the old handle reported a broken pipe.
  EXPECT_EQ(OpenHealth(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A peer that speaks the wire form wrongly: it accepts the open and then answers the
// first I/O control with the scripted bytes (or nothing) and waits for the hang-up.
class RawDevice {
 public:
  // With closeAfter the peer hangs up right after the answer, so a short answer ends in a broken
  // pipe; without it the connection stays open and silent.
  explicit RawDevice(std::vector<uint8_t> answer, bool closeAfter)
      : answer_(std::move(answer)), closeAfter_(closeAfter) {
    EXPECT_TRUE(rackplat::EnsureInstanceRoot());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = rackplat::InstanceRoot() + "/dev/OrvHlth";
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts in the constructor, before the thread, so a client can connect at once and
    // wait in the backlog until accept runs.
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawDevice() {
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown before this makes a blocked accept return, without which the join would hang if
    // no client came. A client that did connect must have closed its handle by now, since Run may
    // be waiting for that.
    thread_.join();
    ::close(listen_);
  }

 private:
  // Reads and discards exactly n bytes. A stream may deliver them in pieces, hence the loop; a
  // hang-up or an error ends it with false.
  static bool ReadN(int fd, size_t n) {
    std::vector<uint8_t> buf(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void Run() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // A well-formed reply accepting the open. Its last four bytes are the output size, low byte
    // first, here 0.
    const uint8_t ok[12] = {0x52, 0x44, 0x45, 0x56, 0, 0, 0, 0, 0, 0, 0, 0};
    // The order follows the exchange: 24 bytes of open request, the acceptance, then the first 20
    // bytes of the I/O control. MSG_NOSIGNAL keeps a vanished client from killing the test process
    // with SIGPIPE.
    if (ReadN(fd, 24) && ::send(fd, ok, sizeof ok, MSG_NOSIGNAL) == sizeof ok && ReadN(fd, 20)) {
      if (!answer_.empty()) (void)!::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (!closeAfter_) {
        char c;
        // Swallows the rest of the request and returns only when the client closes or the
        // connection fails.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
      }
    }
    ::close(fd);
  }
  std::vector<uint8_t> answer_;
  bool closeAfter_;
  int listen_ = -1;
  std::thread thread_;
};

TEST_F(DeviceTest, GarbageOrSilenceFromTheDeviceFailsTheCall) {
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    bool closeAfter;
    DWORD error;
  };
  // The sizes are low byte first: 0x21, 1 is 289, one more than the 288 asked for, while 0x20, 1
  // is exactly 288 but only three bytes follow. An impossible size is refused at once, whereas
  // missing bytes show only when the peer hangs up.
  const Case cases[] = {
      {"wrong magic", {'J', 'U', 'N', 'K', 0, 0, 0, 0, 0, 0, 0, 0}, false, ERROR_IO_DEVICE},
      {"more output than asked",
       {0x52, 0x44, 0x45, 0x56, 0, 0, 0, 0, 0x21, 1, 0, 0},
       false,
       ERROR_IO_DEVICE},
      {"a size of 4 GiB",
       {0x52, 0x44, 0x45, 0x56, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
       false,
       ERROR_IO_DEVICE},
      {"a reply cut short", {0x52, 0x44, 0x45}, true, ERROR_BROKEN_PIPE},
      {"output cut short",
       {0x52, 0x44, 0x45, 0x56, 0, 0, 0, 0, 0x20, 1, 0, 0, 1, 2, 3},
       true,
       ERROR_BROKEN_PIPE},
      {"hang-up", {}, true, ERROR_BROKEN_PIPE},
      {"no answer", {}, false, ERROR_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own peer. Its destructor runs at the end of the iteration, after the
    // handle is closed and the socket file removed, so the next row can bind the same path.
    RawDevice device(c.answer, c.closeAfter);
    HANDLE h = OpenHealth();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    BYTE in[288] = {};
    BYTE out[288] = {};
    DWORD returned = 7;
    // Only the call that gets no answer is meant to run out of time: the others wait
    // with the default, however late the peer's thread answers.
    if (c.error == ERROR_TIMEOUT) ::setenv("RACKAGENT_DEVICE_TIMEOUT_MS", "200", 1);
    SetLastError(0);
    EXPECT_FALSE(
        DeviceIoControl(h, kHealthIoctl, in, sizeof in, out, sizeof out, &returned, nullptr));
    ::unsetenv("RACKAGENT_DEVICE_TIMEOUT_MS");
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(CloseHandle(h));
    ::unlink((root_.path() + "/dev/OrvHlth").c_str());
  }
}

TEST_F(DeviceTest, FailPointsAndBadArguments) {
  Serve([](const rackdev::IoctlRequest&) { return rackdev::IoctlReply{}; });
  // Each entry gives an error code and how many times it applies: the first open fails with 5, the
  // first I/O control with 31, and the next of each succeeds. The lower-case orvhlth must match
  // too.
  ASSERT_TRUE(rackplat::FailPointsSet("CreateFile:orvhlth=5x1;DeviceIoControl:OrvHlth=31x1"));
  SetLastError(0);
  EXPECT_EQ(OpenHealth(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 5u);
  HANDLE h = OpenHealth();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  BYTE buf[8] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, 1, buf, sizeof buf, buf, sizeof buf, &returned, nullptr));
  EXPECT_EQ(GetLastError(), 31u);
  EXPECT_TRUE(DeviceIoControl(h, 1, buf, sizeof buf, buf, sizeof buf, &returned, nullptr));
  {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    // One open, although two were tried: the injected failure came before the server was
    // contacted.
    EXPECT_EQ(seen_.opens.size(), 1u);
    EXPECT_EQ(seen_.ioctls.size(), 1u);  // the failed call never reached the device
  }

  // Only has to be non-null, since the call is refused for having it at all.
  OVERLAPPED* overlapped = reinterpret_cast<OVERLAPPED*>(buf);
  // Windows control code layout: device type from bit 16, required access at bits 14 and 15,
  // function from bit 2. This gives 0x00226000 with read access; the next line gives 0x0022A004
  // with write access.
  const DWORD readCode = (0x22u << 16) | (1u << 14) | (0x800u << 2);
  const DWORD writeCode = (0x22u << 16) | (2u << 14) | (0x801u << 2);
  struct Case {
    const char* what;
    DWORD code;
    void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    OVERLAPPED* overlapped;
    DWORD error;
  };
  // The 1 MiB row claims 1048577 bytes while buf has 8, so the size must be refused before any
  // input is read.
  const Case cases[] = {
      {"input missing", 1, nullptr, 4, buf, 8, nullptr, ERROR_INVALID_PARAMETER},
      {"output missing", 1, buf, 4, nullptr, 8, nullptr, ERROR_INVALID_PARAMETER},
      {"input over 1 MiB", 1, buf, (1u << 20) + 1, buf, 8, nullptr, ERROR_INVALID_PARAMETER},
      {"overlapped", 1, buf, 4, buf, 8, overlapped, ERROR_NOT_SUPPORTED},
      {"write access on a read handle", writeCode, buf, 4, buf, 8, nullptr, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(
        DeviceIoControl(h, c.code, c.in, c.inSize, c.out, c.outSize, &returned, c.overlapped));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The same handle still works after all the refusals, and the read access it was opened with
  // satisfies this code.
  EXPECT_TRUE(DeviceIoControl(h, readCode, buf, 4, buf, 8, &returned, nullptr));
  EXPECT_TRUE(CloseHandle(h));

  // Device names compare without regard to case, as on Windows.
  h = OpenHealth("\\\\.\\ORVHLTH", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // The code refused on the read-only handle passes here, because this open also asked for write
  // access.
  EXPECT_TRUE(DeviceIoControl(h, writeCode, buf, 4, buf, 8, &returned, nullptr));
  EXPECT_TRUE(CloseHandle(h));

  // An open handle of another kind counts as invalid for an I/O control.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(event, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

TEST_F(DeviceTest, ServerSocketIsPrivateAndOnlyOneServerHoldsAName) {
  Serve([](const rackdev::IoctlRequest&) { return rackdev::IoctlReply{}; });
  struct stat st;
  ASSERT_EQ(::stat(server_.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect to the device.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  rackdev::DeviceServer second;
  std::string error;
  // The name is taken while server_ runs. A failed Start leaves second usable for the further
  // attempts below.
  EXPECT_EQ(second.Start("OrvHlth", {}, &error), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(error.empty());
  // The name rules hold on the serving side too; this one would put the socket outside dev/.
  EXPECT_EQ(second.Start("../escape", {}, &error), static_cast<DWORD>(ERROR_INVALID_NAME));

  server_.Stop();
  EXPECT_NE(::stat((root_.path() + "/dev/OrvHlth").c_str(), &st), 0);  // removed with the server

  // A file that is not a socket is never replaced.
  std::string plain = root_.path() + "/dev/Plain";
  FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(second.Start("Plain", {}, &error), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The file must still be there, and still be a regular file, after the refused start.
  EXPECT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
