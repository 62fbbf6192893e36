// Routing of requests, registration and heartbeats.
#include "proxy_log.h"
#include "velto_websocket_proxy.h"
#include "velto_websocket_proxy/proxy_record_view.h"
#include "websocket.h"

namespace velto::websocket {

namespace {

// A request too short for what its type announces cannot be read; answering it Failed lets
// its writer stop waiting.
void refuseMalformed(unsigned char* bytes, std::uint32_t count) {
  // The cast stays in bounds because dispatch has already checked that a whole Message fits; only
  // the fields after it may be missing.
  auto* header = reinterpret_cast<Message*>(bytes);
  proxyLog("Malformed msg, type=%d, length=%u\n", static_cast<int>(header->type), count);
  header->storeStatus(Message::Status::Failed);
}

}  // namespace

void VeltoWebsocketProxy::dispatch(unsigned char* bytes, std::uint32_t count) {
  Message* header = viewRecord<Message>(bytes, count);
  if (header == nullptr) {
    proxyLog("Malformed msg, length=%u\n", count);
    return;
  }
  // Copied out of the record up front, for the cases that need only the sender and no larger
  // layout than Message.
  const std::uint32_t pid = header->pid;
  // Picks the record's layout, or refuses a record too short for it.
  const auto handle = [&]<class Record>(void (VeltoWebsocketProxy::*handler)(Record&)) {
    if (Record* record = viewRecord<Record>(bytes, count)) {
      (this->*handler)(*record);
    } else {
      refuseMalformed(bytes, count);
    }
  };
  switch (header->type) {
    case MessageType::Register:
      handle(&VeltoWebsocketProxy::registerClient);
      break;
    case MessageType::Unregister:
      unregisterClient(pid);
      break;
    case MessageType::Open:
      handle(&VeltoWebsocketProxy::openWebsocket);
      break;
    case MessageType::Close:
      handle(&VeltoWebsocketProxy::closeWebsocketRequest);
      break;
    case MessageType::Heartbeat:
      // A heartbeat from a pid that is not registered changes nothing: touch returns nullptr and
      // adds no client.
      touch(pid);
      break;
    case MessageType::Send:
      handle(&VeltoWebsocketProxy::sendText);
      break;
    case MessageType::Data:
    case MessageType::Error:
      break;  // what the proxy itself broadcasts
    case MessageType::Subscribe:
      handle(&VeltoWebsocketProxy::subscribe);
      break;
    case MessageType::Unsubscribe:
      handle(&VeltoWebsocketProxy::unsubscribe);
      break;
    default:
      proxyLog("Unknown msg, type=%d\n", static_cast<int>(header->type));
      break;
  }
}

ClientInfo* VeltoWebsocketProxy::touch(std::uint32_t pid) { return clients_.touch(pid, now()); }

void VeltoWebsocketProxy::registerClient(RegisterMessage& request) {
  const std::uint32_t pid = request.header.pid;
  const std::string_view name = fieldText(request.name);
  proxyLog("Register client %d connected, name: %.*s\n", static_cast<int>(pid), static_cast<int>(name.size()),
           name.data());
  request.server_pid = pid_;
  idle_since_.reset();
  clients_.add(pid, now(), name);
  request.header.storeStatus(Message::Status::Succeeded);
}

void VeltoWebsocketProxy::unregisterClient(std::uint32_t pid) {
  // A repeated or unknown Unregister ends here, so it cannot restart the idle time of a proxy that
  // already has no clients.
  if (!clients_.contains(pid)) return;
  proxyLog("Unregister client %d\n", static_cast<int>(pid));
  // The ids are gathered first, so that no iterator into websockets_by_id_ is in use while
  // closeWebsocket runs and possibly changes the map.
  std::vector<std::uint32_t> held;
  for (const auto& [id, websocket] : websockets_by_id_) {
    if (websocket->client_pids().count(pid) != 0) held.push_back(id);
  }
  for (const std::uint32_t id : held) closeWebsocket(id, pid);
  clients_.remove(pid);
  // A client dropped for silence cannot free its reader slot itself.
  if (StatusBlock* block = status_.block()) block->releaseSlotsOf(pid);
  if (clients_.empty()) {
    proxyLog("Last client disconnected. Shuting down...\n");
    idle_since_ = now();
  }
}

bool VeltoWebsocketProxy::heartbeatSweep() {
  if (clients_.empty()) return false;
  const platform::MonotonicTime now = this->now();
  const bool sent = sendHeartbeatIfDue(now);
  for (const std::uint32_t pid : clients_.silentClients(now, timings_.client_silence_limit)) {
    proxyLog("Client %d heartbeat lost\n", static_cast<int>(pid));
    unregisterClient(pid);
    if (clients_.empty()) {
      proxyLog("Last client disconnected. Stop heartbeating...\n");
      idle_since_ = now;
    }
  }
  return sent;
}

}  // namespace velto::websocket
