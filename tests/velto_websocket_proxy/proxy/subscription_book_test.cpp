// Who streams what on a shared websocket, and the stream messages written from it.
#include "subscription_book.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "velto_websocket_proxy/symbol_lists.h"

namespace velto::websocket {
namespace {

using Lists = std::vector<std::string>;

// add() returns what has to be asked of the stream, remove() what has no client left. Both answer
// per kind, so a symbol can be new for trades while its quotes are already streaming.
TEST(SubscriptionBookTest, AKindIsNewForItsFirstClientAndUnusedAfterItsLast) {
  SubscriptionBook book;
  KindLists changed = book.add(1, kQuotes, {"AAPL", "MSFT"});
  EXPECT_EQ(changed.quotes, (Lists{"AAPL", "MSFT"}));
  EXPECT_TRUE(changed.trades.empty());
  // Client 1 already holds MSFT, but without a confirmation the book can't count on the stream
  // having it, so the second client's request repeats it.
  EXPECT_EQ(book.add(2, kQuotes, {"MSFT"}).quotes, (Lists{"MSFT"})) << "not confirmed yet: asked again";
  book.confirm({{"AAPL", "MSFT"}, {}});

  // Another price type on one symbol: only the kind nobody has is new.
  changed = book.add(2, kAllKinds, {"AAPL"});
  EXPECT_TRUE(changed.quotes.empty());
  EXPECT_EQ(changed.trades, (Lists{"AAPL"}));
  EXPECT_TRUE(book.add(2, kQuotes, {"AAPL"}).empty()) << "asked twice, held once";

  // Client 1 held just the quotes of AAPL and nobody holds TSLA; removing what was never held is
  // ignored.
  EXPECT_TRUE(book.remove(1, kAllKinds, {"AAPL", "TSLA"}).empty()) << "client 2 still streams both of AAPL";
  changed = book.remove(2, kQuotes, {"AAPL"});
  EXPECT_EQ(changed.quotes, (Lists{"AAPL"}));
  // The kinds of a symbol are those of its clients together: client 2 keeps the trades of AAPL,
  // and clients 1 and 2 both keep the quotes of MSFT.
  EXPECT_EQ(book.kindsOf("AAPL"), kTrades);
  EXPECT_EQ(book.kindsOf("MSFT"), kQuotes);
}

TEST(SubscriptionBookTest, OnlyWhatTheStreamConfirmedCountsAsInPlace) {
  SubscriptionBook book;
  book.add(1, kAllKinds, {"AAPL", "MSFT"});
  // A reply that lists AAPL's quotes only: the rest was refused, or is still on its way.
  book.confirm({{"AAPL"}, {}});
  // AAPL's quotes are in place and drop out of the request; MSFT's quotes and both trades are
  // asked for again, although client 1 holds them too.
  KindLists asked = book.add(2, kAllKinds, {"AAPL", "MSFT"});
  EXPECT_EQ(asked.quotes, (Lists{"MSFT"}));
  EXPECT_EQ(asked.trades, (Lists{"AAPL", "MSFT"}));
  // A confirmed * covers the quotes of each symbol, while the trades are still matched by name,
  // which leaves AAPL's to be asked for.
  book.confirm({{"*"}, {"MSFT"}});
  asked = book.add(3, kAllKinds, {"AAPL", "MSFT"});
  EXPECT_TRUE(asked.quotes.empty()) << "every symbol's quotes";
  EXPECT_EQ(asked.trades, (Lists{"AAPL"}));

  // all() lists what clients hold, confirmed or not: two symbols, named once each for three
  // clients, and no *.
  KindLists all = book.all();
  std::sort(all.quotes.begin(), all.quotes.end());
  EXPECT_EQ(all.quotes, (Lists{"AAPL", "MSFT"}));
}

TEST(SubscriptionBookTest, AClientThatLeavesTakesOnlyWhatWasItsAlone) {
  SubscriptionBook book;
  book.add(1, kQuotes, {"AAPL", "MSFT", "SPY"});
  book.add(2, kQuotes, {"MSFT"});
  book.add(2, kTrades, {"SPY"});

  // SPY's quotes go although client 2 has its trades, and MSFT's stay because client 2 has them.
  // That leaves MSFT and SPY, hence a count of 2. Nothing was confirmed here, so unused depends on
  // the holders alone.
  KindLists unused = book.removeClient(1);
  std::sort(unused.quotes.begin(), unused.quotes.end());
  EXPECT_EQ(unused.quotes, (Lists{"AAPL", "SPY"}));
  EXPECT_TRUE(unused.trades.empty());
  EXPECT_EQ(book.symbolCount(), 2u);
  EXPECT_TRUE(book.removeClient(1).empty()) << "twice";

  unused = book.removeClient(2);
  EXPECT_EQ(unused.quotes, (Lists{"MSFT"}));
  EXPECT_EQ(unused.trades, (Lists{"SPY"}));
  EXPECT_EQ(book.symbolCount(), 0u);
}

TEST(SubscriptionBookTest, ClientCountsNameEachClientOnceWhateverItsKinds) {
  SubscriptionBook book;
  book.add(1, kAllKinds, {"AAPL"});
  book.add(2, kTrades, {"AAPL"});
  book.add(3, kQuotes, {"MSFT"});
  // AAPL has three holdings, two of client 1 and one of client 2, but counts 2 clients.
  auto counts = book.clientCounts();
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint32_t>>{{"AAPL", 2}, {"MSFT", 1}}));
}

