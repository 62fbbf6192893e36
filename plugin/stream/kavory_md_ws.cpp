#include "plugin/stream/kavory_md_ws.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "platform/clock.h"
#include "plugin/log/plugin_log.h"
#include "plugin/stream/credential_digest.h"
#include "plugin/stream/stream_messages.h"

namespace kavory {
namespace {

using velto::websocket::LogLevel;
using velto::websocket::SubscribeReply;

// How long the stream waits for the brokerage.
constexpr std::uint64_t kAuthenticationWaitMs = 30000;
constexpr std::uint64_t kSubscriptionWaitMs = 10000;
// More errors than this without data in between close the stream.
constexpr std::uint32_t kErrorLimit = 10;
// The stream's answer to a connection beyond the one its key may hold.
constexpr std::int32_t kConnectionLimitCode = 406;
// A stream held elsewhere is tried again after these pauses, each twice the one before.
constexpr std::uint64_t kFirstRetryPauseMs = 5000;
constexpr std::uint64_t kLongestRetryPauseMs = 300000;
constexpr char kHeldElsewhereMessage[] =
    "The market-data stream of this key is held by another program or machine (connection limit exceeded). "
    "Prices come from the REST API meanwhile; the stream is tried again from time to time.";

// The stream's diagnostics in the plugin log, marked as stream lines.
void streamLog(LogLevel level, const std::string& text) {
  log(static_cast<std::uint8_t>(level), logtype::kStream, "%s\n", text.c_str());
}

bool closedByUser(StreamState s) { return s == StreamState::ClosedByUser; }

// The whole text of a stream message at TRACE, as a stream line.
void traceMessage(std::string_view message) {
  if (pluginLog().passes(TRACE, logtype::kStream))
    log(TRACE, logtype::kStream, "%.*s\n", static_cast<int>(message.size()), message.data());
}

StoredQuote storedOf(const Quote& quote) {
  return StoredQuote{quote.ap, quote.bp, quote.as, quote.bs, quote.time};
}
StoredTrade storedOf(const Trade& trade) {
  return StoredTrade{trade.p, trade.s, 0, trade.time};
}

std::string_view kindOf(const json::Value& element) {
  const json::Value* kind = json::member(element, "T");
  return kind && kind->IsString() ? json::textOf(*kind) : std::string_view{};
}

}  // namespace

KavoryMdWs::KavoryMdWs(HostErrorFn error, HostProgressFn progressFn, const ServiceSettings& settings,
                       velto::websocket::ProxyClientSetup setup)
    : VeltoWebsocketProxyClient(error, progressFn, std::move(setup)), settings_(settings) {
  callback = this;
  setName("Kavory");
}

void KavoryMdWs::setEndpoint(const std::string& url, const std::string& key, const std::string& secret) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
    key_ = key;
    secret_ = secret;
  }
  setLog(&streamLog);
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
  setState(StreamState::Opening);
  log(INFO, logtype::kAll, "Open Kavory MD Websocket...\n");
  CredentialDigest credentials;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    credentials = credentialDigest(key_, secret_);
  }
  const auto [id, isNew] = openWs(url(), credentials);
  if (id == 0) return false;
  if (isNew) {
    // A new (or still connecting) websocket greets this client, which must authenticate.
    waitForState(StreamState::Authenticated, kAuthenticationWaitMs);
    if (state() == StreamState::Authenticated) {
      retryPauseMs_ = 0;
      return true;
    }
    if (heldElsewhere()) {
      // Price reads go to REST and try the stream again, each time after a longer pause.
      retryPauseMs_ = retryPauseMs_ == 0 ? kFirstRetryPauseMs : std::min(2 * retryPauseMs_, kLongestRetryPauseMs);
      retryAt_ = now() + retryPauseMs_;
      log(INFO, logtype::kAll, "Stream held elsewhere; tried again in %llu s\n",
          static_cast<unsigned long long>(retryPauseMs_ / 1000));
      moveStateUnless([](StreamState s) { return s != StreamState::Opening; }, StreamState::Closed);
    }
    return false;
  }
  // Shared with another client that has authenticated it, or whose authentication the reader
  // has just taken for this one too; unless it closed meanwhile.
  wsId_.store(id, std::memory_order_release);
  return moveStateUnless([](StreamState s) { return s != StreamState::Opening; }, StreamState::Authenticated) ||
         state() == StreamState::Authenticated;
}

