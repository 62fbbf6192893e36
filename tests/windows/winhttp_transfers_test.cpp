// velto_host.exe's HTTP functions on WinHTTP against the loopback server of the host's tests
// (tests/tools/velto_host/loopback_server.py), which with_loopback_server starts on the Linux
// side and names in KAVORY_LOOPBACK_URL. Same outcomes as the libcurl transfers.
#include <winsock2.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tools/velto_host/http_transfers.h"

namespace velto::host {
namespace {

// An unset variable gives an empty text, which SetUp turns into a failure with a hint about how to
// run the test.
std::string baseUrl() {
  const char* url = std::getenv("KAVORY_LOOPBACK_URL");
  return url != nullptr ? url : "";
}

// A loopback port that nothing listens on: bound once, then given back.
std::string closedPortUrl() {
  // Winsock has to be started in the process before the first socket call, and this helper may run
  // before any transfer has done so.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the braces, so bind lets the system pick a free port and getsockname
  // then writes the chosen one back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(probe);
  // The port is held in network byte order, so without ntohs the URL would name a different port
  // on a little-endian machine.
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

// What one transfer came to: a positive status is the length of the reply in bytes, a negative one
// is an error code, and text is filled only in the positive case.
struct Outcome {
  int status = 0;
  std::string text;
};

class WinHttpTransfersTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test sends to a URL without a
  // host.
  void SetUp() override { ASSERT_FALSE(baseUrl().empty()) << "run through with_loopback_server"; }

  // Polls to the end (at most 15 s) as the plugin does, reads the reply and releases it.
  static Outcome finish(HttpTransfers& transfers, int id) {
    Outcome outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The status is read before the clock, so a transfer that ends in the last pump still counts.
    // At the deadline kRunning stays in the outcome and the caller's expectation fails instead of
    // the test hanging.
    while ((outcome.status = transfers.status(id)) == kRunning && std::chrono::steady_clock::now() < until) {
      transfers.pump(5);
    }
    if (outcome.status > 0) {
      // One zero byte more than is asked for, because result adds no terminator beyond the size it
      // is given. c_str() then cuts the text at the first zero, so an empty reply of status 1
      // reads as "".
      std::string buffer(static_cast<std::size_t>(outcome.status) + 1, '\0');
      transfers.result(id, buffer.data(), outcome.status);
      outcome.text = buffer.c_str();
    }
    // Failed and timed-out transfers are released too, so the id is unknown to transfers once
    // finish returns.
    transfers.release(id);
    return outcome;
  }

  Outcome call(const std::string& path, const char* body = nullptr, const char* header = "") {
    const int id = transfers_->send((baseUrl() + path).c_str(), body, header);
    EXPECT_NE(id, 0) << path;
    return finish(*transfers_, id);
  }

  static rapidjson::Document parsed(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
  }

  // GoogleTest builds a new fixture for each test, so ids and running transfers do not carry over
  // from one test to the next.
  std::unique_ptr<HttpTransfers> transfers_ = makeHttpTransfers(HttpSettings{});
};

TEST_F(WinHttpTransfersTest, BodySelectsTheMethodAndHeadersArriveOnce) {
  struct Case {
    const char* body;
    const char* method;
    const char* sent;
  };
  // A leading "#METHOD" in the body picks the method and is not sent: "#PATCH {...}" arrives as
  // PATCH with only the JSON after the blank.
  const Case cases[] = {
      {nullptr, "GET", ""},
      {"{\"qty\":\"1\"}", "POST", "{\"qty\":\"1\"}"},
      {"#PATCH {\"qty\":\"6\"}", "PATCH", "{\"qty\":\"6\"}"},
      {"#DELETE", "DELETE", ""},
  };
  for (const auto& c : cases) {
    // The header text mixes "\n" with "\r\n" and ends in an empty line. The exact comparisons
    // below would fail if a '\r' stayed on a value.
    const Outcome outcome = call("/echo?symbols=AAPL,MSFT", c.body,
                                 "Content-Type:application/json\nKVRY-API-KEY-ID:KEY1\r\nKVRY-API-SECRET-KEY:S1\n\n");
    ASSERT_GT(outcome.status, 0) << c.method;
    const auto echo = parsed(outcome.text);
    EXPECT_STREQ(echo["method"].GetString(), c.method);
    EXPECT_STREQ(echo["body"].GetString(), c.sent) << c.method;
    EXPECT_STREQ(echo["path"].GetString(), "/echo?symbols=AAPL,MSFT") << c.method;  // the query travels
    const auto headers = echo["headers"].GetObject();
    EXPECT_STREQ(headers["KVRY-API-KEY-ID"].GetString(), "KEY1");
    EXPECT_STREQ(headers["KVRY-API-SECRET-KEY"].GetString(), "S1");
    EXPECT_STREQ(headers["Content-Type"].GetString(), "application/json");  // the plugin's own, not doubled
  }
}

TEST_F(WinHttpTransfersTest, AnyHttpStatusCompletesWithItsBodyAndAnEmptyReplyWithOne) {
  for (const char* path : {"/status/404", "/status/422", "/status/500"}) {
    const Outcome outcome = call(path);
    // The status is the body's length, not the HTTP code: a 404 whose body has 60 bytes gives 60.
    EXPECT_EQ(outcome.status, static_cast<int>(outcome.text.size())) << path;
    EXPECT_NE(outcome.text.find("40410000"), std::string::npos) << path << ": " << outcome.text;
  }
  // Sent without call(), because finish would release the id before result could be tried on it
  // with a prepared buffer.
  const int id = transfers_->send((baseUrl() + "/empty").c_str(), nullptr, "");
  int status = kRunning;
  while ((status = transfers_->status(id)) == kRunning) transfers_->pump(5);
  ASSERT_EQ(status, 1);  // never 0, which would keep the plugin polling forever
  // Filled with 'x' so that the zero found below must have been written by result: with a size of
  // 1 only the terminator fits, and 0 bytes count as copied.
  char buffer[2] = {'x', 'x'};
  EXPECT_EQ(transfers_->result(id, buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  transfers_->release(id);
}

TEST_F(WinHttpTransfersTest, TransportFailuresAreNegative) {
  auto limited = makeHttpTransfers(HttpSettings{400});
  struct Case {
    std::string url;
    int status;
  };
  // Names under .invalid are reserved and never resolve, so the first case needs no particular
  // network.
  const Case cases[] = {
      {"http://nonexistent.invalid/v2/clock", kHostNotResolved},
      {closedPortUrl(), kNoResponse},
      {baseUrl() + "/drop", kNoResponse},
      {baseUrl() + "/slow", kNoResponse},  // the 400 ms limit covers the whole transfer
  };
  for (const auto& c : cases) {
    const int id = limited->send(c.url.c_str(), nullptr, "");
    ASSERT_NE(id, 0) << c.url;
    EXPECT_EQ(finish(*limited, id).status, c.status) << c.url;
  }
}

TEST_F(WinHttpTransfersTest, UnknownIdsAndUrlsThatCannotStart) {
  EXPECT_EQ(transfers_->status(4711), kUnknownId);
  for (const char* url : {static_cast<const char*>(nullptr), "", "not a url", "ftp://127.0.0.1/", "file:///C:/x"}) {
    EXPECT_EQ(transfers_->send(url, nullptr, ""), 0) << (url ? url : "null");
  }
  // Both run at once to the same URL, so the ids must tell transfers apart and not addresses.
  const int first = transfers_->send((baseUrl() + "/echo").c_str(), nullptr, "");
  const int second = transfers_->send((baseUrl() + "/echo").c_str(), nullptr, "");
  EXPECT_NE(first, 0);
  EXPECT_NE(first, second);
  finish(*transfers_, first);
  EXPECT_EQ(transfers_->status(first), kUnknownId);
  char buffer[8];
  EXPECT_EQ(transfers_->result(first, buffer, sizeof buffer), kUnknownId);
  transfers_->release(first);  // twice: ignored
  // Releasing the first id twice must leave the second transfer untouched.
  EXPECT_GT(finish(*transfers_, second).status, 0);
}

TEST_F(WinHttpTransfersTest, ResultCopiesNoMoreThanAsked) {
  const int id = transfers_->send((baseUrl() + "/echo").c_str(), nullptr, "");
  int status = kRunning;
  while ((status = transfers_->status(id)) == kRunning) transfers_->pump(5);
  // The reply must be longer than the 5 bytes asked for, or the copy below would not be cut short.
  ASSERT_GT(status, 5);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(transfers_->result(id, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "{\"met");
  EXPECT_EQ(buffer[5], '#');  // no terminator beyond the size the caller gave
  transfers_->release(id);
}

TEST_F(WinHttpTransfersTest, ReleasingARunningTransferEndsIt) {
  const int slow = transfers_->send((baseUrl() + "/slow").c_str(), nullptr, "");
  const int quick = transfers_->send((baseUrl() + "/echo").c_str(), nullptr, "");
  EXPECT_GT(finish(*transfers_, quick).status, 0);  // one transfer does not wait for the other
  // Confirms that the release below really meets a transfer in progress.
  EXPECT_EQ(transfers_->status(slow), kRunning);
  transfers_->release(slow);
  EXPECT_EQ(transfers_->running(), 0);
  EXPECT_EQ(transfers_->status(slow), kUnknownId);
  // Transfers that still run when the object goes are ended with it.
  auto shortLived = makeHttpTransfers(HttpSettings{});
  EXPECT_NE(shortLived->send((baseUrl() + "/slow").c_str(), nullptr, ""), 0);
  shortLived.reset();
}

}  // namespace
}  // namespace velto::host
