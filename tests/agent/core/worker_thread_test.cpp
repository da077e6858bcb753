// The worker-thread check: a worker-only operation on another thread than the running
// worker aborts; on the worker, without a worker, or after the worker ended it passes.
#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <memory>

#include "model/builders.h"
#include "rack_platform.h"
#include "test_support.h"

namespace {

// A thread that runs until it is let go, standing in for the worker.
class FakeWorker {
 public:
  explicit FakeWorker(AgentContext* context) : context_(context) {
    release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    checked_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    thread_ = CreateThread(nullptr, 0, &FakeWorker::Run, this, 0, &id);
    context_->workerThread = thread_;
    PublishWorkerThreadId(context_, id);
  }
  ~FakeWorker() {
    End();
    CloseHandle(thread_);
    CloseHandle(release_);
    CloseHandle(checked_);
  }
  // Waits until the thread has run the check on itself.
  bool CheckedItself() { return WaitForSingleObject(checked_, 20000) == WAIT_OBJECT_0; }
  void End() {
    SetEvent(release_);
    WaitForSingleObject(thread_, 20000);
  }

 private:
  static DWORD WINAPI Run(LPVOID parameter) {
    auto* self = static_cast<FakeWorker*>(parameter);
    // The id is published after the thread starts; the check waits for it.
    while (PublishedWorkerThreadId(self->context_) == 0) Sleep(1);
    CheckWorkerThread(self->context_, "the worker itself");
    SetEvent(self->checked_);
    WaitForSingleObject(self->release_, INFINITE);
    return 0;
  }

  AgentContext* context_;
  HANDLE release_ = nullptr;
  HANDLE checked_ = nullptr;
  HANDLE thread_ = nullptr;
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  racktest::TempRoot root_;
  std::unique_ptr<AgentContext> context_ = std::make_unique<AgentContext>();
};

TEST_F(WorkerThreadTest, AnyThreadMayCallWithoutAWorker) {
  CheckWorkerThread(context_.get(), "no worker");
}

TEST_F(WorkerThreadTest, TheRunningWorkerPassesAndAnotherThreadAborts) {
  FakeWorker worker(context_.get());
  ASSERT_TRUE(worker.CheckedItself());
  EXPECT_DEATH(CheckWorkerThread(context_.get(), "RunPoll"), "RunPoll called on thread");
}

TEST_F(WorkerThreadTest, AnEndedWorkerNamesNobody) {
  FakeWorker worker(context_.get());
  ASSERT_TRUE(worker.CheckedItself());
  worker.End();
  CheckWorkerThread(context_.get(), "after the worker");
}

// The operations that their headers call worker-only carry the check in debug and
// sanitizer builds.
TEST_F(WorkerThreadTest, WorkerOnlyOperationsCheckTheirThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug and sanitizer builds only";
#else
  AgentContext* context = TheAgentContext();
  FakeWorker worker(context);
  ASSERT_TRUE(worker.CheckedItself());
  auto image = std::make_unique<PollImage>();
  AssetRecord asset{};
  DWORD present = 0;
  EXPECT_DEATH(BuildAssetRecord(image.get(), &asset, &present), "BuildAssetRecord called");
  worker.End();
  EXPECT_EQ(0u, BuildAssetRecord(image.get(), &asset, &present));
  PublishWorkerThreadId(context, 0);
  context->workerThread = nullptr;
#endif
}

}  // namespace
