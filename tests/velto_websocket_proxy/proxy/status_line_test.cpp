// The status line's text.
#include <gtest/gtest.h>

#include <string>

#include "status_line.h"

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

  // What clients named cannot break the line.
  StatusSnapshot named;
  named.clients = {{7, "Ka\nvory\r"}};
  named.websockets = {{"ws://host/\nU: forged", "connected", {{"A\x7f", 1}}, 0}};
  EXPECT_EQ(formatStatusLine(named),
            "clients=1 [7 Ka?vory?] websockets=1 [ws://host/?U: forged connected subscriptions=A? last_frame=0.0s] "
            "received=0.0 records/s 0 bytes/s broadcast=0.0 records/s 0 bytes/s slowest_lag=unknown");

  // Right after the previous line there is no time to divide by.
  StatusSnapshot idle;
  EXPECT_EQ(formatStatusLine(idle),
            "clients=0 [] websockets=0 [] received=0.0 records/s 0 bytes/s broadcast=0.0 records/s 0 bytes/s "
            "slowest_lag=unknown");
}

}  // namespace
}  // namespace velto::websocket
