// The client's frame reader against frames whose bytes arrive split at awkward places: headers a
// byte at a time, payloads in odd chunks, a frame ending or the rx buffer (4096 bytes) filling
// in the middle of a read, and a ping between data frames.
#include "websocket_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "recording_callback.h"
#include "websocket_test_server.h"

namespace tessel::net {
namespace {

using testing_support::recording_callback;
using testing_support::server_pattern;
using testing_support::websocket_test_server;

struct split_case {
  const char* name;
  std::vector<std::size_t> sizes;  // text frames in order; a ping goes before the frame at ping_before
  std::size_t ping_before;         // sizes.size(): no ping
  const char* chunks;              // the payloads' write sizes in turn
};

class WebsocketFrameReader : public testing::TestWithParam<split_case> {
 protected:
  static void SetUpTestSuite() { server_ = new websocket_test_server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static websocket_test_server* server_;
};
websocket_test_server* WebsocketFrameReader::server_ = nullptr;

TEST_P(WebsocketFrameReader, EveryFrameArrivesWholeInFragmentsThatFitTheRxBuffer) {
  ASSERT_TRUE(server_->running()) << server_->error();
  const split_case& c = GetParam();
  recording_callback callback;
  websocket_client client(&callback, server_->url("ws", "/"), "", "", -1, true);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(callback.wait_connected()) << callback.error_text();

  std::ostringstream command;
  command << "!split ";
  std::string expected;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    if (i == c.ping_before) command << "ping,";
    command << c.sizes[i] << (i + 1 < c.sizes.size() ? "," : " ");
    expected += server_pattern(c.sizes[i]);
  }
  command << c.chunks;
  const std::string request = command.str();
  ASSERT_TRUE(client.send(request.data(), request.size()));
  // The echo comes after every frame of the command: all of them are in once it is.
  const std::string end = "end";
  ASSERT_TRUE(client.send(end.data(), end.size()));
  ASSERT_TRUE(callback.wait_data(expected.size() + end.size()));
  EXPECT_EQ(callback.data(), expected + end);

  // Each frame's fragments add up to its size and count its rest down to 0; an empty frame is
  // at most one empty fragment.
  const auto fragments = callback.fragments();
  std::size_t at = 0;
  for (std::size_t size : c.sizes) {
    std::size_t left = size;
    do {
      ASSERT_LT(at, fragments.size()) << "frame of " << size;
      const auto& f = fragments[at++];
      EXPECT_LE(f.length, 4096u) << "frame of " << size;
      ASSERT_LE(f.length, left) << "frame of " << size;
      left -= f.length;
      EXPECT_EQ(f.remaining, left) << "frame of " << size;
    } while (left > 0);
  }
  ASSERT_EQ(at + 1, fragments.size());
  EXPECT_EQ(fragments.back().length, end.size());
  EXPECT_EQ(callback.events(), (std::vector<std::string>{"connected", "data"}));
}

const std::vector<std::size_t> every_length = {0, 1, 125, 126, 127, 4095, 4096, 4097, 65535, 65536, 70001};

INSTANTIATE_TEST_SUITE_P(Splits, WebsocketFrameReader,
                         testing::Values(split_case{"OddChunks", every_length, every_length.size(),
                                                    "1,2,3,7,126,1000,4093,4097,9000"},
                                         split_case{"WholePayloads", every_length, every_length.size(), "100000"},
                                         split_case{"ByteAtATime", {1, 2, 125, 126, 127, 300}, 6, "1"},
                                         split_case{"PingBetweenDataFrames", {4100, 127}, 1, "1,4000,5"}),
                         [](const testing::TestParamInfo<split_case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tessel::net
