/*
 * Raises SIGINT and SIGTERM in the test process itself and checks that each one sets a flag which
 * stays readable until cleared.
 */
#include "platform/interrupt.h"

#include <csignal>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(InterruptTest, interruptSignalsRaiseTheFlagInsteadOfEndingTheProcess) {
  watchInterrupts();
  watchInterrupts();  // a second call changes nothing
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    clearInterrupt();
    EXPECT_FALSE(interruptRequested());
    ASSERT_EQ(std::raise(signal), 0);
    EXPECT_TRUE(interruptRequested());
    clearInterrupt();
    EXPECT_FALSE(interruptRequested());
  }
}

}  // namespace
}  // namespace platform