void KavoryMdWs::reopen() {
  if (state() == StreamState::ClosedByUser) return;
  if (heldElsewhere() && now() < retryAt_) return;  // not yet: REST answers meanwhile
  // Dropped also when the new websocket cannot be opened: what stays stored would otherwise
  // serve the trade's profit, from before the websocket went down, for as long as it stays so.
  dropStoredPrices();
  if (!open()) return;
  if (hostError) hostError("Websocket reopened.");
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

void KavoryMdWs::closeWebsocket() { closeWs(wsId()); }

std::uint64_t KavoryMdWs::waitForState(StreamState target, std::uint64_t timeoutMs) {
  const std::uint64_t start = now();
  std::uint64_t waited = 0;
  while (waited < timeoutMs) {
    const StreamState current = state();
    if (current == target || current == StreamState::Closed) break;
    if (hostProgress && hostProgress(1) == 0) break;  // the host asked to abort
    platform::yieldThread();
    waited = now() - start;
  }
  return waited;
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
  if (settings_.priceType != 2) return velto::websocket::kQuotes;
  return settings_.paidDataPlan ? velto::websocket::kAllKinds : velto::websocket::kTrades;
}

bool KavoryMdWs::subscribe(const std::string& symbol, bool force) {
  if (!isAuthenticated(state())) return false;
  // One symbol of a record's list: what no list can carry cannot be asked for.
  if (symbol.empty() || symbol.size() > velto::websocket::kMaxSymbolLength || symbol.find(',') != std::string::npos)
    return false;
  const bool trades = settings_.priceType == 2;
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
  for (const std::shared_ptr<SymbolFeed>& feed : feeds) {
    if ((kinds & velto::websocket::kTrades) != 0) feed->tradesSubscribed = true;
    if ((kinds & velto::websocket::kQuotes) != 0) feed->quotesSubscribed = true;
  }
  std::string list;
  for (const std::string& symbol : symbols) list += (list.empty() ? "" : ",") + symbol;
  // The brokerage's reply lists everything the websocket streams: the last symbol asked for
  // stands for the whole list.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingSymbol_ = symbols.back();
  }
  // A websocket that closed meanwhile is subscribed again when it reopens.
  if (!moveStateUnless([](StreamState s) { return !isAuthenticated(s); }, StreamState::Subscribing)) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingSymbol_.clear();
    return false;
  }
  log(INFO, logtype::kAll, "Subscribe %s%s, id=%d, %s%s\n", symbols.front().c_str(),
      symbols.size() > 1 ? (",... (" + std::to_string(symbols.size()) + " symbols)").c_str() : "",
      static_cast<int>(wsId()), (kinds & velto::websocket::kTrades) != 0 ? "trades " : "",
      (kinds & velto::websocket::kQuotes) != 0 ? "quotes" : "");

  const SubscribeReply reply = VeltoWebsocketProxyClient::subscribe(wsId(), list, kinds);
  if (reply == SubscribeReply::NoReply) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& symbol : symbols) subscriptions_.erase(symbol);
    symbolsChanged();
    pendingSymbol_.clear();
    return false;
  }
  if (reply == SubscribeReply::AlreadySubscribed) {
    // Other clients stream every kind asked for on this websocket, so their data reaches this
    // one too; the brokerage was not asked and will not reply.
    for (const std::shared_ptr<SymbolFeed>& feed : feeds) feed->sharedSubscription = true;
    moveStateUnless([](StreamState s) { return s != StreamState::Subscribing && s != StreamState::SubscribeRejected; },
                    StreamState::Subscribed);
  } else {
    waitForState(StreamState::Subscribed, kSubscriptionWaitMs);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingSymbol_.clear();
  }
  return state() == StreamState::Subscribed;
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
  if (symbols.empty()) return;
  log(INFO, logtype::kAll, "Unsubscribe %s%s (%u symbols)\n", symbols.front().c_str(), symbols.size() > 1 ? ",..." : "",
      static_cast<unsigned>(symbols.size()));
  publishUnsubscribe(wsId(), symbols, velto::websocket::kAllKinds);
}

std::optional<Quote> KavoryMdWs::latestQuote(const std::string& symbol) {
  if (state() == StreamState::Closed) {
    reopen();
    return std::nullopt;
  }
  const std::shared_ptr<SymbolFeed> feed = feedOf(symbol);
  if (!feed) return std::nullopt;
  const std::optional<StoredQuote> stored = feed->quotes.newest();
  if (!stored) return std::nullopt;
  Quote quote;
  quote.ap = stored->ap;
  quote.as = stored->as;
  quote.bp = stored->bp;
  quote.bs = stored->bs;
  quote.time = stored->time;
  return quote;
}

std::optional<Trade> KavoryMdWs::latestTrade(const std::string& symbol) {
  const std::shared_ptr<SymbolFeed> feed = feedOf(symbol);
  if (!feed || !feed->tradesSubscribed) return std::nullopt;
  const std::optional<StoredTrade> stored = feed->trades.newest();
  if (!stored) return std::nullopt;
  Trade trade;
  trade.p = stored->p;
  trade.s = stored->s;
  trade.time = stored->time;
  return trade;
}

