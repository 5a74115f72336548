/*
 * Checks that a live ScopedMessageCapture takes every showMessageBox text in place of the
 * installed presenter, including text shown from another thread. It also checks that the earlier
 * presenter is back once the capture ends.
 */
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

#include <thread>

namespace stationhub::platform {
namespace {

TEST(MessageBox, CaptureCollectsMessagesFromAnyThreadAndRestoresThePresenter) {
  int outerCalls = 0;
  auto previous = setMessagePresenter([&](std::string_view) { ++outerCalls; });
  {
    ScopedMessageCapture capture;
    showMessageBox("Failed to create socket.");
    std::thread([] { showMessageBox("Can NOT open log file"); }).join();
    EXPECT_EQ(capture.count(), 2u);
    EXPECT_TRUE(capture.contains("Failed to create socket."));
    EXPECT_TRUE(capture.contains("Can NOT open log file"));
    EXPECT_EQ(outerCalls, 0);
  }
  showMessageBox("after");
  EXPECT_EQ(outerCalls, 1);
  // Puts back the presenter that was installed before this test, since setMessagePresenter
  // returned it.
  setMessagePresenter(std::move(previous));
}

}  // namespace
}  // namespace stationhub::platform
