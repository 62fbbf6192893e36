// Shared set-up of the REST client tests: the fake host installed, fixed endpoints, no
// throttling unless a test asks for it, and an order counter block of this test program's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

#include "plugin/core/plugin_settings.h"
#include "plugin/rest/response.h"
#include "tests/support/fake_host.h"

namespace kavory::testing {

inline const std::string kLive = "https://live.test";
inline const std::string kPaper = "https://paper.test";
inline const std::string kData = "https://data.test";

// A block name no other test program on the machine uses at the same time.
inline std::string uniqueBlockName(const std::string& base) {
  return base + "Test" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// T::open for what a test needs (a client, a throttler, an order counter, each on a machine-wide
// block): one that cannot be had fails the test with its reason and is null.
template <class T, class... Args>
std::unique_ptr<T> openOrFail(Args&&... args) {
  Status failure;
  std::unique_ptr<T> opened = T::open(std::forward<Args>(args)..., failure);
  if (!opened) ADD_FAILURE() << failure.message;
  return opened;
}

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    settings().liveUrl = kLive;
    settings().paperUrl = kPaper;
    settings().dataUrl = kData;
    settings().paidDataPlan = true;
    host_.install();
  }
  void TearDown() override {
    EXPECT_EQ(host_.transferProblems(), "");
    settings() = saved_;
  }

  FakeHost host_;
  PluginSettings saved_;
};

}  // namespace kavory::testing
