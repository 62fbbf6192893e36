// Opening, sharing and closing websockets, sending on them and counting subscriptions.
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <string>

#include "log_redaction.h"
#include "proxy_log.h"
#include "stream_control.h"
#include "velto_websocket_proxy/proxy_record_view.h"
#include "velto_websocket_proxy/symbol_lists.h"
#include "velto_websocket_proxy.h"
#include "websocket.h"

namespace velto::websocket {

namespace {

// The view points into the request itself and copies nothing, so it is good only as long as the
// request is. Its end comes from len, not from a terminator.
std::string_view tailText(const SendMessage& request) {
  return {reinterpret_cast<const char*>(tailOf(request)), request.len};
}
std::string_view tailText(const SubscribeMessage& request) {
  return {reinterpret_cast<const char*>(tailOf(request)), request.len};
}

// The reason of a failed open, for the client to show; the field is cleared first because
// its terminator matters to the reader.
void setErrorText(OpenMessage& request, std::string_view text) {
  std::memset(request.error_text, 0, sizeof request.error_text);
  copyText(request.error_text, text);
}

// Closing and Disconnected both count as ended: an open that finds such a websocket under its key
// makes a new one instead of joining it.
bool isOpenOrOpening(Websocket::Status status) {
  return status == Websocket::Status::Connecting || status == Websocket::Status::Connected;
}

// What a websocket is shared by: the URL and the clients' credential digest (a digest, never
// the secret; it is not logged).
std::string shareKeyOf(const OpenMessage& request, const std::string& url) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = url + '\n';
  for (const std::uint8_t byte : request.credentials) {
    // High half first, so the byte 0xa7 adds "a7". Two clients share a websocket when both the URL
    // and the digest give the same key; the same URL with another digest gets its own connection.
    key += kHex[byte >> 4];
    key += kHex[byte & 0xf];
  }
  return key;
}

}  // namespace

// The counter is raised before it is added: with pid_ 1234 the first id is 12340001 and the next
// 12340002. The static counter has no lock, so ids must be drawn on one thread.
std::uint32_t VeltoWebsocketProxy::nextWebsocketId() const {
  static std::uint32_t sequence = 0;
  return pid_ * 10000u + ++sequence;
}

