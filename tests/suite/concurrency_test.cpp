// Threads at once (run under ThreadSanitizer too): reports from many threads all land in
// the log; one device server serves many clients, and one handle shared by threads
// keeps every reply with its own request; a server stops while clients are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovsrvutl.h"
#include "rack_device_server.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 25;

// Answers with the input reversed, so a reply proves which request it belongs to.
rackdev::Handlers Reverser() {
  rackdev::Handlers h;
  h.ioctl = [](const rackdev::IoctlRequest& r) {
    rackdev::IoctlReply reply;
    reply.output.assign(r.input.rbegin(), r.input.rend());
    return reply;
  };
  return h;
}

TEST(SuiteConcurrency, ReportsFromManyThreadsAreAllRecorded) {
  racktest::TempRoot root;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        SetLastError(static_cast<DWORD>(t));
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (OrvMgmtReportError(0x84351607u, text.c_str(), static_cast<DWORD>(i)) != 0) ++failures;
        if (GetLastError() != static_cast<DWORD>(t)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<rackplat::EventLogRecord> records;
  ASSERT_EQ(rackplat::EventLogRead(&records), ERROR_SUCCESS);
  std::set<std::string> seen;
  for (const auto& r : records)
    if (r.source == "ovsrvutl" && !r.strings.empty()) seen.insert(r.strings[0]);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(SuiteConcurrency, OneServerManyClientsAndASharedHandle) {
  racktest::TempRoot root;
  rackdev::DeviceServer server;
  std::string error;
  ASSERT_EQ(server.Start("Reverse", Reverser(), &error), ERROR_SUCCESS) << error;

  HANDLE shared =
      CreateFileA("\\\\.\\Reverse", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE) << GetLastError();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, shared, &wrong] {
      // Every other thread has a handle of its own; the rest share one.
      HANDLE own = (t % 2 == 0) ? CreateFileA("\\\\.\\Reverse", GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr)
                                : shared;
      if (own == INVALID_HANDLE_VALUE) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        BYTE in[64], out[64] = {};
        for (int k = 0; k < 64; ++k) in[k] = static_cast<BYTE>(t * 31 + i * 7 + k);
        DWORD n = 0;
        if (!DeviceIoControl(own, 1, in, sizeof in, out, sizeof out, &n, nullptr) || n != 64) {
          ++wrong;
          continue;
        }
        for (int k = 0; k < 64; ++k)
          if (out[k] != in[63 - k]) {
            ++wrong;
            break;
          }
      }
      if (own != shared) CloseHandle(own);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  CloseHandle(shared);
}

TEST(SuiteConcurrency, StopWhileClientsAreBusy) {
  racktest::TempRoot root;
  rackdev::DeviceServer server;
  ASSERT_EQ(server.Start("Reverse", Reverser()), ERROR_SUCCESS);
  std::atomic<bool> go{true};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      HANDLE h = CreateFileA("\\\\.\\Reverse", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return;
      BYTE buf[16] = {};
      DWORD n = 0;
      while (go.load() && DeviceIoControl(h, 1, buf, sizeof buf, buf, sizeof buf, &n, nullptr))
        ++calls;
      CloseHandle(h);
    });
  }
  while (calls.load() < 40) std::this_thread::yield();
  server.Stop();  // every client's next call fails; nothing hangs
  for (auto& th : threads) th.join();
  go = false;
  EXPECT_FALSE(server.running());
}

}  // namespace
