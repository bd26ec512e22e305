// capturedStdout: runs an action with standard output captured (gtest's capturer) and
// gives what it printed; a failure of the action still ends the capture.
//
// Thread contract: one capture at a time in the process; output of other threads
// while it runs is captured too.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace QelTest {

template <class F>
std::string capturedStdout(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace QelTest
