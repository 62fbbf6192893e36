// The host's HTTP transfers on libcurl's multi interface: every transfer is an easy handle in one
// multi handle, so that many can run at once on the host's thread without threads of our own.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tools/velto_host/http_request.h"
#include "tools/velto_host/http_transfers.h"
#include "tools/velto_host/http_transfers_common.h"

namespace velto::host {

namespace {

// A reply larger than this cannot be reported through an int length.
constexpr std::size_t kMaxReplyBytes = 1u << 30;

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string reply;
  bool done = false;
  CURLcode outcome = CURLE_OK;
};

std::size_t collectReply(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t bytes = size * count;
  if (transfer->reply.size() + bytes > kMaxReplyBytes) return 0;  // libcurl ends it with a write error
  transfer->reply.append(data, bytes);
  return bytes;
}

int statusOfOutcome(CURLcode outcome) {
  switch (outcome) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kHostNotResolved;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return kNoResponse;
    default:
      return kTransferFailed;
  }
}

bool isHttpUrl(const char* url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    ok = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return ok;
}

class CurlTransfers final : public HttpTransfers {
 public:
  explicit CurlTransfers(const HttpSettings& settings) : timeoutMillis_(static_cast<long>(settings.timeout.count())) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
  }

  ~CurlTransfers() override {
    for (auto& [id, transfer] : transfers_) discard(transfer);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  int send(const char* url, const char* body, const char* headerBlock) override {
    if (multi_ == nullptr || url == nullptr || !isHttpUrl(url)) return 0;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return 0;
    const HttpRequest request = describeRequest(body, headerBlock);
    const int id = nextFreeId(nextId_, transfers_);
    // The map keeps each transfer at one address, which libcurl holds on to until the release.
    Transfer& transfer = transfers_[id];
    transfer.easy = easy;
    transfer.body = request.body;
    for (const auto& header : request.headers) transfer.headers = curl_slist_append(transfer.headers, header.c_str());
    // libcurl would otherwise hold larger bodies back for a "100 Continue" that servers need not send.
    transfer.headers = curl_slist_append(transfer.headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMillis_);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::intptr_t>(id)));
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // libcurl sends a request again, unasked, when a reused connection closes before any
      // answer: the brokerage may have acted on the first one (an order taken, its reply lost).
      // A request that changes something goes on a connection of its own, so it is sent once
      // and a lost answer reaches the plugin as a failed transfer.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (request.hasBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.c_str());
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfer.done = true;  // never added: nothing to remove from the multi handle
      discard(transfer);
      transfers_.erase(id);
      return 0;
    }
    ++running_;
    pump(std::chrono::milliseconds::zero());
    return id;
  }

  int status(int id) override {
    pump(std::chrono::milliseconds::zero());
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return kUnknownId;
    const Transfer& transfer = found->second;
    if (!transfer.done) return kRunning;
    if (transfer.outcome != CURLE_OK) return statusOfOutcome(transfer.outcome);
    return std::max<int>(1, static_cast<int>(transfer.reply.size()));
  }

  int result(int id, char* buffer, int size) override {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return kUnknownId;
    const Transfer& transfer = found->second;
    return transfer.done ? copyReply(transfer.reply, buffer, size) : 0;
  }

  void release(int id) override {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    if (!found->second.done) --running_;
    discard(found->second);
    transfers_.erase(found);
  }

  void pump(std::chrono::milliseconds maxWait) override {
    if (multi_ == nullptr || running_ == 0) return;
    int active = 0;
    if (maxWait > maxWait.zero()) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(maxWait.count()), nullptr);
    curl_multi_perform(multi_, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* tag = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
      auto found = transfers_.find(static_cast<int>(reinterpret_cast<std::intptr_t>(tag)));
      if (found == transfers_.end()) continue;
      found->second.done = true;
      found->second.outcome = message->data.result;
      curl_multi_remove_handle(multi_, message->easy_handle);
      --running_;
    }
  }

  int running() const override { return running_; }

 private:
  void discard(Transfer& transfer) {
    if (transfer.easy != nullptr) {
      if (!transfer.done) curl_multi_remove_handle(multi_, transfer.easy);
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
  }

  CURLM* multi_ = nullptr;
  long timeoutMillis_;  // as curl takes it
  std::map<int, Transfer> transfers_;
  int nextId_ = 0;
  int running_ = 0;
};

}  // namespace

std::unique_ptr<HttpTransfers> makeHttpTransfers(const HttpSettings& settings) {
  return std::make_unique<CurlTransfers>(settings);
}

}  // namespace velto::host
