// One authentication per shared websocket: the client whose open made the websocket answers
// the stream's greeting; every other client that opens it meanwhile waits, and is answered once
// the stream has authenticated it (or refused it). Subscriptions asked for before go out after.
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "proxy_log.h"
#include "stream_control.h"
#include "velto_websocket_proxy.h"
#include "websocket.h"

namespace velto::websocket {

namespace {

// A client waits 30 s for its open's answer; it is given one before.
constexpr std::chrono::seconds kLongestAuthenticationWait{25};

}  // namespace

bool VeltoWebsocketProxy::serviceWebsockets(platform::MonotonicTime now) {
  bool worked = false;
  std::vector<std::shared_ptr<Websocket>> unconnected;
  // Nothing in this loop adds to or removes from websockets_by_id_.
  for (const auto& [id, websocket] : websockets_by_id_) {
    const std::optional<Websocket::WaitingOpen>& opening = websocket->openingRequest();
    if (opening && now - opening->since >= timings_.connect_wait) unconnected.push_back(websocket);
    if (websocket->hasControlMessages()) {
      worked = true;
      for (const std::string& message : websocket->takeControlMessages()) {
        handleControl(*websocket, message);
        if (websocket->auth() == Websocket::Auth::Failed && !websocket->failureReason().empty())
          authenticationFailed(websocket, websocket->failureReason());
      }
    }
    auto& waiting = websocket->waitingOpens();
    if (!waiting.empty() && now - waiting.front().since >= kLongestAuthenticationWait) {
      authenticationFailed(websocket, "Failed to open websocket " + websocket->url() +
                                          ": the stream did not authenticate it within " +
                                          std::to_string(kLongestAuthenticationWait.count()) + " s");
      worked = true;
    }
  }
  for (const std::shared_ptr<Websocket>& websocket : unconnected) {
    const std::string reason = "Failed to open websocket " + websocket->url() + ": not connected within " +
                               std::to_string(timings_.connect_wait.count()) + " ms";
    proxyLog("%s\n", reason.c_str());
    abandonWebsocket(websocket, reason);
    worked = true;
  }
  return worked;
}

void VeltoWebsocketProxy::handleControl(Websocket& websocket, const std::string& message) {
  const StreamControl control = readStreamControl(message);
  using Auth = Websocket::Auth;
  if (control.greeted && websocket.auth() == Auth::Connecting) websocket.setAuth(Auth::Greeted);
  if (control.authenticated && websocket.auth() != Auth::Authenticated) authenticationSucceeded(websocket);
  if (control.error && websocket.auth() != Auth::Authenticated && websocket.auth() != Auth::Failed) {
    proxyLog("Authentication of ws id=%d refused: %s\n", static_cast<int>(websocket.id()), control.error->c_str());
    websocket.setAuth(Auth::Failed);
    websocket.setFailureReason("The market-data stream refused the authentication: " + *control.error);
  }
  if (control.subscription) {
    websocket.subscriptions().confirm(*control.subscription);
    proxyLog("Subscription confirmed by the stream. ws id=%d\n", static_cast<int>(websocket.id()));
  }
}

void VeltoWebsocketProxy::authenticationSucceeded(Websocket& websocket) {
  proxyLog("Websocket authenticated. id=%d, waiting clients=%d\n", static_cast<int>(websocket.id()),
           static_cast<int>(websocket.waitingOpens().size()));
  websocket.setAuth(Websocket::Auth::Authenticated);
  // What was asked for before goes out now, in a few messages.
  const KindLists asked = websocket.subscriptions().all();
  if (!asked.empty()) websocket.sendSubscription("subscribe", asked);
  for (const Websocket::WaitingOpen& waiting : std::exchange(websocket.waitingOpens(), {}))
    answerWaitingOpen(websocket, waiting, true, {});
}

void VeltoWebsocketProxy::authenticationFailed(const std::shared_ptr<Websocket>& websocket, const std::string& reason) {
  websocket->setAuth(Websocket::Auth::Failed);
  websocket->setFailureReason({});
  // A later open makes a new websocket and authenticates it itself.
  forgetUrl(websocket);
  for (const Websocket::WaitingOpen& waiting : std::exchange(websocket->waitingOpens(), {}))
    answerWaitingOpen(*websocket, waiting, false, reason);
}

void VeltoWebsocketProxy::answerWaitingOpen(Websocket& websocket, const Websocket::WaitingOpen& waiting, bool joined,
                                            const std::string& reason, bool is_new) {
  if (!clients_.contains(waiting.pid)) return;  // it left meanwhile
  if (!requestStillInPlace(client_server_queue_, waiting.index)) {
    proxyLog("Open of client %d overwritten on the request queue before its answer; not answered\n",
             static_cast<int>(waiting.pid));
    return;
  }
  OpenMessage& request = *waiting.request;
  if (!joined) {
    std::memset(request.error_text, 0, sizeof request.error_text);
    copyText(request.error_text, reason);
    request.header.storeStatus(Message::Status::Failed);
    return;
  }
  websocket.client_pids().insert(waiting.pid);
  request.ws_id = websocket.id();
  request.is_new = is_new ? 1 : 0;
  // The connection told the initiator itself, as soon as it was up.
  if (!is_new) publishOpened(websocket.id(), waiting.pid);
  proxyLog(
      is_new ? "Websocket %s opened. id=%d, client=%d\n" : "Websocket %s joined once authenticated. id=%d, client=%d\n",
      websocket.url().c_str(), static_cast<int>(websocket.id()), static_cast<int>(waiting.pid));
  request.header.storeStatus(Message::Status::Succeeded);
}

}  // namespace velto::websocket
