// Arbitrary bytes as one record on the broadcast queue (type and lengths included), read by
// the proxy client's reader thread as a plugin reads the proxy's records. Each input is
// followed by an Open notice and a Data record of a marker, and is done once the marker is
// back, so every input is read before the next.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/process.h"
#include "plugin/stream/velto_websocket_proxy_client.h"
#include "plugin/stream/websocket_proxy_callback.h"
#include "stream_test_support.h"
#include "stub_proxy.h"

namespace {

using namespace kavory::testing;
using velto::websocket::ProxyReader;
using velto::websocket::VeltoWebsocketProxyClient;
using velto::websocket::WebsocketProxyCallback;

constexpr std::uint32_t kWsId = 7;

class MarkerClient : public WebsocketProxyCallback {
 public:
  explicit MarkerClient(velto::websocket::ProxyClientSetup setup) : link(nullptr, nullptr, std::move(setup)) {}
  bool connect() {
    if (!link.connect()) return false;
    reader.start();
    return true;
  }
  void onReset() override {}
  void onWsOpened(std::uint32_t) override {}
  void onWsClosed(std::uint32_t) override {}
  void onWsError(std::uint32_t, const char* text, std::uint32_t length) override { touch(text, length); }
  void onWsData(std::uint32_t id, const char* data, std::uint32_t length, std::uint32_t remaining) override {
    touch(data, length);
    if (id == kWsId && remaining == 0 && std::string(data, length) == expected) marked.store(true);
  }

  std::string expected;  // set while no marker is on its way
  std::atomic<bool> marked{false};
  VeltoWebsocketProxyClient link;
  ProxyReader reader{link, *this};

 private:
  // Reads every byte it was given, so a length beyond the record shows.
  void touch(const char* bytes, std::uint32_t length) {
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(bytes[i]);
    checksum.fetch_add(sum, std::memory_order_relaxed);
  }
  std::atomic<unsigned> checksum{0};
};

struct Link {
  Link() {
    client = std::make_shared<MarkerClient>(stubSetup(names, clock));
    if (!client->connect()) std::abort();
  }
  QueueNames names = QueueNames::unique();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  StubProxy proxy{names};
  std::shared_ptr<MarkerClient> client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Link* link = new Link;  // lives to the end of the process, with its threads
  static unsigned long inputs = 0;
  if (size == 0 || size > velto::websocket::ByteQueue::max_record_elements - sizeof(std::uint32_t)) return -1;

  MarkerClient& client = *link->client;
  client.expected = "\x01marker " + std::to_string(++inputs);
  client.marked.store(false);
  link->proxy.raw(std::string(reinterpret_cast<const char*>(data), size));
  link->proxy.openNotice(kWsId, platform::currentProcessId());
  link->proxy.data(kWsId, client.expected);
  while (!client.marked.load()) {
  }
  return 0;
}
