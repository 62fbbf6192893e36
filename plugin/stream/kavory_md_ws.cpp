#include "plugin/stream/kavory_md_ws.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "platform/clock.h"
#include "plugin/log/plugin_log.h"
#include "plugin/stream/credential_digest.h"
#include "plugin/stream/stream_messages.h"
#include "plugin/stream/websocket_proxy_callback.h"

namespace kavory {
namespace {

using velto::websocket::LogLevel;
using velto::websocket::SubscribeReply;

using std::chrono::milliseconds;

// How long the stream waits for the brokerage.
constexpr milliseconds kAuthenticationWait{30000};
constexpr milliseconds kSubscriptionWait{10000};
// More errors than this without data in between close the stream.
constexpr std::uint32_t kErrorLimit = 10;
// The stream's answer to a connection beyond the one its key may hold.
constexpr std::int32_t kConnectionLimitCode = 406;
// A stream held elsewhere is tried again after these pauses, each twice the one before.
constexpr milliseconds kFirstRetryPause{5000};
constexpr milliseconds kLongestRetryPause{300000};
constexpr char kHeldElsewhereMessage[] =
    "The market-data stream of this key is held by another program or machine (connection limit exceeded). "
    "Prices come from the REST API meanwhile; the stream is tried again from time to time.";

// The stream's diagnostics in the plugin log, marked as stream lines.
void streamLog(LogLevel level, const std::string& text) {
  log(static_cast<std::uint8_t>(level), logtype::kStream, "%s\n", text.c_str());
}

bool closedByUser(StreamState s) { return s == StreamState::ClosedByUser; }
bool notOpening(StreamState s) { return s != StreamState::Opening; }

// The whole text of a stream message at TRACE, as a stream line.
void traceMessage(std::string_view message) {
  if (pluginLog().passes(TRACE, logtype::kStream))
    log(TRACE, logtype::kStream, "%.*s\n", static_cast<int>(message.size()), message.data());
}

std::string_view kindOf(const json::Value& element) {
  const json::Value* kind = json::member(element, "T");
  return kind && kind->IsString() ? json::textOf(*kind) : std::string_view{};
}

}  // namespace

// The reader's side of the stream: every callback of the link's read loop, on the reader's
// thread. It owns the parts of the message being collected, the error count and its copy of
// the symbol map; it writes the stores, moves the state from what it saw, and posts the rest.
class KavoryMdWs::Reader final : public velto::websocket::WebsocketProxyCallback {
 public:
  explicit Reader(KavoryMdWs& stream) : s_(stream) {}

  void onReset() override {
    const auto keep = [](StreamState st) { return st == StreamState::ClosedByUser || st == StreamState::Opening; };
    if (!s_.moveStateUnless(keep, StreamState::Closed)) return;
    s_.wsId_.store(0, std::memory_order_release);
    buffer_.clear();
  }
  void onWsOpened(std::uint32_t ws_id) override {
    log(INFO, logtype::kAll, "Websocket opened. id=%d\n", static_cast<int>(ws_id));
    s_.wsId_.store(ws_id, std::memory_order_release);
    buffer_.clear();
  }
  void onWsClosed(std::uint32_t) override {
    if (!s_.moveStateUnless(&closedByUser, StreamState::Closed)) return;
    s_.wsId_.store(0, std::memory_order_release);
    buffer_.clear();
    // The stream closes a connection it refused as one too many: the trader has been told why.
    if (!s_.heldElsewhere()) s_.post({Event::Kind::Show, "Websocket disconnected"});
  }
  void onWsError(std::uint32_t ws_id, const char* text, std::uint32_t length) override {
    if (text && length)
      log(ERROR, logtype::kAll, "WS error: %.*s\n", static_cast<int>(length), text);
    else
      log(ERROR, logtype::kAll, "WS error\n");
    countError(ws_id);
  }
  void onWsData(std::uint32_t ws_id, const char* data, std::uint32_t length, std::uint32_t remaining) override {
    errorCount_ = 0;
    if (remaining == 0 && buffer_.empty() && data && length) {
      // A message of quotes and trades in one part is read where it lies; any other is copied
      // first, since the proxy writes on while it is handled.
      const std::string_view whole(data, length);
      if (storePrices(whole)) return traceMessage(whole);
      buffer_.assign(whole);
      handleMessage(ws_id, false);
      buffer_.clear();
      return;
    }
    if (data && length) buffer_.append(data, length);
    if (remaining != 0) return;  // the message goes on in the next part
    handleMessage(ws_id, true);
    buffer_.clear();
  }

