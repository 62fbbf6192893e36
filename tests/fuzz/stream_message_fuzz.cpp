// Arbitrary bytes as the stream's Data records, cut into parts with arbitrary `remaining`
// counts, through the proxy link's reader thread into the market-data stream client. The stream is opened and two
// symbols are subscribed once, through a stub proxy that plays the brokerage, so quotes and trades reach their stores.
// Each input ends with an empty last part, so the next one starts afresh. A stored quote or trade never holds a price
// that is not finite: the host would take it for one.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "plugin/stream/kavory_md_ws.h"
#include "stream_test_support.h"
#include "stub_proxy.h"

namespace {

using namespace kavory::testing;
using velto::websocket::kMaxDataPerRecord;

struct Link {
  Link() {
    proxy.onRequest([](StubProxy& p, const ClientRequest& r) {
      if (r.type == MessageType::Open) p.data(r.wsId, R"([{"T":"success","msg":"connected"}])");
      if (r.type == MessageType::Send && r.text.find("\"auth\"") != std::string::npos)
        p.data(r.wsId, R"([{"T":"success","msg":"authenticated"}])");
      if (r.type == MessageType::Subscribe)
        p.data(r.wsId, R"([{"T":"subscription","trades":["MSFT"],"quotes":["AAPL","MSFT"],"bars":[]}])");
    });
    // Counts the parts the reader thread has finished with.
    velto::websocket::ProxyClientSetup setup = stubSetup(names, clock);
    setup.dataHandled = [this] { parts.fetch_add(1, std::memory_order_release); };
    settings.priceType = kavory::kPriceTypeTrades;
    settings.paidDataPlan = true;
    stream = std::make_unique<kavory::KavoryMdWs>(nullptr, nullptr, settings, std::move(setup));
    stream->setEndpoint("ws://127.0.0.1:1/v2/sip", "KEY", "SECRET");
    // Trades and quotes of both symbols (price type 2, the paid plan), so that both kinds reach
    // stores that can be read.
    if (!stream->open() || !stream->subscribe("AAPL", false) || !stream->subscribe("MSFT", false)) std::abort();
    // From here on the brokerage says nothing of its own: only the inputs reach the stream.
    proxy.onRequest(nullptr);
  }

  QueueNames names = QueueNames::unique();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  StubProxy proxy{names};
  std::atomic<long> parts{0};
  kavory::ServiceSettings settings;  // the stream holds it: declared before the stream
  std::unique_ptr<kavory::KavoryMdWs> stream;
};

constexpr std::size_t kMaxParts = 16;

// What the stream hands on is a price or 0: finite and never below zero.
bool isPrice(double price) { return std::isfinite(price) && price >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link* link = new Link;  // lives to the end of the process, with its threads
  static long inputs = 0;
  if (++inputs % 4096 == 0) link->proxy.forgetRequests();

  FuzzedDataProvider input(data, size);
  kavory::KavoryMdWs& stream = *link->stream;
  const long before = link->parts.load(std::memory_order_acquire);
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
  while (link->parts.load(std::memory_order_acquire) < before + sent) {
  }
  for (const char* symbol : {"AAPL", "MSFT"}) {
    if (const auto trade = stream.latestTrade(symbol); trade && !isPrice(trade->p)) std::abort();
    if (const auto quote = stream.latestQuote(symbol); quote && !(isPrice(quote->ap) && isPrice(quote->bp)))
      std::abort();
  }
  return 0;
}
