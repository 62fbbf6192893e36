// Arbitrary bytes as the stream's Data records, cut into parts with arbitrary `remaining`
// counts, through the proxy client's reader thread into the market-data stream client, in each
// of the states Opening, Authenticated and Closed. The stream is opened and two symbols are
// subscribed once, through a stub proxy that plays the brokerage, so quotes and trades reach
// their stores. Each input ends with an empty last part, so the next one starts afresh. A stored
// quote or trade never holds a price that is not finite: the host would take it for one.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "plugin/core/plugin_settings.h"
#include "plugin/stream/kavory_md_ws.h"
#include "stream_test_support.h"
#include "stub_proxy.h"

namespace {

using kavory::StreamState;
using namespace kavory::testing;
using velto::websocket::kMaxDataPerRecord;

// Counts the parts the reader thread has finished with.
class CountedStream : public kavory::KavoryMdWs {
 public:
  using KavoryMdWs::KavoryMdWs;
  void onWsData(std::uint32_t id, const char* data, std::uint32_t length, std::uint32_t remaining) override {
    KavoryMdWs::onWsData(id, data, length, remaining);
    parts.fetch_add(1, std::memory_order_release);
  }
  std::atomic<long> parts{0};
};

struct Link {
  Link() {
    proxy.onRequest([](StubProxy& p, const ClientRequest& r) {
      if (r.type == MessageType::Open) p.data(r.wsId, R"([{"T":"success","msg":"connected"}])");
      if (r.type == MessageType::Send && r.text.find("\"auth\"") != std::string::npos)
        p.data(r.wsId, R"([{"T":"success","msg":"authenticated"}])");
      if (r.type == MessageType::Subscribe)
        p.data(r.wsId, R"([{"T":"subscription","trades":["MSFT"],"quotes":["AAPL","MSFT"],"bars":[]}])");
    });
    stream = std::make_shared<CountedStream>(nullptr, nullptr, kavory::settings(), stubSetup(names, clock));
    stream->setEndpoint("ws://127.0.0.1:1/v2/sip", "KEY", "SECRET");
    // Trades and quotes of both symbols, so that both kinds reach stores that can be read.
    kavory::settings().priceType = 2;
    kavory::settings().paidDataPlan = true;
    if (!stream->open() || !stream->subscribe("AAPL", false) || !stream->subscribe("MSFT", false)) std::abort();
    // From here on the brokerage says nothing of its own: only the inputs reach the stream.
    proxy.onRequest(nullptr);
  }

  QueueNames names = QueueNames::unique();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  StubProxy proxy{names};
  std::shared_ptr<CountedStream> stream;
};

constexpr StreamState kStates[] = {StreamState::Opening, StreamState::Authenticated, StreamState::Closed};
constexpr std::size_t kMaxParts = 16;

// What the stream hands on is a price or 0: finite and never below zero.
bool isPrice(double price) { return std::isfinite(price) && price >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link* link = new Link;  // lives to the end of the process, with its threads
  static long inputs = 0;
  if (++inputs % 4096 == 0) link->proxy.forgetRequests();

  FuzzedDataProvider input(data, size);
  CountedStream& stream = *link->stream;
  stream.setState(kStates[input.ConsumeIntegralInRange<std::size_t>(0, 2)]);
  const long before = stream.parts.load(std::memory_order_acquire);
  long sent = 0;
  for (std::size_t count = 0; input.remaining_bytes() > 0 && count < kMaxParts; ++count) {
    const auto remaining = input.ConsumeBool() ? input.ConsumeIntegral<std::uint32_t>()
                                               : static_cast<std::uint32_t>(input.remaining_bytes());
    const std::string part = input.ConsumeRandomLengthString(input.remaining_bytes());
    link->proxy.data(stream.wsId(), part, remaining);
    // A part longer than one record goes out as several.
    sent += part.empty() ? 1 : static_cast<long>((part.size() + kMaxDataPerRecord - 1) / kMaxDataPerRecord);
  }
  link->proxy.data(stream.wsId(), "", 0);
  ++sent;
  while (stream.parts.load(std::memory_order_acquire) < before + sent) {
  }
  for (const char* symbol : {"AAPL", "MSFT"}) {
    if (const auto trade = stream.latestTrade(symbol); trade && !isPrice(trade->p)) std::abort();
    // A closed stream would reopen on a quote read, which this brokerage does not answer.
    if (stream.state() == StreamState::Closed) continue;
    if (const auto quote = stream.latestQuote(symbol); quote && !(isPrice(quote->ap) && isPrice(quote->bp))) std::abort();
  }
  return 0;
}
