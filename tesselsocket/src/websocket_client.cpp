#include "websocket_client.h"

#include "libwebsockets_headers.h"

#include "platform/clock.h"  // platform::yieldThread
#include "socket_service.h"

namespace tessel::net {

namespace {
constexpr const char* protocol_name = "ws";
static_assert(websocket_client::headroom >= LWS_PRE);
static_assert(websocket_client::max_message_size ==
              request_info::send_ring_size - 1 - message_ring::header_size - websocket_client::headroom);

// Only the idle rule is used: connections are not retried by libwebsockets.
constexpr lws_retry_bo_t idle_policy = {nullptr,
                                        0,
                                        0,
                                        static_cast<std::uint16_t>(websocket_client::ping_after.count()),
                                        static_cast<std::uint16_t>(websocket_client::hang_up_after.count()),
                                        0};
static_assert(websocket_client::ping_after < websocket_client::hang_up_after &&
              websocket_client::hang_up_after.count() <= 0xffff);
}  // namespace

websocket_client::websocket_client(client_callback_t* callback, std::string url, std::string origin,
                                   std::string ca_file, int cpu, bool shared)
    : callback_(callback), url_(std::move(url)), origin_(std::move(origin)) {
  websocket_url_result parsed = parse_websocket_url(url_);
  if (!parsed.ok()) {
    error_ = std::move(parsed.error);
    return;
  }
  host_ = std::move(parsed.url.host);
  path_ = std::move(parsed.url.path);
  port_ = parsed.url.port;
  use_tls_ = parsed.url.use_tls;
  if (shared) {
    service_ = socket_service::get_shared_service(ca_file, cpu);
  } else {
    own_service_ = std::make_unique<socket_service>(std::move(ca_file), cpu, false);
    service_ = own_service_.get();
  }
}

websocket_client::~websocket_client() {
  close();
  own_service_.reset();
}

bool websocket_client::connect() {
  close();
  if (service_ == nullptr) return false;  // error_ tells about the URL
  request_info* request = service_->acquire_request(websocket_request);
  if (request == nullptr) {
    error_ = "The socket service could not start (libwebsockets context not created)";
    return false;
  }
  error_.clear();

  request->address = host_;
  request->path = path_;
  request->origin = origin_;
  lws_client_connect_info& info = request->connect_info;
  info = lws_client_connect_info{};
  info.address = request->address.c_str();
  info.host = request->address.c_str();
  info.port = port_;
  info.path = request->path.c_str();
  if (!request->origin.empty()) info.origin = request->origin.c_str();
  info.protocol = protocol_name;
  info.userdata = request;
  info.retry_and_idle_policy = &idle_policy;
  // Server certificates are always verified (against the service's CA file).
  info.ssl_connection = use_tls_ ? LCCSCF_USE_SSL : 0;

  request->callback = callback_;
  request->send_ring.reset();
  request->write_pending.store(false, std::memory_order_relaxed);
  request->disconnect_notified = false;
  request->closing.store(false, std::memory_order_relaxed);
  service_->request_connect(request);
  request_ = request;
  return true;
}

bool websocket_client::send(const char* data, std::size_t length) {
  if (request_ == nullptr || request_->wsi.load(std::memory_order_acquire) == nullptr) return false;
  if (length == 0 || length > max_message_size) return false;
  const auto size = static_cast<std::uint32_t>(length);
  const char room[headroom] = {};
  message_ring& ring = request_->send_ring;
  if (!ring.write(room, headroom, size) || !ring.write(data, size, 0)) return false;
  // The service thread asks libwebsockets for the writable callback: libwebsockets is not
  // safe to call from other threads.
  request_->write_pending.store(true, std::memory_order_release);
  service_->wakeup();
  return true;
}

void websocket_client::close() {
  if (request_ == nullptr) return;
  request_info* request = request_;
  request_ = nullptr;
  request->closing.store(true);
  // closing is raised before the service's current record is looked at, and the service
  // publishes its current record before it looks at closing: after this wait no callback of
  // this connection is running or will run.
  if (!service_->on_service_thread()) {
    while (service_->record_in_callback() == request) platform::yieldThread();
  }
  service_->wakeup();
}

}  // namespace tessel::net
