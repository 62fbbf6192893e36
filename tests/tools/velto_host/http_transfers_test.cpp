// The HTTP functions against a real server on loopback: libcurl's on Linux, WinHTTP's in the
// Windows build under Wine, with the same outcomes.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "tools/velto_host/http_transfers.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#ifndef _WIN32
#include "platform/interrupt.h"
#include "tests/support/child_process.h"
#include "tools/velto_host/host_callbacks.h"
#include "tools/velto_host/output.h"
#endif

namespace velto::host {
namespace {

// A loopback port that nothing listens on: bound once, then given back.
std::string closedPortUrl() {
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  using Length = int;
#else
  using Length = socklen_t;
#endif
  const auto probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Length length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
#ifdef _WIN32
  ::closesocket(probe);
#else
  ::close(probe);
#endif
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

class HttpTransfersTest : public ::testing::Test {
 protected:
  // The host tests' loopback server (loopback_server.py): started here on Linux; for the Windows
  // build started on the Linux side by tests/windows/with_loopback_server, which names it in
  // KAVORY_LOOPBACK_URL.
  static void SetUpTestSuite() {
#ifdef _WIN32
    const char* url = std::getenv("KAVORY_LOOPBACK_URL");
    base_ = url != nullptr ? url : "";
#else
    server_ = std::make_unique<kavory::testing::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{VELTO_HOST_TEST_DIR "/loopback_server.py"},
        kavory::testing::ChildOptions{.streams = kavory::testing::Streams::capture});
    if (server_->waitForOutput("\n", std::chrono::seconds(20))) {
      base_ = "http://127.0.0.1:" + server_->output().substr(0, server_->output().find('\n'));
    }
#endif
  }
  static void TearDownTestSuite() {
#ifndef _WIN32
    server_.reset();
#endif
  }
  void SetUp() override { ASSERT_FALSE(base_.empty()) << "no loopback server"; }

  // A positive status is the size to ask for when reading the reply, and a negative one is a
  // failure. The text stays empty unless the status is positive.
  struct Outcome {
    int status = 0;
    std::string text;
  };

  // Polls the transfer until it is no longer running (or 15 s passed), as the plugin does; its status.
  static int waitFor(HttpTransfers& transfers, int id) {
    int status = kRunning;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((status = transfers.status(id)) == kRunning && std::chrono::steady_clock::now() < until)
      transfers.pump(std::chrono::milliseconds(5));
    return status;
  }

  // Polls the transfer to its end, reads the reply and releases it.
  static Outcome finish(HttpTransfers& transfers, int id) {
    Outcome outcome;
    outcome.status = waitFor(transfers, id);
    if (outcome.status > 0) {
      // One byte more than the reply, all zero, so that the text is terminated even when result()
      // fills the whole requested size.
      std::string buffer(static_cast<std::size_t>(outcome.status) + 1, '\0');
      transfers.result(id, buffer.data(), outcome.status);
      outcome.text = buffer.c_str();
    }
    // Comes after the copy because the id is unknown once it is released.
    transfers.release(id);
    return outcome;
  }

  // The usual path of a test: start a request, drive it to its end and return the reply. A null
  // body makes it a GET.
  Outcome call(const std::string& path, const char* body = nullptr, const char* header = "") {
    const int id = transfers_->send((base_ + path).c_str(), body, header);
    EXPECT_NE(id, 0) << path;
    return finish(*transfers_, id);
  }

  static rapidjson::Document parsed(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
  }

  inline static std::string base_;
#ifndef _WIN32
  inline static std::unique_ptr<kavory::testing::ChildProcess> server_;
#endif
  // Each test gets its own transfers, because gtest builds a new fixture object for each one. A
  // transfer left over in one test cannot show up in the running count of another.
  std::unique_ptr<HttpTransfers> transfers_ = makeHttpTransfers(HttpSettings{});
};

TEST_F(HttpTransfersTest, BodySelectsTheMethodAndWhatIsSentAndTheHeaderBlockArrivesSplitAtLineFeeds) {
  struct Case {
    const char* body;
    const char* method;
    const char* sent;
  };
  const Case cases[] = {
      {nullptr, "GET", ""},
      {"{\"qty\":\"1\"}", "POST", "{\"qty\":\"1\"}"},
      {"#PATCH {\"qty\":\"6\"}", "PATCH", "{\"qty\":\"6\"}"},
      {"#DELETE", "DELETE", ""},
      {"#PATCH", "POST", "#PATCH"},      // the prefix is the word and one blank
      {"#DELETE ", "POST", "#DELETE "},  // only the exact text deletes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "null");
    const Outcome outcome =
        call("/echo?symbols=AAPL,MSFT", c.body,
             "Content-Type:application/json\nKVRY-API-KEY-ID:KEY1\r\nKVRY-API-SECRET-KEY:SECRET1\n\n");
    ASSERT_GT(outcome.status, 0);
    const auto echo = parsed(outcome.text);
    EXPECT_STREQ(echo["method"].GetString(), c.method);
    EXPECT_STREQ(echo["body"].GetString(), c.sent);
    EXPECT_STREQ(echo["path"].GetString(), "/echo?symbols=AAPL,MSFT");  // the query travels
    const auto headers = echo["headers"].GetObject();
    EXPECT_STREQ(headers["KVRY-API-KEY-ID"].GetString(), "KEY1");
    EXPECT_STREQ(headers["KVRY-API-SECRET-KEY"].GetString(), "SECRET1");
    EXPECT_STREQ(headers["Content-Type"].GetString(), "application/json");  // the plugin's own, not doubled
  }
}

TEST_F(HttpTransfersTest, AnyHttpStatusCompletesWithItsBody) {
  for (const char* path : {"/status/404", "/status/422", "/status/500"}) {
    const Outcome outcome = call(path);
    // An HTTP error is a completed transfer for the caller: the status is the length of the body,
    // not the HTTP code, and the body can be read as usual.
    EXPECT_EQ(outcome.status, static_cast<int>(outcome.text.size())) << path;
    EXPECT_NE(outcome.text.find("\"code\": 40410000"), std::string::npos) << path << ": " << outcome.text;
  }
}

TEST_F(HttpTransfersTest, EmptyReplyIsCompleteWithAnEmptyText) {
  const int id = transfers_->send((base_ + "/empty").c_str(), nullptr, "");
  const int status = waitFor(*transfers_, id);
  ASSERT_EQ(status, 1);  // never 0, which would keep the plugin polling forever
  char buffer[2] = {'x', 'x'};
  EXPECT_EQ(transfers_->result(id, buffer, status), 0);
  EXPECT_EQ(buffer[0], '\0');
  transfers_->release(id);
}

TEST_F(HttpTransfersTest, TransportFailuresAreNegative) {
  auto limited = makeHttpTransfers(HttpSettings{std::chrono::milliseconds(400)});
  struct Case {
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"http://nonexistent.invalid/v2/clock", kHostNotResolved},
      {closedPortUrl(), kNoResponse},
      {base_ + "/drop", kNoResponse},
      {base_ + "/slow", kNoResponse},  // the 400 ms limit covers the whole transfer
  };
  for (const auto& c : cases) {
    const int id = limited->send(c.url.c_str(), nullptr, "");
    ASSERT_NE(id, 0) << c.url;
    EXPECT_EQ(finish(*limited, id).status, c.status) << c.url;
  }
}

TEST_F(HttpTransfersTest, UnknownIdsAndUrlsThatCannotStart) {
  EXPECT_EQ(transfers_->status(4711), kUnknownId);
  for (const char* url :
       {static_cast<const char*>(nullptr), "", "not a url", "ftp://127.0.0.1/", "file:///etc/passwd", "file:///C:/x"}) {
    EXPECT_EQ(transfers_->send(url, nullptr, ""), 0) << (url ? url : "null");
  }
  const int first = transfers_->send((base_ + "/echo").c_str(), nullptr, "");
  const int second = transfers_->send((base_ + "/echo").c_str(), nullptr, "");
  EXPECT_NE(first, 0);
  EXPECT_NE(first, second);
  finish(*transfers_, first);
  EXPECT_EQ(transfers_->status(first), kUnknownId);
  char buffer[8];
  EXPECT_EQ(transfers_->result(first, buffer, sizeof buffer), kUnknownId);
  transfers_->release(first);  // twice: ignored
  EXPECT_GT(finish(*transfers_, second).status, 0);
}

TEST_F(HttpTransfersTest, ResultCopiesNoMoreThanAsked) {
  const int id = transfers_->send((base_ + "/echo").c_str(), nullptr, "");
  // The reply must be longer than the 5 bytes requested below, or the copy would not be cut short
  // and the test would prove nothing.
  ASSERT_GT(waitFor(*transfers_, id), 5);
  char buffer[8];
  // The marker shows which bytes result() wrote: the first 5 hold the start of the reply, and the
  // sixth must still be '#'.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(transfers_->result(id, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "{\"met");
  EXPECT_EQ(buffer[5], '#');  // no terminator beyond the size the caller gave
  transfers_->release(id);
}

TEST_F(HttpTransfersTest, ReleasingARunningTransferEndsIt) {
  const int slow = transfers_->send((base_ + "/slow").c_str(), nullptr, "");
  const int quick = transfers_->send((base_ + "/echo").c_str(), nullptr, "");
  EXPECT_GT(finish(*transfers_, quick).status, 0);  // one transfer does not wait for the other
  EXPECT_EQ(transfers_->status(slow), kRunning);
  transfers_->release(slow);
  EXPECT_EQ(transfers_->running(), 0);
  EXPECT_EQ(transfers_->status(slow), kUnknownId);
  // Transfers that still run when the object goes are ended with it.
  auto shortLived = makeHttpTransfers(HttpSettings{});
  EXPECT_NE(shortLived->send((base_ + "/slow").c_str(), nullptr, ""), 0);
  shortLived.reset();
}

#ifndef _WIN32
// The plugin polls hostStatus and calls the progress function in between: the progress
// function alone must carry a transfer to its end, and it answers 0 after Ctrl-C.
TEST_F(HttpTransfersTest, ProgressFunctionDrivesTransfersAndReportsCtrlC) {
  std::FILE* sink = std::tmpfile();
  Output output(sink, true, nullptr);
  installHostServices({transfers_.get(), &output, nullptr});
  const int id = httpSend((base_ + "/echo").c_str(), nullptr, "");
  ASSERT_NE(id, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (transfers_->running() > 0 && std::chrono::steady_clock::now() < until) EXPECT_EQ(reportProgress(1), 1);
  EXPECT_EQ(transfers_->running(), 0);
  EXPECT_GT(httpStatus(id), 0);
  httpFree(id);

  platform::watchInterrupts();
  std::raise(SIGINT);
  EXPECT_EQ(reportProgress(1), 0);
  platform::clearInterrupt();
  EXPECT_EQ(reportProgress(1), 1);
  installHostServices({});
  std::fclose(sink);
}

// The plugin's stream thread shows messages and calls the progress function while the host's
// thread runs transfers (run under ThreadSanitizer too).
TEST_F(HttpTransfersTest, StreamThreadMayCallTheHostWhileTransfersRun) {
  std::FILE* sink = std::tmpfile();
  Output output(sink, true, nullptr);
  installHostServices({transfers_.get(), &output, nullptr});
  std::atomic<bool> done{false};
  std::thread stream([&] {
    for (int i = 0; !done.load(); ++i) {
      showMessage(("stream " + std::to_string(i)).c_str());
      reportProgress(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const int id = httpSend((base_ + "/echo").c_str(), nullptr, "");
    int status = kRunning;
    while ((status = httpStatus(id)) == kRunning) reportProgress(1);
    EXPECT_GT(status, 0);
    httpFree(id);
  }
  done = true;
  stream.join();
  installHostServices({});
  std::fclose(sink);
}

#endif

}  // namespace
}  // namespace velto::host