 private:
  void countError(std::uint32_t ws_id) {
    if (++errorCount_ <= kErrorLimit) return;
    errorCount_ = 0;
    // The host's thread closes it (which also ends this client's registration); the next price
    // read reopens.
    if (s_.moveStateUnless(&closedByUser, StreamState::Closed)) s_.post({Event::Kind::CloseAfterErrors, {}, ws_id});
  }

  // Stores the prices of a message of quotes and trades only, reading only those of followed
  // symbols; false, having stored nothing, for any other message.
  bool storePrices(std::string_view text) {
    if (const std::uint64_t version = s_.symbolsVersion_.load(std::memory_order_acquire); version != followedVersion_) {
      std::lock_guard<std::mutex> lock(s_.mutex_);
      followed_.clear();
      followed_.insert(s_.subscriptions_.begin(), s_.subscriptions_.end());
      followedVersion_ = version;
    }
    // The quotes and trades of symbols this host does not follow are passed over unread.
    const auto follows = [this](std::string_view symbol) { return followed_.find(symbol) != followed_.end(); };
    if (!readPriceMessage(text, elements_, symbolFilter(follows))) return false;
    for (const PriceElement& element : elements_) {
      const auto followed = followed_.find(element.symbol);
      if (followed == followed_.end()) continue;
      SymbolFeed& feed = *followed->second;
      if (element.trade)
        feed.trades.store(storedOf<StoredTrade>(tradeOf(element)));
      else
        feed.quotes.store(storedOf<StoredQuote>(quoteOf(element)));
    }
    return true;
  }

  // The message collected in `buffer_`; a message of quotes and trades alone goes to
  // storePrices unless `pricesFirst` is false (it was tried already).
  void handleMessage(std::uint32_t ws_id, bool pricesFirst) {
    const std::string_view message = buffer_;
    const auto trace = [&] { traceMessage(message); };
    // Quotes and trades alone, the bulk of the stream, are read without building the message.
    if (pricesFirst && storePrices(message)) return trace();
    rapidjson::Document document;
    // Iterative: a message nested deeper than the thread's stack allows is refused, not a crash.
    document.Parse<rapidjson::kParseIterativeFlag>(message.data(), message.size());
    if (document.HasParseError()) return;
    if (!document.IsArray()) return trace();
    bool replyPosted = false;
    for (const json::Value& element : document.GetArray()) {
      const std::string_view kind = kindOf(element);
      if (kind.empty()) continue;
      if (kind == "q" || kind == "t") {
        std::string symbol;
        json::readText(element, "S", symbol);
        const std::shared_ptr<SymbolFeed> feed = s_.feedOf(symbol);
        if (!feed) continue;
        // Read whole, as REST replies are: a member the element lacks is none, not what an
        // earlier element said.
        if (kind == "q") {
          Quote quote;
          readRecord(element, quote);
          feed->quotes.store(storedOf<StoredQuote>(quote));
        } else {
          Trade trade;
          readRecord(element, trade);
          feed->trades.store(storedOf<StoredTrade>(trade));
        }
      } else if (kind == "subscription") {
        // The host's thread looks for its pending symbol in it.
        if (!replyPosted) s_.post({Event::Kind::SubscriptionReply, std::string(message)});
        replyPosted = true;
      } else if (kind == "success") {
        std::string text;
        json::readText(element, "msg", text);
        if (text == "connected") {
          log(INFO, logtype::kAll, "Kavory MarketData Websocket Opened.\n");
          log(INFO, logtype::kStream, "Authenticating...\n");
          std::string auth;
          {
            std::lock_guard<std::mutex> lock(s_.mutex_);
            auth = authMessage(s_.key_, s_.secret_);
          }
          s_.link_.send(s_.wsId(), auth);
        } else if (text == "authenticated") {
          log(INFO, logtype::kAll, "Authenticated.\n");
          s_.heldElsewhere_.store(false, std::memory_order_release);
          s_.heldElsewhereShown_.store(false, std::memory_order_release);
          // Only an opening stream takes it: on a shared websocket another client's
          // authentication reaches this one too.
          s_.moveStateUnless(&notOpening, StreamState::Authenticated);
        }
      } else if (kind == "error") {
        std::string text;
        std::int32_t code = 0;
        json::readText(element, "msg", text);
        json::readInteger(element, "code", code);
        log(ERROR, logtype::kAll, "On Ws error %s(%d).\n", text.c_str(), static_cast<int>(code));
        if (code == kConnectionLimitCode) {
          // Told once until the stream is back, however often the retries meet it again.
          s_.heldElsewhere_.store(true, std::memory_order_release);
          if (!s_.heldElsewhereShown_.exchange(true)) s_.post({Event::Kind::Show, kHeldElsewhereMessage});
        } else {
          s_.post({Event::Kind::Show, text + " (" + std::to_string(code) + ")"});
        }
        countError(ws_id);
        break;  // what follows an error in the same message is not trusted
      } else {
        log(DEBUG, logtype::kStream, "%.*s\n", static_cast<int>(message.size()), message.data());
        log(WARNING, logtype::kStream, "Unhandled %.*s\n", static_cast<int>(kind.size()), kind.data());
      }
    }
    trace();
  }

