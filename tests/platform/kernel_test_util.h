// Fixture shared by the kernel tests: a private instance root, a fast clock, no fail
// points left over.
#ifndef RACK_KERNEL_TEST_UTIL_H
#define RACK_KERNEL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>

#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace kerneltest {

using racktest::kLongWait;

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<racktest::TempRoot>();
    rackplat::ClockSetScale(0.01);
    rackplat::FailPointsClear();
  }
  void TearDown() override {
    rackplat::FailPointsClear();
    rackplat::ClockStopRecording();
    root_.reset();
  }
  const std::string& root() const { return root_->path(); }

 private:
  std::unique_ptr<racktest::TempRoot> root_;
};

// True when the object is signalled now; claims it (an auto-reset event loses its signal).
inline bool Signalled(HANDLE h) {
  return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

}  // namespace kerneltest

#endif