void KavoryMdWs::storeQuote(const std::string& symbol, const Quote& quote) {
  if (const std::shared_ptr<SymbolFeed> feed = feedOf(symbol); feed && !feed->sharedSubscription)
    feed->quotes.storeFirst(storedOf(quote));
}

void KavoryMdWs::storeTrade(const std::string& symbol, const Trade& trade) {
  if (const std::shared_ptr<SymbolFeed> feed = feedOf(symbol); feed && !feed->sharedSubscription)
    feed->trades.storeFirst(storedOf(trade));
}

void KavoryMdWs::onReset() {
  const auto keep = [](StreamState s) { return s == StreamState::ClosedByUser || s == StreamState::Opening; };
  if (!moveStateUnless(keep, StreamState::Closed)) return;
  wsId_.store(0, std::memory_order_release);
  buffer_.clear();
}

void KavoryMdWs::onWsOpened(std::uint32_t ws_id) {
  log(INFO, logtype::kAll, "Websocket opened. id=%d\n", static_cast<int>(ws_id));
  wsId_.store(ws_id, std::memory_order_release);
  buffer_.clear();
  if (hostProgress) hostProgress(1);
}

void KavoryMdWs::onWsClosed(std::uint32_t) {
  if (!moveStateUnless(&closedByUser, StreamState::Closed)) return;
  wsId_.store(0, std::memory_order_release);
  buffer_.clear();
  // The stream closes a connection it refused as one too many: the trader has been told why.
  if (hostError && !heldElsewhere()) hostError("Websocket disconnected");
}

void KavoryMdWs::onWsError(std::uint32_t ws_id, const char* text, std::uint32_t length) {
  if (text && length)
    log(ERROR, logtype::kAll, "WS error: %.*s\n", static_cast<int>(length), text);
  else
    log(ERROR, logtype::kAll, "WS error\n");
  countError(ws_id);
}

void KavoryMdWs::countError(std::uint32_t ws_id) {
  if (++errorCount_ <= kErrorLimit) return;
  errorCount_ = 0;
  closeWs(ws_id);  // also ends this client's registration; the next price read reopens
  moveStateUnless(&closedByUser, StreamState::Closed);
}