TEST(StreamSubscriptionMessagesTest, ListsAreWrittenAsTheStreamReadsThemAndSplitWhereTheyWouldBeTooLong) {
  // KindLists is filled with quotes first, while the message names trades first. A kind without
  // symbols is left out of the message altogether.
  EXPECT_EQ(streamSubscriptionMessages("subscribe", {{"AAPL"}, {"BRK.B", "SPY"}}, 8000),
            (Lists{R"({"action":"subscribe","trades":["BRK.B","SPY"],"quotes":["AAPL"]})"}));
  EXPECT_EQ(streamSubscriptionMessages("unsubscribe", {{"A\"B\\C\x01"}, {}}, 8000),
            (Lists{R"({"action":"unsubscribe","quotes":["A\"B\\C\u0001"]})"}))
      << "a symbol from a record cannot break out of its string";
  EXPECT_TRUE(streamSubscriptionMessages("subscribe", {}, 8000).empty());

  KindLists many;
  for (int i = 0; i < 3000; ++i) many.quotes.push_back("SYM" + std::to_string(i));
  many.trades = many.quotes;
  const Lists messages = streamSubscriptionMessages("unsubscribe", many, 4000);
  EXPECT_GT(messages.size(), 1u);
  std::size_t named = 0;
  for (const std::string& text : messages) {
    EXPECT_LE(text.size(), 4000u);
    EXPECT_EQ(text.back(), '}');
    // The search includes the opening quotation mark, so each listed symbol is counted once: 3000
    // symbols in two kinds make 6000, whichever message they landed in.
    for (std::size_t at = text.find("\"SYM"); at != std::string::npos; at = text.find("\"SYM", at + 1)) ++named;
  }
  EXPECT_EQ(named, 6000u) << "every symbol of both kinds, once";
  EXPECT_TRUE(streamSubscriptionMessages("subscribe", {{std::string(100, 'X')}, {}}, 60).empty())
      << "a symbol that cannot fit is left out, not cut";
}

TEST(SymbolListsTest, SymbolsGoInAsFewTailsAsFitAndComeBackTheSame) {
  std::vector<std::string> symbols;
  for (int i = 0; i < 1000; ++i) symbols.push_back("SYMBOL" + std::to_string(i));
  // These three can't travel in a comma-separated tail: an empty symbol, one containing the
  // separator and one over the length limit.
  symbols.push_back("");
  symbols.push_back("A,B");
  symbols.push_back(std::string(kMaxSymbolLength + 1, 'L'));
  const std::vector<std::string> lists = symbolLists(symbols);
  std::size_t length = 0;
  // Each symbol is counted with one separator: 6000 letters, 2890 digits and 1000 commas make
  // 9890, and dividing by the tail limit gives the bound on the number of lists.
  for (std::size_t i = 0; i < 1000; ++i) length += symbols[i].size() + 1;
  EXPECT_LE(lists.size(), length / kMaxSymbolListLength + 1) << "no tail is left much shorter than it could be";
  std::vector<std::string> back;
  for (const std::string& list : lists) {
    EXPECT_LE(list.size(), kMaxSymbolListLength);
    for (const std::string_view symbol : splitSymbols(list)) back.emplace_back(symbol);
  }
  symbols.resize(1000);
  EXPECT_EQ(back, symbols) << "in order, without what no record can carry";
  EXPECT_EQ(splitSymbols(",A,,B,"), (std::vector<std::string_view>{"A", "B"}));
}

}  // namespace
}  // namespace velto::websocket
