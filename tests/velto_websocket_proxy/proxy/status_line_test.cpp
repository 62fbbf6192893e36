// The status line's text, and the status object that carries it between processes.
#include <gtest/gtest.h>

#include <string>

#include "status_line.h"
#include "velto_websocket_proxy/proxy_status_block.h"

namespace velto::websocket {
namespace {

TEST(StatusLine, UrlsAreShownWithoutCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"wss://stream.data.kavory.com/v2/sip", "wss://stream.data.kavory.com/v2/sip"},
      {"wss://key:secret@stream.example:443/v2/iex", "wss://stream.example:443/v2/iex"},
      {"wss://a@b@stream.example/v2/iex", "wss://stream.example/v2/iex"},
      {"ws://127.0.0.1:5000/v2/iex?token=abc", "ws://127.0.0.1:5000/v2/iex"},
      {"ws://127.0.0.1:5000/v2/iex#part", "ws://127.0.0.1:5000/v2/iex"},
      {"wss://stream.example/user@path", "wss://stream.example/user@path"},  // not before the host
      {"user:pw@host/x", "host/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlWithoutCredentials(c.url), c.shown) << c.url;
}

TEST(StatusLine, ShowsClientsWebsocketsRatesAndTheSlowestClient) {
  StatusSnapshot busy;
  busy.clients = {{4711, "Kavory"}, {4712, "Kavory"}};
  busy.websockets = {{"wss://k:s@stream.example/v2/iex", "connected", {{"MSFT", 1}, {"AAPL", 2}}, 1250},
                     {"wss://stream.example/v2/sip", "connecting", {}, std::nullopt}};
  busy.window_ms = 2000;
  busy.records_received = 5;
  busy.bytes_received = 3001;
  busy.records_broadcast = 9;
  busy.bytes_broadcast = 3200;
  busy.slowest_lag = {{4712, 1024}};
  EXPECT_EQ(formatStatusLine(busy),
            "clients=2 [4711 Kavory, 4712 Kavory] websockets=2 [wss://stream.example/v2/iex connected "
            "subscriptions=AAPL*2,MSFT last_frame=1.2s, wss://stream.example/v2/sip connecting subscriptions=none "
            "last_frame=never] received=2.5 records/s 1500 bytes/s broadcast=4.5 records/s 1600 bytes/s "
            "slowest_lag=1024 bytes (pid 4712)");

  // Right after the previous line there is no time to divide by.
  StatusSnapshot idle;
  EXPECT_EQ(formatStatusLine(idle),
            "clients=0 [] websockets=0 [] received=0.0 records/s 0 bytes/s broadcast=0.0 records/s 0 bytes/s "
            "slowest_lag=unknown");
}

class StatusBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    auto created = StatusBlock::create(name, error);
    ASSERT_TRUE(created) << error;
    block.emplace(std::move(*created));
  }
  const std::string name = "VeltoStatusBlockTest_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  std::optional<StatusBlock> block;
};

TEST_F(StatusBlockTest, AnAskIsAnsweredByTheNextLineAndSeenFromAnotherHandle) {
  int error = 0;
  std::optional<StatusBlock> asker = StatusBlock::open(name, error);
  ASSERT_TRUE(asker);
  EXPECT_EQ(block->pendingAsk(), 0u);

  const std::uint64_t first = asker->ask();
  const std::uint64_t second = asker->ask();
  EXPECT_EQ(block->pendingAsk(), second) << "one line answers every ask made so far";
  block->writeLine("clients=1", block->pendingAsk());
  EXPECT_GE(asker->answered(), first);
  EXPECT_GE(asker->answered(), second);
  EXPECT_EQ(asker->readLine(), "clients=1");
  EXPECT_EQ(block->pendingAsk(), 0u);

  // The log's own line answers nobody, and a line longer than the room is cut to it.
  block->writeLine(std::string(kStatusLineCapacity + 10, 'x'), 0);
  EXPECT_EQ(asker->readLine(), std::string(kStatusLineCapacity, 'x'));
  EXPECT_EQ(asker->answered(), second);
}

TEST_F(StatusBlockTest, ReaderSlotsAreClaimedOncePerPidAndFreedForOthers) {
  const int slot = block->claimSlot(100);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(block->claimSlot(100), slot) << "a pid that holds a slot keeps it";
  block->noteReadIndex(slot, 4096);
  EXPECT_EQ(block->readIndexOf(100), 4096u);
  EXPECT_EQ(block->readIndexOf(101), std::nullopt);

  for (std::uint32_t pid = 101; pid < 100 + kStatusReaderSlots; ++pid) EXPECT_GE(block->claimSlot(pid), 0);
  EXPECT_EQ(block->claimSlot(999), -1) << "all slots are taken";
  block->releaseSlotsOf(100);
  EXPECT_EQ(block->readIndexOf(100), std::nullopt);
  EXPECT_EQ(block->claimSlot(999), slot) << "the freed slot goes to the next client";
}

TEST(StatusBlock, OpeningWithoutAProxyFindsNothing) {
  int error = 0;
  EXPECT_FALSE(StatusBlock::open("VeltoStatusBlockTest_none", error));
  EXPECT_NE(error, 0);
}

}  // namespace
}  // namespace velto::websocket
