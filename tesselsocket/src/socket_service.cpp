#include "socket_service.h"

#include "service_options.h"

#include "libwebsockets_headers.h"

#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "platform/clock.h"  // platform::yieldThread
#include "websocket_protocol.h"

namespace tessel::net {

namespace {

// The context's fixed settings.
struct context_policy {
  // Outgoing connections only.
  int port = CONTEXT_PORT_NO_LISTEN;
  std::uint64_t options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_H2_JUST_FIX_WINDOW_UPDATE_OVERFLOW;
  // TCP keep-alive, so that a dead peer is noticed within seconds.
  int keepalive_seconds = 5;
  int keepalive_probes = 5;
  int keepalive_interval_seconds = 1;
};
constexpr context_policy policy;

// The HTTP and raw-socket clients are not built; their protocol entries leave every event to
// libwebsockets' default handling.
int default_protocol_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length) {
  return lws_callback_http_dummy(wsi, reason, user, in, length);
}

const lws_protocols protocols[] = {
    {"ws", websocket_protocol_callback, 0, 0, 0, nullptr, 0},
    {"http", default_protocol_callback, 0, 0, 0, nullptr, 0},
    {"raw_socket", default_protocol_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void pin_current_thread(int cpu) {
  if (cpu == -1) return;
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors == 0) return;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(cpu) % processors, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
#endif
}

std::atomic<bool> poll_when_idle{false};

}  // namespace

void socket_service::set_poll_when_idle(bool poll) { poll_when_idle.store(poll, std::memory_order_relaxed); }

void set_services_poll_when_idle(bool poll) { socket_service::set_poll_when_idle(poll); }

void request_info::prompt_consumer(void* record) {
  auto* request = static_cast<request_info*>(record);
  request->write_pending.store(true, std::memory_order_release);
  request->service->wakeup();
}

socket_service::socket_service(std::string ca_file, int cpu, bool shared)
    : pool_(pool_size), requests_(request_queue_size), ca_file_(std::move(ca_file)), shared_(shared) {
  lws_context_creation_info info{};
  info.port = policy.port;
  info.protocols = protocols;
  info.options = policy.options;
  info.ka_time = policy.keepalive_seconds;
  info.ka_probes = policy.keepalive_probes;
  info.ka_interval = policy.keepalive_interval_seconds;
  if (!ca_file_.empty()) info.client_ssl_ca_filepath = ca_file_.c_str();
  context_ = lws_create_context(&info);
  if (context_ != nullptr) thread_ = std::thread([this, cpu] { run(cpu); });
}

socket_service::~socket_service() {
  running_.store(false, std::memory_order_relaxed);
  if (thread_.joinable()) {
    // The loop may be waiting inside lws_service() for an event that never comes. Joined even
    // for a shared service: a detached loop would go on using the context destroyed below.
    wakeup();
    thread_.join();
  }
  if (context_ != nullptr) lws_context_destroy(context_);
}

socket_service* socket_service::get_shared_service(const std::string& ca_file, int cpu) {
  // Never destroyed: shared services and their threads live until the process ends.
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::unordered_map<std::string, socket_service*>;
  std::lock_guard<std::mutex> lock(*registry_mutex);
  socket_service*& service = (*registry)[ca_file];
  if (service == nullptr) service = new socket_service(ca_file, cpu, true);
  return service;
}

request_info* socket_service::acquire_request(std::int32_t kind) {
  if (context_ == nullptr) return nullptr;
  request_info* request = pool_.acquire();
  request->kind = kind;
  request->service = this;
  return request;
}

void socket_service::request_connect(request_info* request) {
  requests_.push(request);
  wakeup();
}

void socket_service::wakeup() {
  if (context_ != nullptr) lws_cancel_service(context_);
}

void socket_service::release_request(request_info* request) {
  request->wsi.store(nullptr, std::memory_order_relaxed);
  request->connection = nullptr;
  request->kill_requested = false;
  request->write_pending.store(false, std::memory_order_relaxed);
  request->callback = nullptr;
  pool_.release(request);
}

void socket_service::run(int cpu) {
  pin_current_thread(cpu);
  while (running_.load(std::memory_order_relaxed)) {
    start_queued_requests();
    if (poll_when_idle.load(std::memory_order_relaxed)) {
      if (active_.empty()) {
        platform::yieldThread();
        continue;
      }
      // A negative timeout services what is ready and returns at once.
      lws_service(context_, -1);
      sweep_active_requests();
      platform::yieldThread();
      continue;
    }
    // Sleeps in libwebsockets' event wait, with or without connections, until a socket has an
    // event, a timer of libwebsockets is due or wakeup() is called: every queued connection,
    // write, abandoned record and the destructor call wakeup(), and the wake-up stays pending
    // until the wait takes it, so none is missed between the checks above and the wait.
    // (This libwebsockets takes any timeout other than a negative one as "until an event".)
    lws_service(context_, 0);
    sweep_active_requests();
  }
}

void socket_service::start_queued_requests() {
  // Every queued request is started in this pass, in queue order: the wakeups of several
  // requests can arrive as one, and a request left in the queue would wait for an unrelated
  // event.
  while (taken_ != requests_.committed()) {
    request_info* request = requests_[taken_];
    ++taken_;
    requests_.consumed(taken_);
    if (request->closing.load(std::memory_order_acquire)) {  // abandoned before it started
      release_request(request);
      continue;
    }
    request->connect_info.context = context_;
    active_.insert(request);
    lwsl_user("Connecting to %s:%d%s\n", request->connect_info.address, request->connect_info.port,
              request->connect_info.path);
    lws* connection = lws_client_connect_via_info(&request->connect_info);
    // Null: the attempt failed at once and libwebsockets already reported and scrubbed it.
    request->connection = connection;
    request->wsi.store(connection, std::memory_order_release);
  }
}

void socket_service::sweep_active_requests() {
  for (auto it = active_.begin(); it != active_.end();) {
    request_info* request = *it;
    if (request->closing.load(std::memory_order_acquire)) {
      if (request->connection == nullptr) {
        it = active_.erase(it);
        release_request(request);
        continue;
      }
      if (!request->kill_requested) {
        // Closes it whatever state it is in, at the next pass of the loop.
        lws_set_timeout(request->connection, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        request->kill_requested = true;
      }
    } else if (request->connection != nullptr && request->wsi.load(std::memory_order_relaxed) != nullptr &&
               request->write_pending.exchange(false, std::memory_order_acq_rel)) {
      lws_callback_on_writable(request->connection);
    }
    ++it;
  }
}

}  // namespace tessel::net
