// The records that plugin instances (clients) and the websocket proxy exchange through
// two named byte queues, and the names of the shared objects that carry them.
//
// Every record is one queue record whose element count is its length in bytes. Fields are
// packed and little-endian; character fields are zero-terminated inside their size unless
// a `len` field gives the length. Requests are answered in place: the proxy writes the
// reply fields into the client's own record, then stores `status` with release ordering,
// and the client polls `status` with acquire ordering.
//
// Records start wherever the queue put them, so multi-byte fields are often unaligned: use
// them by value (copy into a local before handing one to anything that takes a reference).
#pragma once

#include <atomic>   // std::atomic_ref for the status byte
#include <bit>      // std::endian
#include <cstddef>  // offsetof
#include <cstdint>

namespace velto::websocket {

static_assert(std::endian::native == std::endian::little, "the records are little-endian in memory");

// Requests, sends and heartbeats from every client to the proxy. The proxy publishes its read
// position on it, and clients wait for room rather than write over requests it has not read
// (writeRecord, kRoomWait).
inline constexpr char kClientServerQueueName[] = "VeltoWebsocketProxy_client_server";
inline constexpr std::uint32_t kClientServerQueueSize = 65536;
// Notices, data, errors and heartbeats from the proxy to every client. Nobody waits on it: a
// client that falls a ring behind reads on from the oldest whole record (read_copy).
inline constexpr char kServerClientQueueName[] = "VeltoWebsocketProxy_server_client";
inline constexpr std::uint32_t kDefaultServerClientQueueSize = 16777216;
// Four bytes: the process id of the proxy that serves the machine, 0 for none.
inline constexpr char kShmOwnerName[] = "VeltoWebsocketProxy_shm_owner";
inline constexpr std::uint32_t kShmOwnerSize = 4;
// Beside each queue the proxy makes a wake-up (platform::SharedWakeup) under the queue's name
// followed by this: its readers sleep on it while the queue is quiet, and its writers notify it
// after each record. A queue without one is polled.
inline constexpr char kWakeupSuffix[] = "_wakeup";

enum class MessageType : std::uint8_t {
  Register = 0,
  Unregister = 1,
  Open = 2,
  Close = 3,
  Heartbeat = 4,
  Send = 5,
  Data = 6,
  Error = 7,
  Subscribe = 8,
  Unsubscribe = 9,
};

#pragma pack(push, 1)

// The header of every record; alone it is the whole `Unregister` and `Heartbeat` record.
struct Message {
  enum class Status : std::uint8_t { Pending = 0, Succeeded = 1, Failed = 2 };

  std::uint32_t pid;
  MessageType type;
  std::uint8_t status;

  // Client: whether the proxy has answered, and how; the reply fields are valid after it.
  Status loadStatus() const {
    return static_cast<Status>(
        std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(status)).load(std::memory_order_acquire));
  }
  // Proxy: the last write of a reply, after its fields.
  void storeStatus(Status value) {
    std::atomic_ref<std::uint8_t>(status).store(static_cast<std::uint8_t>(value), std::memory_order_release);
  }
};

struct RegisterMessage {
  Message header;
  char name[32];
  std::uint32_t server_pid;
  char error_text[256];
};

// A client's request to open a websocket, and the proxy's notice that one is open for an
// initiator; the notice leaves `url`, `error_text` and `credentials` empty. A websocket is
// shared only between requests of the same `url` and `credentials`: a digest of the key and
// secret the client authenticates with (never the secret itself), all zero for none.
struct OpenMessage {
  Message header;
  char url[512];
  std::uint32_t ws_id;
  std::uint32_t initiator;
  std::uint8_t is_new;
  char error_text[256];
  std::uint8_t credentials[32];
};

struct CloseMessage {
  Message header;
  std::uint32_t ws_id;
};

// Followed by `len` bytes of text to send, without terminator.
struct SendMessage {
  Message header;
  std::uint32_t ws_id;
  std::uint32_t len;
};

// Followed by `len` bytes received on the websocket. `remaining` counts the bytes of the
// same websocket frame that later `Data` records bring, 0 on its last part.
struct DataMessage {
  Message header;
  std::uint32_t ws_id;
  std::uint32_t len;
  std::uint32_t remaining;
};

// Followed by `len` bytes of error text, without terminator.
struct ErrorMessage {
  Message header;
  std::uint32_t ws_id;
  std::uint32_t len;
};

// The kinds of prices a subscription asks for, as bits of SubscribeMessage::kinds.
enum StreamKind : std::uint8_t { kQuotes = 1, kTrades = 2, kAllKinds = kQuotes | kTrades };

// `Subscribe` and `Unsubscribe` of `kinds` for the symbols that follow in `len` bytes,
// separated by ',' (symbol_lists.h). `symbol` names the first of them, for the log. The proxy
// writes the stream's own messages from these fields; on `Subscribe` it sets
// `already_subscribed` when other clients stream every kind asked for, so nothing was sent.
struct SubscribeMessage {
  Message header;
  char symbol[256];
  std::uint32_t ws_id;
  std::uint32_t len;
  std::uint8_t already_subscribed;
  std::uint8_t kinds;
};

#pragma pack(pop)

// Longest texts that fit their zero-terminated fields.
inline constexpr std::size_t kMaxClientNameLength = sizeof(RegisterMessage::name) - 1;
inline constexpr std::size_t kMaxUrlLength = 255;
inline constexpr std::size_t kMaxSymbolLength = sizeof(SubscribeMessage::symbol) - 1;

// Peers in other processes read these bytes: every offset and length is part of the protocol.
static_assert(sizeof(Message) == 6 && offsetof(Message, pid) == 0 && offsetof(Message, type) == 4 &&
              offsetof(Message, status) == 5);
static_assert(sizeof(RegisterMessage) == 298 && offsetof(RegisterMessage, name) == 6 &&
              offsetof(RegisterMessage, server_pid) == 38 && offsetof(RegisterMessage, error_text) == 42);
static_assert(sizeof(OpenMessage) == 815 && offsetof(OpenMessage, url) == 6 && offsetof(OpenMessage, ws_id) == 518 &&
              offsetof(OpenMessage, initiator) == 522 && offsetof(OpenMessage, is_new) == 526 &&
              offsetof(OpenMessage, error_text) == 527 && offsetof(OpenMessage, credentials) == 783);
static_assert(sizeof(CloseMessage) == 10 && offsetof(CloseMessage, ws_id) == 6);
static_assert(sizeof(SendMessage) == 14 && offsetof(SendMessage, ws_id) == 6 && offsetof(SendMessage, len) == 10);
static_assert(sizeof(DataMessage) == 18 && offsetof(DataMessage, ws_id) == 6 && offsetof(DataMessage, len) == 10 &&
              offsetof(DataMessage, remaining) == 14);
static_assert(sizeof(ErrorMessage) == 14 && offsetof(ErrorMessage, ws_id) == 6 && offsetof(ErrorMessage, len) == 10);
static_assert(sizeof(SubscribeMessage) == 272 && offsetof(SubscribeMessage, symbol) == 6 &&
              offsetof(SubscribeMessage, ws_id) == 262 && offsetof(SubscribeMessage, len) == 266 &&
              offsetof(SubscribeMessage, already_subscribed) == 270 && offsetof(SubscribeMessage, kinds) == 271);

}  // namespace velto::websocket
