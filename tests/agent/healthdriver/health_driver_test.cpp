// NotifyHealthDriver, HealthRead and HealthWrite against a device server that answers as
// each case says and records every block it was sent.
#include "healthdriver/health_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "rack_device_server.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

// Reads four bytes, low byte first: 78 56 34 12 gives 0x12345678. The top byte is cast before its
// shift because a BYTE promotes to a signed int, which a value of 0x80 or more shifted by 24 would
// overflow. The index is unchecked, so offset + 4 must not exceed the block's size.
DWORD Word(const std::vector<BYTE>& block, size_t offset) {
  return block[offset] | block[offset + 1] << 8 | block[offset + 2] << 16 |
         static_cast<DWORD>(block[offset + 3]) << 24;
}

// The inverse of Word, with the same byte order and the same unchecked range; the block must
// already have its full size.
void PutWord(std::vector<BYTE>* block, size_t offset, DWORD value) {
  for (int i = 0; i < 4; ++i) (*block)[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

// How the device answers one function.
struct Answer {
  BYTE status = 0;
  // Copied into the reply as it stands, not limited to the 256 data bytes, so a case can claim
  // 300.
  DWORD length = 0;
  DWORD value = 0;
  BYTE fill = 0;  // data byte i is fill + i
};

// Handlers record into opens_ and requests_ while the test body waits in the code under test;
// mutex_ guards both vectors and release_.
class HealthDriverTest : public ::testing::Test {
 protected:
  // A read handler may still be parked on released_, so it is let go before the server is stopped.
  // Setting release_ under the mutex keeps a handler that has just tested it from missing the
  // notification.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.Stop();
    ::unsetenv("RACKAGENT_DEVICE_TIMEOUT_MS");
  }

  void Serve(Answer read, Answer write, bool readHangs = false) {
    rackdev::Handlers h;
    h.open = [this](const rackdev::OpenRequest& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      opens_.push_back(r);
      return rackdev::OpenReply{};
    };
    // The answers are captured by value because the handler outlives this call.
    h.ioctl = [this, read, write, readHangs](const rackdev::IoctlRequest& r) {
      // A unique_lock, since the wait below has to give the mutex up; Requests() can then still be
      // called while a read hangs.
      std::unique_lock<std::mutex> lock(mutex_);
      // Recorded before the possible hang, so an unanswered read is counted too.
      requests_.push_back(r);
      // The size is tested first because Word does not check its range. Whatever is not a read
      // gets the write's answer.
      bool isRead = r.input.size() >= 4 && Word(r.input, 0) == HEALTH_FUNCTION_READ;
      if (isRead && readHangs) released_.wait(lock, [this] { return release_; });
      const Answer& a = isRead ? read : write;
      rackdev::IoctlReply reply;
      reply.output.assign(HEALTH_BLOCK_SIZE, 0);
      reply.output[1] = a.status;
      PutWord(&reply.output, 8, a.length);
      PutWord(&reply.output, 12, a.value);
      // The data area is filled to its end whatever length the answer claims, so bytes used beyond
      // that length show up as nonzero.
      for (size_t i = 32; i < HEALTH_BLOCK_SIZE; ++i)
        reply.output[i] = static_cast<BYTE>(a.fill + (i - 32));
      return reply;
    };
    std::string error;
    ASSERT_EQ(ERROR_SUCCESS, server_.Start("OrvHlth", h, &error)) << error;
  }

  std::vector<rackdev::IoctlRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  racktest::TempRoot root_;
  // Destroyed after the members declared below it, which its handlers use; TearDown therefore
  // stops it while they still exist.
  rackdev::DeviceServer server_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<rackdev::OpenRequest> opens_;
  std::vector<rackdev::IoctlRequest> requests_;
};

TEST_F(HealthDriverTest, WithoutTheDeviceNothingIsSent) {
  EXPECT_EQ(0u, NotifyHealthDriver());
  // A server that exists but refuses the open: no request either.
  rackdev::Handlers h;
  h.open = [](const rackdev::OpenRequest&) { return rackdev::OpenReply{ERROR_ACCESS_DENIED}; };
  h.ioctl = [this](const rackdev::IoctlRequest& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
    return rackdev::IoctlReply{};
  };
  ASSERT_EQ(ERROR_SUCCESS, server_.Start("OrvHlth", h));
  EXPECT_EQ(0u, NotifyHealthDriver());
  EXPECT_TRUE(Requests().empty());
}

// A read with status 0 and a length up to 256 is followed by a write, whose status then decides
// the result: 0x87 gives 4, 0x88 gives 7, 0x55 still gives 0. Otherwise the read alone decides,
// and a length of 300 gives 127 despite its status 0.
TEST_F(HealthDriverTest, ExchangeFollowsTheReadStatus) {
  struct Case {
    const char* name;
    Answer read;
    Answer write;
    DWORD result;    // of NotifyHealthDriver
    bool writeSent;  // the read's data went back
  };
  const Case cases[] = {
      {"read done, write done", {0, 40, 0x12345678, 1}, {0}, 0, true},
      {"read done, write answers 0x55", {0, 40, 7, 1}, {0x55}, 0, true},
      {"read done, write answers 0x87", {0, 16, 7, 1}, {0x87}, 4, true},
      {"read done, write answers 0x88", {0, 16, 7, 1}, {0x88}, 7, true},
      {"read done with no data", {0, 0, 9, 1}, {0}, 0, true},
      {"read done with the whole block", {0, 256, 9, 1}, {0}, 0, true},
      {"read answers 0x88", {0x88, 40, 7, 1}, {0}, 3, false},
      {"read answers 0x87", {0x87, 40, 7, 1}, {0}, 1, false},
      {"read answers 0x55", {0x55, 40, 7, 1}, {0}, 127, false},
      {"read returns 300 bytes", {0, 300, 7, 1}, {0}, 127, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopped before the vectors are cleared, as the clearing takes no lock.
    server_.Stop();
    requests_.clear();
    opens_.clear();
    Serve(c.read, c.write);
    EXPECT_EQ(c.result, NotifyHealthDriver());
    std::vector<rackdev::IoctlRequest> requests = Requests();
    // Fatal on a mismatch, because requests[0] and requests[1] are indexed below.
    ASSERT_EQ(c.writeSent ? 2u : 1u, requests.size());
    ASSERT_EQ(1u, opens_.size());
    EXPECT_EQ(GENERIC_READ, opens_[0].access);
    EXPECT_EQ(FILE_SHARE_READ, opens_[0].shareMode);
    EXPECT_EQ(static_cast<DWORD>(OPEN_EXISTING), opens_[0].creationDisposition);
    EXPECT_EQ(0xA0000000u, opens_[0].flagsAndAttributes);

    const rackdev::IoctlRequest& read = requests[0];
    EXPECT_EQ(HEALTH_IOCTL_CODE, read.code);
    ASSERT_EQ(HEALTH_BLOCK_SIZE, read.input.size());
    EXPECT_EQ(HEALTH_BLOCK_SIZE, read.outputSize);
    EXPECT_EQ(0xE801u, Word(read.input, 0));
    EXPECT_EQ(0u, Word(read.input, 4));
    // The read offers its full capacity here; the reply carries the returned length at the same
    // offset.
    EXPECT_EQ(256u, Word(read.input, 8));
    EXPECT_EQ(0u, Word(read.input, 12));
    for (size_t i = 16; i < HEALTH_BLOCK_SIZE; ++i) ASSERT_EQ(0, read.input[i]) << i;
    if (!c.writeSent) continue;

    // The write-back: exactly the bytes the read returned, with its value at offset 12.
    const rackdev::IoctlRequest& write = requests[1];
    EXPECT_EQ(HEALTH_IOCTL_CODE, write.code);
    ASSERT_EQ(HEALTH_BLOCK_SIZE, write.input.size());
    EXPECT_EQ(0xE802u, Word(write.input, 0));
    EXPECT_EQ(0u, Word(write.input, 4));
    EXPECT_EQ(c.read.length, Word(write.input, 8));
    EXPECT_EQ(c.read.value, Word(write.input, 12));
    for (size_t i = 16; i < 32; ++i) EXPECT_EQ(0, write.input[i]) << i;
    // With length 40 and fill 1, bytes 32 to 71 hold 1 to 40 and the rest must be zero, although
    // the device's reply had data there too.
    for (size_t i = 0; i < 256; ++i) {
      BYTE expected = i < c.read.length ? static_cast<BYTE>(c.read.fill + i) : 0;
      ASSERT_EQ(expected, write.input[32 + i]) << i;
    }
  }
}

// Status 0x88 still delivers length and value but no data; 0x87 gives length 0 and a value of all
// ones. The two cases with result 127 end with 256 and 0, equal to what the caller passed in.
TEST_F(HealthDriverTest, ReadResultsFillLengthValueAndBuffer) {
  struct Case {
    const char* name;
    Answer read;
    DWORD result;
    DWORD length;
    DWORD value;
    bool data;  // the buffer holds the returned bytes (else zero)
  };
  const Case cases[] = {
      {"status 0", {0, 40, 0xCAFE, 1}, 0, 40, 0xCAFE, true},
      {"status 0x88", {0x88, 40, 0xCAFE, 1}, 3, 40, 0xCAFE, false},
      {"status 0x87", {0x87, 40, 0xCAFE, 1}, 1, 0, 0xFFFFFFFFu, false},
      {"status 0x55", {0x55, 40, 0xCAFE, 1}, 127, 256, 0, false},
      {"length 300", {0, 300, 0xCAFE, 1}, 127, 256, 0, false},
  };
  Answer read;
  Serve(read, Answer{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Stop();
    Serve(c.read, Answer{});
    HANDLE device = CreateFileA(HEALTH_DEVICE_NAME, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, HEALTH_OPEN_FLAGS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    BYTE buffer[257];
    // A nonzero pattern, so that the zeros expected after a failed read, or past the returned
    // length, prove that the buffer was cleared.
    std::memset(buffer, 0xEE, sizeof(buffer));
    // In: the room in the buffer. Out: the number of bytes returned.
    DWORD length = 256;
    DWORD value = 0;
    EXPECT_EQ(c.result, HealthRead(device, buffer, &length, 0, &value));
    EXPECT_EQ(c.length, length);
    EXPECT_EQ(c.value, value);
    for (DWORD i = 0; i < 256; ++i) {
      BYTE expected = c.data && i < c.length ? static_cast<BYTE>(c.read.fill + i) : 0;
      ASSERT_EQ(expected, buffer[i]) << i;
    }
    EXPECT_EQ(0xEE, buffer[256]) << "nothing is written past the 256 bytes";
    CloseHandle(device);
  }
}

TEST_F(HealthDriverTest, WriteLongerThanTheBlockIsRefusedWithoutARequest) {
  Serve(Answer{}, Answer{});
  HANDLE device = CreateFileA(HEALTH_DEVICE_NAME, GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, HEALTH_OPEN_FLAGS, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, device);
  BYTE buffer[256] = {};
  // One byte more than a block's data, and more than this buffer holds, so the refusal has to come
  // before any copying.
  EXPECT_EQ(127u, HealthWrite(device, buffer, 1, 257));
  EXPECT_TRUE(Requests().empty());
  CloseHandle(device);
}

TEST_F(HealthDriverTest, DeviceThatNeverAnswersReleasesTheCallerAtTheDeviceTimeOut) {
  // The one wait here that is meant to run out.
  ::setenv("RACKAGENT_DEVICE_TIMEOUT_MS", "200", 1);
  // The read's handler stays parked until TearDown, so only the time-out can end the call.
  Serve(Answer{}, Answer{}, /*readHangs=*/true);
  EXPECT_EQ(127u, NotifyHealthDriver());
  EXPECT_EQ(1u, Requests().size()) << "no write after a read that failed";
}

TEST_F(HealthDriverTest, FailedIoControlIsResult127) {
  Serve(Answer{}, Answer{});
  // The call fails before it reaches the server, and its error 31 is not passed on: the result is
  // 127.
  ASSERT_TRUE(rackplat::FailPointsSet("DeviceIoControl=31"));
  EXPECT_EQ(127u, NotifyHealthDriver());
  // Cleared so that the failure does not carry over into later tests; the check above is
  // non-fatal, so this line is reached even when it fails.
  rackplat::FailPointsClear();
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
