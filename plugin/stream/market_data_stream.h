// What the entry points need from the market-data stream: first-sight subscriptions, price
// reads, the resubscription after a price type change, opening at login and closing at logout.
//
// Threading contract: every operation here is called from the host's thread, and only these
// call the host's functions. The stream's own reader thread fills the per-symbol stores behind
// latestQuote and latestTrade and posts what the host must hear of (messages, a close after too
// many errors, subscription answers); each operation first delivers what was posted. A price
// read is a look-up and a read of the newest stored element, never a wait and never a REST call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin/rest/prices.h"

namespace kavory {

// The connection's life. Its reader thread moves it (to Authenticated, or Closed) only in one
// compare-and-set step from the state it saw; the host's thread begins an open and ends with a
// logout. Whether a symbol's subscription was confirmed is the subscribing call's answer, not a
// state.
enum class StreamState : std::uint8_t {
  Closed = 0,         // no usable websocket; ensureOpen reopens
  ClosedByUser = 1,   // closed by logout; nothing reopens it
  Opening = 2,        // open is running or has failed
  Authenticated = 3,  // ready: subscriptions may be sent, prices are served
};

inline bool isAuthenticated(StreamState state) { return state == StreamState::Authenticated; }

class MarketDataStream {
 public:
  virtual ~MarketDataStream() = default;

  virtual StreamState state() const = 0;

  // Where and as whom the next open connects; also routes the stream's diagnostics to the log.
  virtual void setEndpoint(const std::string& url, const std::string& key, const std::string& secret) = 0;
  // Opens and authenticates; false when the stream cannot be used.
  virtual bool open() = 0;
  // Whether the last open was refused because another program or machine holds the key's
  // stream; the trader has been told so, and the stream is tried again later.
  virtual bool heldElsewhere() const { return false; }
  // Reopens (and resubscribes) a stream whose websocket closed; what the price reads call before
  // they read. Nothing for a stream in any other state, or held elsewhere until its pause is over.
  virtual void ensureOpen() = 0;
  // Logout: closes the current websocket, whatever the state, and leaves the stream closed by
  // the user, from where nothing reopens it.
  virtual void closeByUser() = 0;

  // Whether the symbol has an entry (subscribed once and not removed).
  virtual bool hasSubscription(const std::string& symbol) const = 0;
  // The symbols that have an entry.
  virtual std::vector<std::string> subscribedSymbols() const = 0;
  virtual void clearSubscriptions() = 0;

  // Asks for the trades or quotes that the current price type needs; false when the stream did
  // not confirm (the symbol's entry is then gone).
  virtual bool subscribe(const std::string& symbol, bool force) = 0;
  // No longer streams the symbols, in as few requests as they fit in; their entries stay.
  virtual void unsubscribe(const std::vector<std::string>& symbols) = 0;

  // A copy of the newest stored price of the symbol (the fields the stream sends: a quote's
  // prices and sizes, a trade's price and size), or none.
  virtual std::optional<Quote> latestQuote(const std::string& symbol) = 0;
  virtual std::optional<Trade> latestTrade(const std::string& symbol) = 0;

  // Seeds a subscribed symbol's store with a REST reply; nothing for a symbol without entry, nor
  // for one that the stream has already given a price, which is newer than or as new as the seed.
  virtual void storeQuote(const std::string& symbol, const Quote& quote) = 0;
  virtual void storeTrade(const std::string& symbol, const Trade& trade) = 0;
};

}  // namespace kavory
