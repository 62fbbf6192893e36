// Arbitrary bytes as one record on the proxy's request queue (type, lengths and all), read and
// dispatched by a proxy running in this process. Each input is followed by a Register request
// of a marker client, and is done once that is answered, so every input is handled before the
// next. The proxy's shared-memory names are the machine's: the target refuses to run while
// another proxy serves the machine.
//
// Two fields are tamed so that inputs stay on this machine and the registry stays small: the
// client pid becomes one of four, and an Open request's URL names a loopback port where nothing
// listens (the URL parser has a target of its own).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "velto_websocket_proxy.h"
#include "velto_websocket_proxy/proxy_protocol.h"
#include "velto_websocket_proxy/proxy_record_writer.h"

namespace {

using namespace velto::websocket;

constexpr std::uint32_t kMarkerPid = 999;
constexpr char kUnreachableUrl[] = "ws://127.0.0.1:1/v2/iex";

bool anotherProxyServes() {
  int error = 0;
  const platform::SharedMemory owner = platform::SharedMemory::openExisting(kShmOwnerName, error);
  if (!owner) return false;
  const platform::SharedMemoryView view = owner.map(sizeof(std::uint32_t), error);
  if (!view) return false;
  const std::uint32_t pid =
      std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(view.data())).load(std::memory_order_acquire);
  return pid != 0 && platform::isProcessAlive(pid);
}

struct RunningProxy {
  RunningProxy() {
    if (anotherProxyServes()) {
      std::fprintf(stderr, "proxy_dispatch_fuzz: another velto_websocket_proxy serves this machine\n");
      std::exit(1);
    }
    ProxyTimings timings;
    timings.connect_wait = Millis(200);
    timings.idle_shutdown = std::chrono::hours(24 * 365);
    proxy = std::make_unique<VeltoWebsocketProxy>(kDefaultServerClientQueueSize, 0, timings);
    thread = std::thread([this] { proxy->run(); });
    requests = std::make_unique<ByteQueue>(kClientServerQueueName);
  }
  std::unique_ptr<VeltoWebsocketProxy> proxy;
  std::thread thread;
  std::unique_ptr<ByteQueue> requests;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lives to the end of the process, like a proxy that is killed: the next proxy takes the
  // objects over from the dead owner.
  static RunningProxy* running = new RunningProxy;
  if (size == 0 || size > ByteQueue::max_record_elements) return -1;
  ByteQueue& requests = *running->requests;

  const std::uint64_t index = requests.reserve(size);
  unsigned char* record = &requests[index];
  std::memcpy(record, data, size);
  if (size >= sizeof(Message)) {
    Message* header = reinterpret_cast<Message*>(record);
    header->pid = 1000 + (header->pid & 3);
    if (header->type == MessageType::Open && size >= sizeof(OpenMessage)) {
      auto* open = reinterpret_cast<OpenMessage*>(record);
      std::memset(open->url, 0, sizeof open->url);
      copyText(open->url, kUnreachableUrl);
    }
  }
  requests.publish(index, size);

  const RegisterMessage* marker = writeRecord<RegisterMessage>(requests, kMarkerPid, MessageType::Register);
  while (marker->header.loadStatus() == Message::Status::Pending) std::this_thread::yield();
  return 0;
}