  struct SymbolHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view symbol) const { return std::hash<std::string_view>{}(symbol); }
  };

  KavoryMdWs& s_;
  std::string buffer_;  // the parts of one message so far
  std::uint32_t errorCount_ = 0;
  // A copy of the symbol map, taken anew only after the map changed: a message's symbols are
  // looked up without the lock. Co-owns the feeds as the map does.
  std::uint64_t followedVersion_ = 0;
  std::unordered_map<std::string, std::shared_ptr<SymbolFeed>, SymbolHash, std::equal_to<>> followed_;
  std::vector<PriceElement> elements_;
};

KavoryMdWs::KavoryMdWs(HostErrorFn error, HostProgressFn progressFn, const ServiceSettings& settings,
                       velto::websocket::ProxyClientSetup setup)
    : hostError_(error),
      hostProgress_(progressFn),
      settings_(settings),
      link_(error, progressFn, std::move(setup)),
      reader_(std::make_unique<Reader>(*this)),
      thread_(link_, *reader_) {
  link_.setName("Kavory");
}

KavoryMdWs::~KavoryMdWs() { thread_.stop(); }

void KavoryMdWs::post(Event event) {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  events_.push_back(std::move(event));
  eventsWaiting_.store(true, std::memory_order_release);
}

void KavoryMdWs::deliverEvents() {
  if (!eventsWaiting_.load(std::memory_order_acquire)) return;
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    events.swap(events_);
    eventsWaiting_.store(false, std::memory_order_release);
  }
  for (const Event& event : events) {
    switch (event.kind) {
      case Event::Kind::Show:
        if (hostError_) hostError_(event.text.c_str());
        break;
      case Event::Kind::CloseAfterErrors:
        // Unless a reopen or logout has moved on since.
        if (state() == StreamState::Closed && wsId() == event.wsId) closeWebsocket();
        break;
      case Event::Kind::SubscriptionReply: {
        // On a shared websocket the reply to another client's subscription may come first: only
        // a reply that lists the pending symbol confirms it.
        if (pendingSymbol_.empty() || confirmed_) break;
        rapidjson::Document document;
        document.Parse<rapidjson::kParseIterativeFlag>(event.text.data(), event.text.size());
        if (document.HasParseError() || !document.IsArray()) break;
        for (const json::Value& element : document.GetArray())
          if (kindOf(element) == "subscription" && subscriptionListsSymbol(element, pendingSymbol_)) confirmed_ = true;
        break;
      }
    }
  }
}

void KavoryMdWs::setEndpoint(const std::string& url, const std::string& key, const std::string& secret) {
  deliverEvents();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    key_ = key;
    secret_ = secret;
  }
  link_.setLog(&streamLog);
}

std::string KavoryMdWs::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

