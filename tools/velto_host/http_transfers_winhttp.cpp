// The host's HTTP transfers on WinHTTP in asynchronous mode: every transfer is a request handle
// whose steps WinHTTP carries out on its own threads and reports to onEvent(). The host's thread
// only starts transfers and reads their state; status() and pump() also end transfers that ran
// past the time limit, which WinHTTP knows only per step.
//
// Lifetime: a transfer's state belongs to its request handle. release() and the destructor close
// the handle, and the state is freed by the handle's last event (HANDLE_CLOSING), after which
// WinHTTP calls back no more. The lock and the wake-up that the states share outlive them all.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tools/velto_host/http_request.h"
#include "tools/velto_host/http_transfers.h"
#include "tools/velto_host/http_transfers_common.h"

namespace velto::host {

namespace {

// A reply larger than this cannot be reported through an int length.
constexpr std::size_t kMaxReplyBytes = 1u << 30;
constexpr DWORD kReadChunk = 64 * 1024;

using Clock = platform::MonotonicClock;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// What the transfers and WinHTTP's threads share.
struct Hub {
  std::mutex lock;
  std::condition_variable changed;
  int events = 0;  // counts completions, so that pump() can wait for the next one
};

struct Transfer {
  std::shared_ptr<Hub> hub;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  std::string body;  // WinHTTP reads it while sending: it lives as long as the request
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  // Guarded by hub->lock from here on.
  std::string reply;
  bool done = false;
  int outcome = kRunning;  // the status once done
  bool released = false;   // the host let go: nothing reads it any more
};

int statusOfError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return kHostNotResolved;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:  // also a connection closed before any answer
      return kNoResponse;
    default:
      return kTransferFailed;
  }
}

// Ends a transfer with `outcome` and wakes pump(); the caller holds no lock.
void finish(Transfer& transfer, int outcome) {
  {
    std::lock_guard<std::mutex> hold(transfer.hub->lock);
    if (transfer.done) return;
    transfer.done = true;
    transfer.outcome = outcome;
    ++transfer.hub->events;
  }
  transfer.hub->changed.notify_all();
}

void readNext(Transfer& transfer) {
  if (!::WinHttpReadData(transfer.request, transfer.chunk.data(), kReadChunk, nullptr)) {
    finish(transfer, statusOfError(::GetLastError()));
  }
}

// Runs on WinHTTP's threads, or on the caller's inside a WinHTTP call: it takes the lock only
// around the state, never across a WinHTTP call.
void CALLBACK onEvent(HINTERNET, DWORD_PTR context, DWORD event, void* info, DWORD infoLength) {
  auto* transfer = reinterpret_cast<Transfer*>(context);
  if (transfer == nullptr) return;
  switch (event) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!::WinHttpReceiveResponse(transfer->request, nullptr)) finish(*transfer, statusOfError(::GetLastError()));
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      readNext(*transfer);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      if (infoLength == 0) {
        std::size_t length = 0;
        {
          std::lock_guard<std::mutex> hold(transfer->hub->lock);
          length = transfer->reply.size();
        }
        // Complete whatever the HTTP status; an empty reply reports 1, never 0 (running).
        finish(*transfer, std::max<int>(1, static_cast<int>(length)));
        break;
      }
      bool tooLarge = false;
      {
        std::lock_guard<std::mutex> hold(transfer->hub->lock);
        tooLarge = transfer->reply.size() + infoLength > kMaxReplyBytes;
        if (!tooLarge && !transfer->released) transfer->reply.append(static_cast<const char*>(info), infoLength);
      }
      if (tooLarge) {
        finish(*transfer, kTransferFailed);
      } else {
        readNext(*transfer);
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      finish(*transfer, statusOfError(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError));
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete transfer;  // the request's last event
      break;
    default:
      break;
  }
}

struct ParsedUrl {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
  bool secure = false;
};

