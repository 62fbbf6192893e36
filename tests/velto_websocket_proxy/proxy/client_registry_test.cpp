// The silence rule of the client registry, with time given as values.
#include "client_registry.h"

#include <gtest/gtest.h>

namespace velto::websocket {
namespace {

constexpr std::uint64_t kLimit = 30000;
// Far above both the limit and the 60000 that the last test subtracts, so no unsigned time in
// these tests wraps below zero.
constexpr std::uint64_t kStart = 1'700'000'000'000;

TEST(ClientRegistry, AClientIsSilentOnlyOnceMoreThanTheLimitPassed) {
  struct Case {
    std::uint64_t quiet_ms;
    bool silent;
  };
  // The comparison is strict: 30000 ms of quiet still passes and 30001 does not. A fresh registry
  // per case keeps an earlier case's client out of the count.
  for (const Case c : {Case{0, false}, Case{29999, false}, Case{30000, false}, Case{30001, true}}) {
    ClientRegistry registry;
    registry.add(7, kStart);
    EXPECT_EQ(registry.silentClients(kStart + c.quiet_ms, kLimit).size(), c.silent ? 1u : 0u) << c.quiet_ms;
  }
}

TEST(ClientRegistry, EveryRecordOfAKnownClientRestartsItsWindow) {
  ClientRegistry registry;
  registry.add(7, kStart);
  registry.add(8, kStart);
  ASSERT_NE(registry.touch(7, kStart + 20000), nullptr);
  EXPECT_EQ(registry.touch(9, kStart + 20000), nullptr) << "unknown clients are not registered by a record";
  // Client 7 has been quiet for 20000 ms since its touch, client 8 for 40000 since it was added,
  // so only 8 exceeds the limit.
  EXPECT_EQ(registry.silentClients(kStart + 40000, kLimit), std::vector<std::uint32_t>{8});
  registry.add(8, kStart + 40000);  // registering again refreshes, it adds nobody
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_TRUE(registry.silentClients(kStart + 40000, kLimit).empty());
}

TEST(ClientRegistry, AClockThatStepsBackSilencesNobody) {
  ClientRegistry registry;
  registry.add(7, kStart);
  // The last record lies 60000 ms ahead of now; a plain unsigned subtraction would wrap to an
  // enormous quiet time and report client 7 as silent.
  EXPECT_TRUE(registry.silentClients(kStart - 60000, kLimit).empty());
}

}  // namespace
}  // namespace velto::websocket