bool KavoryMdWs::moveStateUnless(bool (*keep)(StreamState), StreamState to) {
  StreamState current = state();
  do {
    if (keep(current)) return false;
  } while (!state_.compare_exchange_weak(current, to, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

bool KavoryMdWs::open() {
  deliverEvents();
  state_.store(StreamState::Opening, std::memory_order_release);
  log(INFO, logtype::kAll, "Open Kavory MD Websocket...\n");
  CredentialDigest credentials;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    credentials = credentialDigest(key_, secret_);
  }
  if (link_.serverPid() == 0) {
    // A reader of an earlier registration has ended or is stopped before the queues change.
    thread_.stop();
    if (!link_.connect()) return false;
  }
  thread_.start();
  const auto [id, isNew] = link_.openWs(url(), credentials);
  if (id == 0) return false;
  if (isNew) {
    // A new (or still connecting) websocket greets this client, which must authenticate.
    waitForState(StreamState::Authenticated, kAuthenticationWait);
    if (state() == StreamState::Authenticated) {
      retryPause_ = {};
      return true;
    }
    if (heldElsewhere()) {
      // Price reads go to REST and try the stream again, each time after a longer pause.
      retryPause_ = retryPause_ == milliseconds{} ? kFirstRetryPause : std::min(2 * retryPause_, kLongestRetryPause);
      retryAt_ = link_.now() + retryPause_;
      log(INFO, logtype::kAll, "Stream held elsewhere; tried again in %lld s\n",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(retryPause_).count()));
      moveStateUnless(&notOpening, StreamState::Closed);
    }
    return false;
  }
  // Shared with another client that has authenticated it, or whose authentication the reader
  // has just taken for this one too; unless it closed meanwhile.
  wsId_.store(id, std::memory_order_release);
  return moveStateUnless(&notOpening, StreamState::Authenticated) || state() == StreamState::Authenticated;
}

void KavoryMdWs::ensureOpen() {
  deliverEvents();
  if (state() == StreamState::Closed) reopen();
}

void KavoryMdWs::reopen() {
  if (heldElsewhere() && link_.now() < retryAt_) return;  // not yet: REST answers meanwhile
  // Dropped also when the new websocket cannot be opened: what stays stored would otherwise
  // serve the trade's profit, from before the websocket went down, for as long as it stays so.
  dropStoredPrices();
  if (!open()) return;
  if (hostError_) hostError_("Websocket reopened.");
  resubscribeAll();
}

void KavoryMdWs::dropStoredPrices() {
  // What was stored before the websocket went down may be long out of date; until the new one
  // brings prices, the callers ask REST.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : subscriptions_) {
    auto fresh = std::make_shared<SymbolFeed>();
    fresh->tradesSubscribed = entry.second->tradesSubscribed;
    fresh->quotesSubscribed = entry.second->quotesSubscribed;
    entry.second = std::move(fresh);
  }
  symbolsChanged();
}

std::shared_ptr<SymbolFeed> KavoryMdWs::freshFeed(const std::string& symbol) {
  auto fresh = std::make_shared<SymbolFeed>();
  std::lock_guard<std::mutex> lock(mutex_);
  subscriptions_[symbol] = fresh;
  symbolsChanged();
  return fresh;
}

void KavoryMdWs::closeWebsocket() {
  // The reader goes first: closing ends the registration, and a later open may attach anew.
  thread_.stop();
  link_.closeWs(wsId());
}

void KavoryMdWs::closeByUser() {
  deliverEvents();
  // Before the close, so that the reader takes the websocket's end for the user's.
  state_.store(StreamState::ClosedByUser, std::memory_order_release);
  closeWebsocket();
}

void KavoryMdWs::waitForState(StreamState target, milliseconds timeout) {
  const platform::MonotonicTime start = link_.now();
  while (link_.now() - start < timeout) {
    const StreamState current = state();
    if (current == target || current == StreamState::Closed) break;
    if (hostProgress_ && hostProgress_(1) == 0) break;  // the host asked to abort
    deliverEvents();
    platform::yieldThread();
  }
  // What the reader posted before it moved the state, such as why it closed.
  deliverEvents();
}

bool KavoryMdWs::waitForConfirmation(milliseconds timeout) {
  const platform::MonotonicTime start = link_.now();
  while (link_.now() - start < timeout) {
    deliverEvents();
    if (confirmed_) return true;
    if (state() != StreamState::Authenticated) return false;
    if (hostProgress_ && hostProgress_(1) == 0) return false;  // the host asked to abort
    platform::yieldThread();
  }
  deliverEvents();
  return confirmed_;
}

