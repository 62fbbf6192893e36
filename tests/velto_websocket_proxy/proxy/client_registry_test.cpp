// The silence rule of the client registry, with time given as values of the monotonic clock.
#include "client_registry.h"

#include <gtest/gtest.h>

namespace velto::websocket {
namespace {

using std::chrono::milliseconds;

// The tests pass every time in as an argument, so a 30 s window is checked without sleeping.
constexpr milliseconds kLimit{30000};
// Only offsets from this point matter; the start lies well above zero.
const platform::MonotonicTime kStart = platform::MonotonicTime(std::chrono::hours(100));

TEST(ClientRegistry, AClientIsSilentOnlyOnceMoreThanTheLimitPassed) {
  struct Case {
    milliseconds quiet;
    bool silent;
  };
  for (const Case c : {Case{milliseconds(0), false}, Case{milliseconds(29999), false}, Case{milliseconds(30000), false},
                       Case{milliseconds(30001), true}}) {
    ClientRegistry registry;
    registry.add(7, kStart);
    // The limit itself still counts as alive: 30000 ms of quiet gives an empty list, 30001 ms
    // gives one entry. With one client registered, the size alone settles it.
    EXPECT_EQ(registry.silentClients(kStart + c.quiet, kLimit).size(), c.silent ? 1u : 0u) << c.quiet.count();
  }
}

TEST(ClientRegistry, EveryRecordOfAKnownClientRestartsItsWindow) {
  ClientRegistry registry;
  registry.add(7, kStart);
  registry.add(8, kStart);
  ASSERT_NE(registry.touch(7, kStart + milliseconds(20000)), nullptr);
  EXPECT_EQ(registry.touch(9, kStart + milliseconds(20000)), nullptr)
      << "unknown clients are not registered by a record";
  // At 40000 ms client 7 has been quiet for 20000 ms since its touch, client 8 for the full 40000
  // ms since add(), so only 8 exceeds the limit.
  EXPECT_EQ(registry.silentClients(kStart + milliseconds(40000), kLimit), std::vector<std::uint32_t>{8});
  registry.add(8, kStart + milliseconds(40000));  // registering again refreshes, it adds nobody
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_TRUE(registry.silentClients(kStart + milliseconds(40000), kLimit).empty());
}

}  // namespace
}  // namespace velto::websocket