void KavoryMdWs::onWsData(std::uint32_t ws_id, const char* data, std::uint32_t length, std::uint32_t remaining) {
  errorCount_ = 0;
  if (remaining == 0 && buffer_.empty() && data && length) {
    // A message of quotes and trades in one part is read where it lies. Any other is copied
    // first: handling it may wait (the close after too many errors) while the proxy writes on.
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

bool KavoryMdWs::storePrices(std::string_view text) {
  if (const std::uint64_t version = symbolsVersion_.load(std::memory_order_acquire); version != followedVersion_) {
    std::lock_guard<std::mutex> lock(mutex_);
    followed_.clear();
    followed_.insert(subscriptions_.begin(), subscriptions_.end());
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
      feed.trades.store(storedOf(tradeOf(element)));
    else
      feed.quotes.store(storedOf(quoteOf(element)));
  }
  return true;
}

bool KavoryMdWs::confirmedBy(const json::Value& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pendingSymbol_.empty() && subscriptionListsSymbol(reply, pendingSymbol_);
}

void KavoryMdWs::handleMessage(std::uint32_t ws_id, bool pricesFirst) {
  const std::string_view message = buffer_;
  const auto trace = [&] { traceMessage(message); };
  // Quotes and trades alone, the bulk of the stream, are read without building the message.
  if (pricesFirst && storePrices(message)) return trace();
  rapidjson::Document document;
  // Iterative: a message nested deeper than the thread's stack allows is refused, not a crash.
  document.Parse<rapidjson::kParseIterativeFlag>(message.data(), message.size());
  if (document.HasParseError()) return;

  if (document.IsArray()) {
    for (const json::Value& element : document.GetArray()) {
      const std::string_view kind = kindOf(element);
      if (kind.empty()) continue;
      if (kind == "q" || kind == "t") {
        std::string symbol;
        json::readText(element, "S", symbol);
        const std::shared_ptr<SymbolFeed> feed = feedOf(symbol);
        if (!feed) continue;
        // Read whole, as REST replies are: a member the element lacks is none, not what an
        // earlier element said.
        if (kind == "q") {
          Quote quote;
          readRecord(element, quote);
          feed->quotes.store(storedOf(quote));
        } else {
          Trade trade;
          readRecord(element, trade);
          feed->trades.store(storedOf(trade));
        }
      } else if (kind == "subscription") {
        // On a shared websocket the reply to another client's subscription may come first: a
        // reply that does not list the pending symbol rejects it only until the next one does.
        StreamState current = state();
        if (current == StreamState::Subscribing || current == StreamState::SubscribeRejected) {
          // From the state seen only: logout may have moved on meanwhile.
          state_.compare_exchange_strong(current,
                                         confirmedBy(element) ? StreamState::Subscribed : StreamState::SubscribeRejected,
                                         std::memory_order_acq_rel);
        } else {
          trace();
        }
      } else if (kind == "success") {
        std::string text;
        json::readText(element, "msg", text);
        if (text == "connected") {
          log(INFO, logtype::kAll, "Kavory MarketData Websocket Opened.\n");
          log(INFO, logtype::kStream, "Authenticating...\n");
          std::string auth;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            auth = authMessage(key_, secret_);
          }
          send(wsId(), auth);
        } else if (text == "authenticated") {
          log(INFO, logtype::kAll, "Authenticated.\n");
          heldElsewhere_.store(false, std::memory_order_release);
          heldElsewhereShown_.store(false, std::memory_order_release);
          // Only an opening stream takes it: on a shared websocket another client's
          // authentication reaches this one too.
          StreamState opening = StreamState::Opening;
          state_.compare_exchange_strong(opening, StreamState::Authenticated, std::memory_order_acq_rel);
        }
      } else if (kind == "error") {
        std::string text;
        std::int32_t code = 0;
        json::readText(element, "msg", text);
        json::readInteger(element, "code", code);
        log(ERROR, logtype::kAll, "On Ws error %s(%d).\n", text.c_str(), static_cast<int>(code));
        if (code == kConnectionLimitCode) {
          // Told once until the stream is back, however often the retries meet it again.
          heldElsewhere_.store(true, std::memory_order_release);
          if (!heldElsewhereShown_.exchange(true) && hostError) hostError(kHeldElsewhereMessage);
        } else if (hostError) {
          hostError((text + " (" + std::to_string(code) + ")").c_str());
        }
        countError(ws_id);
        break;  // what follows an error in the same message is not trusted
      } else {
        log(DEBUG, logtype::kStream, "%.*s\n", static_cast<int>(message.size()), message.data());
        log(WARNING, logtype::kStream, "Unhandled %.*s\n", static_cast<int>(kind.size()), kind.data());
      }
    }
  }
  trace();
}

namespace {

// The context's hold on the stream: the reader thread co-owns it, so letting go means stopping
// the thread and leaving the object to it if it is still inside a callback.
class StreamHandle final : public MarketDataStream {
 public:
  explicit StreamHandle(std::shared_ptr<KavoryMdWs> stream) : stream_(std::move(stream)) {}
  ~StreamHandle() override { stream_->shutdown(); }

  StreamState state() const override { return stream_->state(); }
  void setState(StreamState state) override { stream_->setState(state); }
  void setEndpoint(const std::string& url, const std::string& key, const std::string& secret) override {
    stream_->setEndpoint(url, key, secret);
  }
  bool open() override { return stream_->open(); }
  bool heldElsewhere() const override { return stream_->heldElsewhere(); }
  void closeWebsocket() override { stream_->closeWebsocket(); }
  bool hasSubscription(const std::string& symbol) const override { return stream_->hasSubscription(symbol); }
  std::vector<std::string> subscribedSymbols() const override { return stream_->subscribedSymbols(); }
  void clearSubscriptions() override { stream_->clearSubscriptions(); }
  bool subscribe(const std::string& symbol, bool force) override { return stream_->subscribe(symbol, force); }
  void unsubscribe(const std::vector<std::string>& symbols) override { stream_->unsubscribe(symbols); }
  std::optional<Quote> latestQuote(const std::string& symbol) override { return stream_->latestQuote(symbol); }
  std::optional<Trade> latestTrade(const std::string& symbol) override { return stream_->latestTrade(symbol); }
  void storeQuote(const std::string& symbol, const Quote& quote) override { stream_->storeQuote(symbol, quote); }
  void storeTrade(const std::string& symbol, const Trade& trade) override { stream_->storeTrade(symbol, trade); }

 private:
  std::shared_ptr<KavoryMdWs> stream_;
};

}  // namespace

std::unique_ptr<MarketDataStream> makeKavoryStream(HostErrorFn hostError, HostProgressFn hostProgress,
                                                   const ServiceSettings& settings,
                                                   velto::websocket::ProxyClientSetup setup) {
  return std::make_unique<StreamHandle>(
      std::make_shared<KavoryMdWs>(hostError, hostProgress, settings, std::move(setup)));
}

}  // namespace kavory