// Ends in one of four ways: failed at once, joined to a live websocket at once, parked in
// waitingOpens(), or parked as the opening request of a new websocket. In the two parked cases no
// status is stored here, and the request is answered later through its saved pointer and queue
// index.
void VeltoWebsocketProxy::openWebsocket(OpenMessage& request) {
  const std::uint32_t pid = request.header.pid;
  if (touch(pid) == nullptr) {
    setErrorText(request, "Client " + std::to_string(pid) + " not found");
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  const std::string url(fieldText(request.url));
  const std::string share_key = shareKeyOf(request, url);

  const auto known = websockets_by_url_.find(share_key);
  // An entry whose authentication failed is passed over even while its connection is up, so the
  // next open starts afresh rather than joining a websocket that cannot stream.
  if (known != websockets_by_url_.end() && isOpenOrOpening(known->second->status()) &&
      known->second->auth() != Websocket::Auth::Failed) {
    Websocket& websocket = *known->second;
    // A pid that is already a client does not wait. The client that opened the websocket is the
    // one expected to authenticate it, so parking its repeated open would make it wait for itself.
    if (websocket.auth() != Websocket::Auth::Authenticated && websocket.client_pids().count(pid) == 0) {
      // One client answers the stream's greeting; this one joins once that has authenticated
      // the websocket, and is answered then.
      websocket.waitingOpens().push_back({pid, &request, request_index_, now()});
      proxyLog("Websocket %s is being authenticated. id=%d, client=%d waits\n", url.c_str(),
               static_cast<int>(websocket.id()), static_cast<int>(pid));
      return;
    }
    // This is a set, so a client that opens the same URL twice is held once, and a single close
    // request removes it.
    websocket.client_pids().insert(pid);
    request.ws_id = websocket.id();
    request.is_new = 0;
    publishOpened(websocket.id(), pid);
    proxyLog("Websocket %s already opened. id=%d, new=%d, client=%d\n", url.c_str(), static_cast<int>(websocket.id()),
             0, static_cast<int>(pid));
    request.header.storeStatus(Message::Status::Succeeded);
    return;
  }

  proxyLog("Opening ws %s, client=%d\n", url.c_str(), static_cast<int>(pid));
  const std::uint32_t id = nextWebsocketId();
  std::shared_ptr<Websocket> websocket;
  std::string failure;
  try {
    // Both the constructor and startOpen() may end in an exception or a refusal. Either way
    // failure gets a text, and an empty failure is what marks success below.
    websocket = std::make_shared<Websocket>(this, id, url, ca_file_);
    if (!websocket->startOpen({pid, &request, request_index_, now()})) failure = websocket->refusal();
  } catch (const std::exception& error) {
    failure = std::string("Failed to open websocket ") + url + ": " + error.what();
  }
  if (!failure.empty()) {
    // The connection, if any, is abandoned with the websocket.
    proxyLog("%s\n", failure.c_str());
    setErrorText(request, failure);
    request.header.storeStatus(Message::Status::Failed);
    return;
  }

  // Answered once the connection reports its outcome; the client's leaving closes it meanwhile.
  websocket->client_pids().insert(pid);
  // forgetUrl() finds the entry by this key, so it must be the same string the map is keyed with.
  websocket->setShareKey(share_key);
  // An ended websocket whose end is not yet drained gives its URL to the new one.
  websockets_by_url_.insert_or_assign(share_key, websocket);
  // A callback may already have queued an event for this id. Events are looked up in
  // drainWebsocketEvents(), on this same thread, so registering the websocket after startOpen()
  // loses none of them.
  websockets_by_id_.emplace(id, websocket);
}

// Closing is answered with success even when the client or the websocket is unknown, since there
// is then nothing left to close.
void VeltoWebsocketProxy::closeWebsocketRequest(CloseMessage& request) {
  if (touch(request.header.pid) != nullptr) closeWebsocket(request.ws_id, request.header.pid);
  request.header.storeStatus(Message::Status::Succeeded);
}

// The connection lives as long as it has a client. With clients 7 and 9, the close from 7 just
// drops its subscriptions; the close from 9 then finds the set empty and ends the connection.
void VeltoWebsocketProxy::closeWebsocket(std::uint32_t ws_id, std::uint32_t pid) {
  proxyLog("Close ws. id=%d, pid=%d\n", static_cast<int>(ws_id), static_cast<int>(pid));
  const auto found = websockets_by_id_.find(ws_id);
  if (found == websockets_by_id_.end()) {
    proxyLog("Close ws. socket not found id=%d\n", static_cast<int>(ws_id));
    return;
  }
  // A copy of the pointer, not a reference into the map: abandonWebsocket() erases the map entry
  // while the websocket is still in use.
  const std::shared_ptr<Websocket> websocket = found->second;
  if (websocket->client_pids().erase(pid) == 0) return;
  proxyLog("WS client %d removed from ws id=%d\n", static_cast<int>(pid), static_cast<int>(ws_id));
  if (!websocket->client_pids().empty()) {
    // What only this client streamed stops; the others' kinds stay.
    const KindLists unused = websocket->subscriptions().removeClient(pid);
    // Subscriptions made before authentication were counted but not sent, so there is nothing to
    // take back from the stream then; dropping them from the book is enough.
    if (!unused.empty() && websocket->auth() == Websocket::Auth::Authenticated)
      websocket->sendSubscription("unsubscribe", unused);
    return;
  }

  proxyLog("Close ws %s\n", websocket->url().c_str());
  abandonWebsocket(websocket,
                   "Failed to open websocket " + websocket->url() + ": the client authenticating it left first");
}

// The one way a registered websocket ends, whether its last client left or the connection failed.
// Pending opens are answered first, while the websocket can still be found, then it is closed and
// taken out of both maps. The pointer is taken by value so that the erasing does not destroy it
// midway.
void VeltoWebsocketProxy::abandonWebsocket(std::shared_ptr<Websocket> websocket, const std::string& reason) {
  // The exchange empties the slot before the answer goes out, so the opening request cannot be
  // answered a second time by a later event.
  if (std::optional<Websocket::WaitingOpen> opening = std::exchange(websocket->openingRequest(), std::nullopt)) {
    answerWaitingOpen(*websocket, *opening, false, reason);
    // It may have come up just now, its opened notice out already.
    publishClosed(websocket->id());
  }
  if (!websocket->waitingOpens().empty()) authenticationFailed(websocket, reason);
  websocket->setStatus(Websocket::Status::Closing);
  websocket->close();
  forgetUrl(websocket);
  websockets_by_id_.erase(websocket->id());
}

void VeltoWebsocketProxy::forgetUrl(const std::shared_ptr<Websocket>& websocket) {
  // The URL may already belong to a newer websocket.
  const auto entry = websockets_by_url_.find(websocket->shareKey());
  // Example: A ends, and before its Closed event is drained an open puts B under the same key.
  // When A is then abandoned the entry holds B and stays.
  if (entry != websockets_by_url_.end() && entry->second == websocket) websockets_by_url_.erase(entry);
}

// A failure is reported twice over: as a published error with its text, and as the status of the
// request.
void VeltoWebsocketProxy::sendText(SendMessage& request) {
  const std::uint32_t pid = request.header.pid;
  const std::uint32_t ws_id = request.ws_id;
  if (touch(pid) == nullptr) {
    publishError(ws_id, "Failed to send message. Client not found. pid=" + std::to_string(pid));
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  const auto found = websockets_by_id_.find(ws_id);
  if (found == websockets_by_id_.end()) {
    publishError(ws_id, "Failed to send message. Websocket not found. id=" + std::to_string(ws_id));
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  const std::string_view text = tailText(request);
  Websocket& websocket = *found->second;
  if (isAuthentication(text)) {
    // The websocket is authenticated once for all of its clients: a second authentication
    // would only bring the stream's "already authenticated" error to every one of them.
    if (websocket.auth() == Websocket::Auth::Authenticating || websocket.auth() == Websocket::Auth::Authenticated) {
      proxyLog("Authentication on ws id=%d already under way or made; not sent again\n", static_cast<int>(ws_id));
      request.header.storeStatus(Message::Status::Succeeded);
      return;
    }
    websocket.setAuth(Websocket::Auth::Authenticating);
  }
  if (!websocket.send(text.data(), text.size())) {
    publishError(ws_id, "Failed to send message.");
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  // The text may carry credentials, so the log gets the redacted copy while the stream was sent
  // the original.
  const std::string shown = redactSecrets(text);
  proxyLog("--> %.*s\n", static_cast<int>(shown.size()), shown.data());
  request.header.storeStatus(Message::Status::Succeeded);
}

// Shared first half of subscribe() and unsubscribe(). A null websocket in the result means that
// the client or the websocket was not found, which is already logged here. The pointer is borrowed
// from websockets_by_id_ and must not be kept beyond the handling of the request.
VeltoWebsocketProxy::SubscriptionAsk VeltoWebsocketProxy::readSubscription(const SubscribeMessage& request,
                                                                           const char* verb) {
  SubscriptionAsk ask;
  const std::uint32_t pid = request.header.pid;
  const std::uint32_t ws_id = request.ws_id;
  if (touch(pid) == nullptr) {
    proxyLog("%s: client not found. pid=%d\n", verb, static_cast<int>(pid));
    return ask;
  }
  ask.client_known = true;
  // Unknown bits are dropped. If kAllKinds were 0b111, a request for 0b1010 would become 0b010,
  // and one for 0b1000 would become 0, which subscribe() refuses.
  ask.kinds = request.kinds & kAllKinds;
  ask.symbols = splitSymbols(tailText(request));
  proxyLog("%s %s (%u symbols, kinds %d) client=%d ws_id=%d\n", verb, std::string(fieldText(request.symbol)).c_str(),
           static_cast<unsigned>(ask.symbols.size()), static_cast<int>(ask.kinds), static_cast<int>(pid),
           static_cast<int>(ws_id));
  const auto found = websockets_by_id_.find(ws_id);
  if (found == websockets_by_id_.end()) {
    proxyLog("%s: websocket not found. id=%d\n", verb, static_cast<int>(ws_id));
    return ask;
  }
  ask.websocket = found->second.get();
  return ask;
}

void VeltoWebsocketProxy::subscribe(SubscribeMessage& request) {
  const std::uint32_t pid = request.header.pid;
  const SubscriptionAsk ask = readSubscription(request, "Subscribe");
  // Unlike unsubscribe(), this demands that the client has joined the websocket: closeWebsocket()
  // clears subscriptions just for pids in client_pids(), so those of an outsider would stay
  // counted.
  if (ask.websocket == nullptr || ask.websocket->client_pids().count(pid) == 0 || ask.kinds == 0 ||
      ask.symbols.empty()) {
    if (ask.websocket != nullptr) proxyLog("Subscription refused\n");
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  Websocket& websocket = *ask.websocket;
  // The book returns what nobody streamed before. If client 1 has the trades of A and client 2
  // asks for the trades of A and B, just B is fresh and needs sending.
  const KindLists fresh = websocket.subscriptions().add(pid, ask.kinds, ask.symbols);
  if (websocket.auth() != Websocket::Auth::Authenticated) {
    // Goes out with every other early one once the websocket is authenticated.
    request.header.storeStatus(Message::Status::Succeeded);
    return;
  }
  if (fresh.empty()) {
    // Other clients stream every kind asked for; their data reaches this one too.
    request.already_subscribed = 1;
    request.header.storeStatus(Message::Status::Succeeded);
    return;
  }
  if (!websocket.sendSubscription("subscribe", fresh)) {
    // Not counted: the next subscriber sends it again instead of being told it is in place.
    websocket.subscriptions().remove(pid, ask.kinds, ask.symbols);
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  request.header.storeStatus(Message::Status::Succeeded);
}

void VeltoWebsocketProxy::unsubscribe(SubscribeMessage& request) {
  const SubscriptionAsk ask = readSubscription(request, "Unsubscribe");
  // With the client or the websocket gone, no subscription is left to end, so the request counts
  // as done.
  if (ask.websocket == nullptr) {
    request.header.storeStatus(Message::Status::Succeeded);
    return;
  }
  Websocket& websocket = *ask.websocket;
  const KindLists unused = websocket.subscriptions().remove(request.header.pid, ask.kinds, ask.symbols);
  // The conditions stop at the first that holds: nothing is sent while another client still uses
  // the streams, or before authentication, and both cases count as success.
  const bool sent = unused.empty() || websocket.auth() != Websocket::Auth::Authenticated ||
                    websocket.sendSubscription("unsubscribe", unused);
  request.header.storeStatus(sent ? Message::Status::Succeeded : Message::Status::Failed);
}

// Runs on the main thread and turns what the socket thread queued into answers and clean-up, until
// the queue has no more events.
void VeltoWebsocketProxy::drainWebsocketEvents() {
  for (;;) {
    const auto [event, count] = websocket_events_.read(events_read_index_);
    if (event == nullptr) return;
    const WebsocketEvent happened = *event;
    const auto found = websockets_by_id_.find(happened.ws_id);
    if (found == websockets_by_id_.end()) continue;  // closed or given up by the proxy
    const std::shared_ptr<Websocket> websocket = found->second;
    switch (happened.kind) {
      case WebsocketEvent::Kind::Connected:
        // Coming up answers just the client that opened the websocket. The others in
        // waitingOpens() stay parked until the authentication is settled.
        if (std::optional<Websocket::WaitingOpen> opening = std::exchange(websocket->openingRequest(), std::nullopt))
          answerWaitingOpen(*websocket, *opening, true, {}, true);
        break;
      case WebsocketEvent::Kind::Refused:
      case WebsocketEvent::Kind::Closed: {
        // Must be read before abandonWebsocket(), which empties the slot. While the opening is
        // pending the connection's own refusal is the reason; after that, opens still waiting for
        // authentication are told that the connection ended.
        const bool wasOpening = websocket->openingRequest().has_value();
        proxyLog("Remove websocket id=%d\n", static_cast<int>(happened.ws_id));
        const std::string reason = wasOpening
                                       ? websocket->refusal()
                                       : "Failed to open websocket " + websocket->url() + ": the connection ended";
        if (wasOpening) proxyLog("%s\n", reason.c_str());
        abandonWebsocket(websocket, reason);
        break;
      }
    }
  }
}

}  // namespace velto::websocket