std::shared_ptr<SymbolFeed> KavoryMdWs::feedOf(const std::string& symbol) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = subscriptions_.find(symbol);
  return it == subscriptions_.end() ? nullptr : it->second;
}

bool KavoryMdWs::hasSubscription(const std::string& symbol) const { return feedOf(symbol) != nullptr; }

std::vector<std::string> KavoryMdWs::subscribedSymbols() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> symbols;
  symbols.reserve(subscriptions_.size());
  for (const auto& entry : subscriptions_) symbols.push_back(entry.first);
  return symbols;
}

void KavoryMdWs::clearSubscriptions() {
  std::lock_guard<std::mutex> lock(mutex_);
  subscriptions_.clear();
  symbolsChanged();
}

std::uint8_t KavoryMdWs::wantedKinds() const {
  // The basic plan with price type 2 asks for trades only, the paid plan with price type 2 for
  // trades and quotes, every other price type for quotes only.
  if (!settings_.pricesFromTrades()) return velto::websocket::kQuotes;
  return settings_.paidDataPlan ? velto::websocket::kAllKinds : velto::websocket::kTrades;
}

bool KavoryMdWs::subscribe(const std::string& symbol, bool force) {
  deliverEvents();
  if (!isAuthenticated(state())) return false;
  // One symbol of a record's list: what no list can carry cannot be asked for.
  if (symbol.empty() || symbol.size() > velto::websocket::kMaxSymbolLength || symbol.find(',') != std::string::npos)
    return false;
  const bool trades = settings_.pricesFromTrades();
  std::shared_ptr<SymbolFeed> feed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<SymbolFeed>& slot = subscriptions_[symbol];
    if (!slot) {
      slot = std::make_shared<SymbolFeed>();
      symbolsChanged();
    } else if (!force && (trades ? slot->tradesSubscribed : slot->quotesSubscribed))
      return true;
    feed = slot;
  }

  // The symbol is subscribed for another kind than the price type needs: this client's present
  // kinds end first (the basic plan streams trades or quotes of a symbol, not both); the proxy
  // keeps what other clients stream. What the old kind stored would stay the newest for ever
  // and pass for a live price, so the feed starts empty.
  if (trades ? !feed->tradesSubscribed && feed->quotesSubscribed : !feed->quotesSubscribed && feed->tradesSubscribed) {
    unsubscribe(std::vector<std::string>{symbol});
    feed = freshFeed(symbol);
  }
  return requestSubscription({symbol}, {feed}, wantedKinds());
}

bool KavoryMdWs::requestSubscription(const std::vector<std::string>& symbols,
                                     const std::vector<std::shared_ptr<SymbolFeed>>& feeds, std::uint8_t kinds) {
  // A websocket that closed meanwhile is subscribed again when it reopens.
  if (!isAuthenticated(state())) return false;
  for (const std::shared_ptr<SymbolFeed>& feed : feeds) {
    if ((kinds & velto::websocket::kTrades) != 0) feed->tradesSubscribed = true;
    if ((kinds & velto::websocket::kQuotes) != 0) feed->quotesSubscribed = true;
  }
  std::string list;
  for (const std::string& symbol : symbols) list += (list.empty() ? "" : ",") + symbol;
  // The brokerage's reply lists everything the websocket streams: the last symbol asked for
  // stands for the whole list. Replies read from here on count, also those the reader sees
  // while the proxy's answer is awaited.
  deliverEvents();
  pendingSymbol_ = symbols.back();
  confirmed_ = false;
  log(INFO, logtype::kAll, "Subscribe %s%s, id=%d, %s%s\n", symbols.front().c_str(),
      symbols.size() > 1 ? (",... (" + std::to_string(symbols.size()) + " symbols)").c_str() : "",
      static_cast<int>(wsId()), (kinds & velto::websocket::kTrades) != 0 ? "trades " : "",
      (kinds & velto::websocket::kQuotes) != 0 ? "quotes" : "");

  const SubscribeReply reply = link_.subscribe(wsId(), list, kinds);
  bool confirmed = false;
  if (reply == SubscribeReply::NoReply) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& symbol : symbols) subscriptions_.erase(symbol);
    symbolsChanged();
  } else if (reply == SubscribeReply::AlreadySubscribed) {
    // Other clients stream every kind asked for on this websocket, so their data reaches this
    // one too; the brokerage was not asked and will not reply.
    for (const std::shared_ptr<SymbolFeed>& feed : feeds) feed->sharedSubscription = true;
    confirmed = true;
  } else {
    confirmed = waitForConfirmation(kSubscriptionWait);
  }
  pendingSymbol_.clear();
  confirmed_ = false;
  // Confirmed on a websocket that closed meanwhile, the dead stream would serve its last prices.
  return confirmed && isAuthenticated(state());
}

