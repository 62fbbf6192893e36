// A stand-in plugin for the host's tests. Built twice: with FAKE_PLUGIN_LOGIN it exports only
// BrokerOpen, BrokerHTTP and BrokerLogin (a plugin early in its growth); without, it exports no
// entry point at all. Each entry point reports its call through the host's error function, so
// that the host's output shows the calling order.
//
// BrokerLogin makes one request through the host's HTTP functions to $FAKE_PLUGIN_URL, polling
// the way the real plugin does (status, then progress), with the secret in its header block, and
// reports the reply; then it reports the secret itself, as a careless plugin might.
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/core/broker_interface.h"

#ifdef FAKE_PLUGIN_LOGIN

namespace {

HostErrorFn showError = nullptr;
HostProgressFn progress = nullptr;
HostSendFn send = nullptr;
HostStatusFn status = nullptr;
HostResultFn result = nullptr;
HostFreeFn release = nullptr;

void say(const std::string& text) {
  if (showError != nullptr) showError(("fake: " + text).c_str());
}

void request(const char* url, const std::string& secret) {
  const std::string header = "Content-Type:application/json\nKVRY-API-SECRET-KEY:" + secret;
  const int id = send(url, nullptr, header.c_str());
  if (id == 0) {
    say("send failed");
    return;
  }
  int state = 0;
  while ((state = status(id)) == 0) {
    if (progress(1) == 0) {
      release(id);
      say("aborted");
      return;
    }
  }
  std::string reply;
  if (state > 0) {
    reply.assign(static_cast<std::size_t>(state) + 1, '\0');
    result(id, reply.data(), state);
    reply.resize(std::strlen(reply.c_str()));
  }
  release(id);
  say("status " + std::to_string(state) + " reply " + reply);
}

}  // namespace

extern "C" {

KAVORY_EXPORT int BrokerOpen(char* name, HostErrorFn error, HostProgressFn progressFn) {
  std::strcpy(name, "Fake");
  showError = error;
  progress = progressFn;
  say("BrokerOpen");
  return 2;
}

KAVORY_EXPORT int BrokerHTTP(HostSendFn sendFn, HostStatusFn statusFn, HostResultFn resultFn, HostFreeFn freeFn) {
  send = sendFn;
  status = statusFn;
  result = resultFn;
  release = freeFn;
  say("BrokerHTTP");
  return 1;
}

KAVORY_EXPORT int BrokerLogin(const char* user, const char* password, const char* type, char* account) {
  if (user == nullptr) {
    say("BrokerLogin logout");
    return 0;
  }
  say(std::string("BrokerLogin ") + user + " " + type);
  if (const char* url = std::getenv("FAKE_PLUGIN_URL")) request(url, password);
  say(std::string("the secret is ") + password);
  if (std::strcmp(user, "refused") == 0) return 0;
  std::strcpy(account, "FAKE-ACCOUNT-1");
  return 1;
}

}  // extern "C"

#else

// No entry point: the library exports this alone.
extern "C" KAVORY_EXPORT int FakePluginWithoutEntryPoints() { return 0; }

#endif