bool parseHttpUrl(const char* url, ParsedUrl& parsed) {
  if (url == nullptr || *url == '\0') return false;
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  if (parts.dwHostNameLength == 0) return false;
  parsed.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  parsed.port = parts.nPort;
  parsed.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  parsed.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (parsed.path.empty()) parsed.path = L"/";
  parsed.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

class WinHttpTransfers final : public HttpTransfers {
 public:
  explicit WinHttpTransfers(const HttpSettings& settings) : timeout_(settings.timeout), hub_(std::make_shared<Hub>()) {
    session_ = ::WinHttpOpen(L"velto_host", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_ != nullptr && ::WinHttpSetStatusCallback(session_, onEvent, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                                          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      ::WinHttpCloseHandle(session_);
      session_ = nullptr;
    }
  }

  ~WinHttpTransfers() override {
    while (!transfers_.empty()) release(transfers_.begin()->first);
    if (session_ != nullptr) ::WinHttpCloseHandle(session_);
  }

  int send(const char* url, const char* body, const char* headerBlock) override {
    ParsedUrl target;
    if (session_ == nullptr || !parseHttpUrl(url, target)) return 0;
    const HttpRequest described = describeRequest(body, headerBlock);

    auto transfer = std::make_unique<Transfer>();
    transfer->hub = hub_;
    transfer->body = described.body;
    transfer->connection = ::WinHttpConnect(session_, target.host.c_str(), target.port, 0);
    if (transfer->connection == nullptr) return 0;
    transfer->request =
        ::WinHttpOpenRequest(transfer->connection, widen(described.method).c_str(), target.path.c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (transfer->request == nullptr) {
      ::WinHttpCloseHandle(transfer->connection);
      return 0;
    }
    // Each step gets the whole limit; status() holds the transfer to it as a whole.
    const int limit = static_cast<int>(std::min<long long>(timeout_.count(), INT_MAX));
    ::WinHttpSetTimeouts(transfer->request, limit, limit, limit, limit);
    // A request that changes something is sent without keep-alive, so that it goes on a
    // connection of its own: one that a reused connection's close could make WinHTTP send again
    // (an order taken twice, the first reply lost) is never reused for it, as with libcurl.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (described.method != "GET") disabled |= WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(transfer->request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);

    std::wstring headers;
    for (const auto& header : described.headers) headers += widen(header) + L"\r\n";

    // From here on the request handle owns the state: its HANDLE_CLOSING event frees it.
    Transfer* state = transfer.release();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state);
    ::WinHttpSetOption(state->request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    const int id = nextFreeId(nextId_, transfers_);
    transfers_[id] = Entry{state, Clock::now()};
    ++running_;
    const DWORD bodyLength = static_cast<DWORD>(state->body.size());
    if (!::WinHttpSendRequest(state->request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(headers.size()),
                              described.hasBody ? const_cast<char*>(state->body.data()) : WINHTTP_NO_REQUEST_DATA,
                              described.hasBody ? bodyLength : 0, described.hasBody ? bodyLength : 0, context)) {
      finish(*state, statusOfError(::GetLastError()));
    }
    return id;
  }

  int status(int id) override {
    pump(std::chrono::milliseconds::zero());
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return kUnknownId;
    std::lock_guard<std::mutex> hold(hub_->lock);
    return found->second.transfer->done ? found->second.transfer->outcome : kRunning;
  }

  int result(int id, char* buffer, int size) override {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return kUnknownId;
    std::lock_guard<std::mutex> hold(hub_->lock);
    const Transfer& transfer = *found->second.transfer;
    return transfer.done ? copyReply(transfer.reply, buffer, size) : 0;
  }

  void release(int id) override {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    Transfer* transfer = found->second.transfer;
    transfers_.erase(found);
    {
      std::lock_guard<std::mutex> hold(hub_->lock);
      transfer->released = true;
      if (!transfer->done) {
        transfer->done = true;
        transfer->outcome = kTransferFailed;
      }
    }
    // Closing cancels what still runs; `transfer` is gone once its HANDLE_CLOSING event ran.
    HINTERNET connection = transfer->connection;
    ::WinHttpCloseHandle(transfer->request);
    ::WinHttpCloseHandle(connection);
    countRunning();
  }

  void pump(std::chrono::milliseconds maxWait) override {
    if (running_ == 0) return;
    if (maxWait > maxWait.zero()) {
      std::unique_lock<std::mutex> hold(hub_->lock);
      const int seen = hub_->events;
      hub_->changed.wait_for(hold, maxWait, [&] { return hub_->events != seen; });
    }
    // The time limit covers the whole transfer, connection included.
    const auto now = Clock::now();
    for (auto& [id, entry] : transfers_) {
      if (now - entry.started >= timeout_) finish(*entry.transfer, kNoResponse);
    }
    countRunning();
  }

  int running() const override { return running_; }

 private:
  struct Entry {
    Transfer* transfer;
    Clock::time_point started;
  };

  void countRunning() {
    std::lock_guard<std::mutex> hold(hub_->lock);
    running_ = static_cast<int>(std::count_if(transfers_.begin(), transfers_.end(),
                                              [](const auto& entry) { return !entry.second.transfer->done; }));
  }

  std::chrono::milliseconds timeout_;
  std::shared_ptr<Hub> hub_;
  HINTERNET session_ = nullptr;
  std::map<int, Entry> transfers_;
  int nextId_ = 0;
  int running_ = 0;
};

}  // namespace

std::unique_ptr<HttpTransfers> makeHttpTransfers(const HttpSettings& settings) {
  return std::make_unique<WinHttpTransfers>(settings);
}

}  // namespace velto::host