void KavoryMdWs::resubscribeAll() {
  std::vector<std::string> symbols;
  std::vector<std::shared_ptr<SymbolFeed>> feeds;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [symbol, feed] : subscriptions_) {
      symbols.push_back(symbol);
      feeds.push_back(feed);
    }
  }
  // In as few requests as the symbols fit in, each confirmed before the next goes out.
  const std::uint8_t kinds = wantedKinds();
  std::size_t next = 0;
  for (const std::string& list : velto::websocket::symbolLists(symbols)) {
    const std::size_t count = velto::websocket::splitSymbols(list).size();
    const std::vector<std::string> part(symbols.begin() + static_cast<std::ptrdiff_t>(next),
                                        symbols.begin() + static_cast<std::ptrdiff_t>(next + count));
    const std::vector<std::shared_ptr<SymbolFeed>> partFeeds(feeds.begin() + static_cast<std::ptrdiff_t>(next),
                                                             feeds.begin() + static_cast<std::ptrdiff_t>(next + count));
    next += count;
    if (!requestSubscription(part, partFeeds, kinds) && !isAuthenticated(state())) return;
  }
}

void KavoryMdWs::unsubscribe(const std::vector<std::string>& symbols) {
  deliverEvents();
  if (symbols.empty()) return;
  log(INFO, logtype::kAll, "Unsubscribe %s%s (%u symbols)\n", symbols.front().c_str(), symbols.size() > 1 ? ",..." : "",
      static_cast<unsigned>(symbols.size()));
  link_.publishUnsubscribe(wsId(), symbols, velto::websocket::kAllKinds);
}

std::optional<Quote> KavoryMdWs::latestQuote(const std::string& symbol) {
  deliverEvents();
  // A closed stream's stores wait for the reopen (ensureOpen): what they hold is from before.
  if (state() == StreamState::Closed) return std::nullopt;
  const std::shared_ptr<SymbolFeed> feed = feedOf(symbol);
  if (!feed) return std::nullopt;
  const std::optional<StoredQuote> stored = feed->quotes.newest();
  if (!stored) return std::nullopt;
  return recordOf<Quote>(*stored);
}

std::optional<Trade> KavoryMdWs::latestTrade(const std::string& symbol) {
  deliverEvents();
  const std::shared_ptr<SymbolFeed> feed = feedOf(symbol);
  if (!feed || !feed->tradesSubscribed) return std::nullopt;
  const std::optional<StoredTrade> stored = feed->trades.newest();
  if (!stored) return std::nullopt;
  return recordOf<Trade>(*stored);
}

void KavoryMdWs::storeQuote(const std::string& symbol, const Quote& quote) {
  if (const std::shared_ptr<SymbolFeed> feed = feedOf(symbol); feed && !feed->sharedSubscription)
    feed->quotes.storeFirst(storedOf<StoredQuote>(quote));
}

void KavoryMdWs::storeTrade(const std::string& symbol, const Trade& trade) {
  if (const std::shared_ptr<SymbolFeed> feed = feedOf(symbol); feed && !feed->sharedSubscription)
    feed->trades.storeFirst(storedOf<StoredTrade>(trade));
}

std::unique_ptr<MarketDataStream> makeKavoryStream(HostErrorFn hostError, HostProgressFn hostProgress,
                                                   const ServiceSettings& settings,
                                                   velto::websocket::ProxyClientSetup setup) {
  return std::make_unique<KavoryMdWs>(hostError, hostProgress, settings, std::move(setup));
}

}  // namespace kavory
