/*
 * Runs parsed commands against the broker plugin's entry points and turns what comes back into
 * CommandResult values for the output. The caller runs open() first, then run() for one command at
 * a time, and logoutIfNeeded() before the plugin is unloaded. The commands share session state: a
 * login clears the set of subscribed symbols and owes a logout, its account name feeds the account
 * request, and the last trade id lets later commands refer to the latest order. An entry point
 * that the plugin does not export gives a failed result or, while opening, a warning, so the
 * session goes on without it.
 */
#include "tools/velto_host/session.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/utf8_paths.h"
#include "tools/velto_host/command_parser.h"
#include "tools/velto_host/host_callbacks.h"
#include "tools/velto_host/host_date.h"
#include "tools/velto_host/output.h"

namespace velto::host {

namespace {

// Starting value for numbers the plugin is to fill in. One it leaves untouched stays NaN and is
// written as null in JSON, so it cannot be mistaken for a real 0.
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
constexpr int kTradeUnreadable = -999997;
// Compared with the trade id that the buy entry point returns, to tell a timeout from a plain
// refusal.
constexpr int kOrderTimedOut = -2;
// The entry points that write texts are not told a buffer's length, so these sizes are the room
// the plugin has to stay within.
constexpr std::size_t kAccountBufferSize = 1024;
constexpr std::size_t kNameBufferSize = 32;
constexpr std::size_t kSymbolBufferMinimum = 64;

// A bar's 32-bit price as the shortest decimal that names that float, so that 187.52f shows as
// 187.52 and not as its exact double expansion.
double shownFloat(float value) {
  // The shortest form of a float takes about 15 characters at most, as in -1.1754944e-38, so 32
  // leave room for the terminator written at `end`.
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return value;
  *end = '\0';
  // Parsing the short decimal as a double gives the double nearest to 187.52, which then prints as
  // 187.52. A plain cast would carry the float's rounding error along.
  return std::strtod(text, nullptr);
}

// The wall clock gives milliseconds, while hostDateOf takes seconds.
double hostDateNow() { return kavory::hostDateOf(static_cast<double>(platform::wallClockMillis()) / 1000.0); }

// Waits on the monotonic clock, ending early when the user presses Ctrl-C; false then.
bool pause(std::chrono::milliseconds length) {
  using platform::MonotonicClock;
  // A fixed end time keeps the total length right even when single sleeps run over.
  const MonotonicClock::time_point until = MonotonicClock::now() + length;
  while (MonotonicClock::now() < until) {
    if (platform::interruptRequested()) return false;
    const MonotonicClock::duration left = until - MonotonicClock::now();
    // Sleeps in slices of at most 20 ms, so a Ctrl-C is noticed soon even within a wait of
    // minutes. The last slice is cut to what is left: 50 ms become about 20, 20 and 10. The
    // template argument is spelled out because the two durations differ in type.
    std::this_thread::sleep_for(std::min<MonotonicClock::duration>(left, std::chrono::milliseconds(20)));
  }
  // Catches a Ctrl-C that came during the last slice, or before a wait of zero length, for which
  // the loop never runs.
  return !platform::interruptRequested();
}

struct PriceSample {
  double price = kUnset, spread = kUnset, lotAmount = kUnset;

  // Two NaN count as equal here although NaN == NaN is false. Otherwise a field that the plugin
  // never fills would make each poll look like a change.
  bool operator==(const PriceSample& other) const {
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    return same(price, other.price) && same(spread, other.spread) && same(lotAmount, other.lotAmount);
  }
};

JsonValue sampleJson(const PriceSample& sample) {
  JsonValue value = JsonValue::object();
  value.set("price", sample.price).set("spread", sample.spread).set("lotAmount", sample.lotAmount);
  return value;
}

struct AssetFileState {
  bool exists = false;
  std::filesystem::file_time_type written{};
  std::uintmax_t size = 0;
};

// Uses the error_code forms so that a file which vanishes or cannot be read between the calls does
// not throw. For a file that does not exist, time and size keep their defaults.
AssetFileState stateOf(const std::filesystem::path& path) {
  std::error_code error;
  AssetFileState state;
  state.exists = std::filesystem::exists(path, error);
  if (state.exists) {
    state.written = std::filesystem::last_write_time(path, error);
    state.size = std::filesystem::file_size(path, error);
  }
  return state;
}

// Counts a last line without a line end as well. A file that cannot be opened gives 0.
long long countLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  long long lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

}  // namespace

// Calls the plugin's open and then its HTTP entry point, handing over the host's callbacks. The
// result stays ok when either is missing: the gap is listed under "warnings", and all absent entry
// points under "missing".
CommandResult Session::open(const std::string& pluginPath) {
  CommandResult result("open");
  result.set("plugin", pluginPath);
  const BrokerEntryPoints& broker = plugin_.entryPoints();
  JsonValue warnings = JsonValue::array();
  if (broker.open != nullptr) {
    char name[kNameBufferSize] = {};
    const int version = broker.open(name, showMessage, reportProgress);
    // Ends the text inside the buffer even if the plugin filled all 32 bytes, since std::string
    // reads up to the first zero.
    name[kNameBufferSize - 1] = '\0';
    result.set("name", std::string(name)).set("version", version);
  } else {
    warnings.push(missingExportMessage("BrokerOpen"));
  }
  if (broker.http != nullptr) {
    broker.http(httpSend, httpStatus, httpResult, httpFree);
  } else {
    warnings.push(missingExportMessage("BrokerHTTP"));
  }
  JsonValue missing = JsonValue::array();
  for (const auto& name : plugin_.missing()) missing.push(name);
  result.set("missing", std::move(missing));
  if (!warnings.items().empty()) result.set("warnings", std::move(warnings));
  return result;
}

// Hands the command to its method; buy and sell share order() and differ only in the sign. There
// is no default case, so a kind that matches no case falls through to the failure at the end.
CommandResult Session::run(const Command& command) {
  switch (command.kind) {
    case CommandKind::Login:
      return login(command);
    case CommandKind::Logout:
      return logout(command);
    case CommandKind::Time:
      return time(command);
    case CommandKind::Account:
      return account(command);
    case CommandKind::Asset:
      return asset(command);
    case CommandKind::Subscribe:
      return subscribe(command);
    case CommandKind::Buy:
      return order(command, 1);
    case CommandKind::Sell:
      return order(command, -1);
    case CommandKind::Trade:
      return trade(command);
    case CommandKind::Close:
      return close(command);
    case CommandKind::History:
      return history(command);
    case CommandKind::Command:
      return brokerCommand(command);
    case CommandKind::AssetList:
      return assetList(command);
    case CommandKind::Status:
      return status(command);
    case CommandKind::Exports:
      return exports(command);
    case CommandKind::Sleep:
      return sleep(command);
    case CommandKind::ForgetTransfer:
      return forgetTransfer(command);
    case CommandKind::Help:
    // The command runner ends the session on quit before it gets here, so this label mainly keeps
    // the switch complete.
    case CommandKind::Quit:
      return help(command);
  }
  return CommandResult::failure(command.word, "not a command");
}

// Logs out at the end of the session if a login was tried and no logout followed. Gives nothing
// when none is owed. It must run while the plugin is still loaded, because unloading makes the
// entry points null.
std::optional<CommandResult> Session::logoutIfNeeded() {
  if (!logoutOwed_ || plugin_.entryPoints().login == nullptr) return std::nullopt;
  Command command;
  command.kind = CommandKind::Logout;
  command.word = "logout";
  CommandResult result = logout(command);
  result.set("atExit", true);
  return result;
}

// Logs in and resets what depends on the login. Only a return value of 1 counts as success; any
// other gives a failed result without an account.
CommandResult Session::login(const Command& command) {
  CommandResult result(command.word);
  if (plugin_.entryPoints().login == nullptr) return result.fail(missingExportMessage("BrokerLogin"));
  // Must come before the plugin call, because the plugin may show messages while it logs in and
  // the filter has to know the secret by then.
  output_.addSecret(command.secret);
  char account[kAccountBufferSize] = {};
  const int loggedIn =
      plugin_.entryPoints().login(command.key.c_str(), command.secret.c_str(), command.accountType.c_str(), account);
  account[kAccountBufferSize - 1] = '\0';
  // Set whatever the login returned, so that a failed attempt is also followed by a logout at
  // exit.
  logoutOwed_ = true;
  subscribed_.clear();  // every login makes the plugin forget the assets it has seen
  loggedIn_ = loggedIn == 1;
  result.set("type", command.accountType);
  if (!loggedIn_) return result.fail("login failed");
  account_ = account;
  return result.set("account", account_);
}

// Uses the plugin's login entry point with a null user, which is how a logout is told from a
// login. The return value is not looked at, so the result is ok whenever the entry point exists.
CommandResult Session::logout(const Command& command) {
  CommandResult result(command.word);
  if (plugin_.entryPoints().login == nullptr) return result.fail(missingExportMessage("BrokerLogin"));
  char account[kAccountBufferSize] = {};
  // The account buffer is passed here too, so a plugin that writes to it in either case has valid
  // memory.
  plugin_.entryPoints().login(nullptr, "", "", account);
  loggedIn_ = false;
  logoutOwed_ = false;
  return result;
}

CommandResult Session::time(const Command& command) {
  CommandResult result(command.word);
  if (plugin_.entryPoints().time == nullptr) return result.fail(missingExportMessage("BrokerTime"));
  double now = kUnset;
  const int state = plugin_.entryPoints().time(&now);
  // 0 means failure and 2 an open market; any other state is shown as closed.
  if (state == 0) return result.fail("the clock request failed");
  return result.set("market", state == 2 ? "open" : "closed").set("time", now).set("utc", formatUtc(now));
}

CommandResult Session::account(const Command& command) {
  CommandResult result(command.word);
  if (plugin_.entryPoints().account == nullptr) return result.fail(missingExportMessage("BrokerAccount"));
  double balance = kUnset, tradeValue = kUnset, marginValue = kUnset;
  // Asks for the account name that the last successful login returned. A return of 0 is a failure,
  // and the values are then left out of the result.
  if (plugin_.entryPoints().account(account_.c_str(), &balance, &tradeValue, &marginValue) == 0) {
    return result.fail("the account request failed");
  }
  return result.set("account", account_).set("balance", balance).set("tradeValue", tradeValue);
}

// Subscribes the symbol if this login has not done so yet, then polls its price. Without an
// interval it polls once; with one it repeats until the time is up, a poll fails or the user
// presses Ctrl-C.
CommandResult Session::asset(const Command& command) {
  CommandResult result(command.word);
  result.set("symbol", command.symbol);
  const BrokerAssetFn brokerAsset = plugin_.entryPoints().asset;
  if (brokerAsset == nullptr) return result.fail(missingExportMessage("BrokerAsset"));
  char* symbol = symbolText(command.symbol);
  if (subscribed_.count(command.symbol) == 0) {
    // All value pointers null makes this call a subscription; the poll below passes real pointers
    // to ask for prices.
    if (brokerAsset(symbol, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
      return result.fail("the subscription failed");
    }
    // Remembered only after success, so the next command tries a failed subscription again.
    subscribed_.insert(command.symbol);
  }

  // Returns the plugin's own return value, 0 for failure. Only price, spread and lot amount reach
  // the sample; the other locals just give the plugin valid places to write.
  auto poll = [&](PriceSample& sample) {
    double volume = kUnset, pip = kUnset, pipCost = kUnset, marginCost = kUnset, rollLong = kUnset, rollShort = kUnset;
    return brokerAsset(symbol, &sample.price, &sample.spread, &volume, &pip, &pipCost, &sample.lotAmount, &marginCost,
                       &rollLong, &rollShort);
  };

  if (command.every == std::chrono::milliseconds::zero()) {
    PriceSample sample;
    const int polled = poll(sample);
    // Set before the check, so that a failed request still shows whatever the plugin filled in.
    result.set("price", sample.price).set("spread", sample.spread).set("lotAmount", sample.lotAmount);
    if (polled == 0) return result.fail("the price request failed");
    return result;
  }

  // Poll until the time is up or the user presses Ctrl-C; show each change as it comes.
  const platform::MonotonicTime started = platform::MonotonicClock::now();
  JsonValue changes = JsonValue::array();
  // The last sample shown, against which each new one is compared. It stays unset if the first
  // poll fails, and the closing price fields are then null in JSON.
  PriceSample last;
  bool first = true;
  int polls = 0;
  for (;;) {
    // A new sample for each poll, so a value that the plugin leaves out this time shows as unset
    // and not as the one before.
    PriceSample sample;
    const int polled = poll(sample);
    ++polls;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicClock::now() - started);
    if (polled == 0) {
      result.fail("the price request failed");
      break;
    }
    // The first sample is shown even when all its fields are unset and so equal to the initial
    // `last`.
    if (first || !(sample == last)) {
      JsonValue change = sampleJson(sample);
      change.set("ms", static_cast<long long>(elapsed.count()));
      changes.push(std::move(change));
      output_.liveLine(
          "  " + command.symbol + " +" + formatNumberForPerson(std::chrono::duration<double>(elapsed).count()) +
          "s  price=" + formatNumberForPerson(sample.price) + "  spread=" + formatNumberForPerson(sample.spread) +
          "  lotAmount=" + formatNumberForPerson(sample.lotAmount));
      last = sample;
      first = false;
    }
    // Checked after the poll, so there is at least one poll, and one more once the time is up.
    // With an interval of 500 ms, a length of 2 s and quick answers, polls come at about 0, 0.5,
    // 1, 1.5 and 2 s: five in all. Without a length, only a failed poll or Ctrl-C ends the loop.
    if (command.forLength && elapsed >= *command.forLength) break;
    if (!pause(command.every)) {
      // An interrupted watch is no failure: the result stays ok and carries the last sample.
      result.set("interrupted", true);
      break;
    }
  }
  result.set("price", last.price).set("spread", last.spread).set("lotAmount", last.lotAmount);
  result.set("polls", polls).set("every", static_cast<long long>(command.every.count()));
  // A person saw the changes live; a script gets them in the one result line.
  if (output_.json()) result.set("changes", std::move(changes));
  return result;
}

// The Velto host's asset loop: every asset is subscribed before the first price of any.
CommandResult Session::subscribe(const Command& command) {
  CommandResult result(command.word);
  const BrokerAssetFn brokerAsset = plugin_.entryPoints().asset;
  if (brokerAsset == nullptr) return result.fail(missingExportMessage("BrokerAsset"));
  std::stringstream list(command.symbols);
  int subscribed = 0;
  for (std::string symbol; std::getline(list, symbol, ',');) {
    // Skips empty parts and symbols already subscribed. "AAPL,,MSFT,AAPL" on a new login makes two
    // subscriptions and reports 2; the same list again reports 0.
    if (symbol.empty() || subscribed_.count(symbol) != 0) continue;
    if (brokerAsset(symbolText(symbol), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr) == 0) {
      return result.set("subscribed", subscribed).fail("the subscription of " + symbol + " failed");
    }
    subscribed_.insert(symbol);
    ++subscribed;
  }
  return result.set("subscribed", subscribed);
}

// Places an order; `sign` is 1 for buy and -1 for sell, so selling 10 passes the amount -10 to the
// same entry point.
CommandResult Session::order(const Command& command, int sign) {
  CommandResult result(command.word);
  const int amount = sign * command.amount;
  result.set("symbol", command.symbol).set("amount", amount).set("limit", command.limit);
  if (plugin_.entryPoints().buy == nullptr) return result.fail(missingExportMessage("BrokerBuy2"));
  double price = kUnset;
  int fill = 0;
  const int tradeId = plugin_.entryPoints().buy(symbolText(command.symbol), amount, 0.0, command.limit, &price, &fill);
  // Set before the id is judged, so that a refused order also shows the returned code. Its price
  // is null in JSON if the plugin gave none.
  result.set("tradeId", tradeId).set("price", price).set("fill", fill);
  if (tradeId > 0) {
    // Only an accepted order becomes the last trade; after a refused one, later commands still
    // refer to the order before it.
    lastTradeId_ = tradeId;
    return result;
  }
  if (tradeId == kOrderTimedOut) return result.fail("the order was not filled in time and was canceled");
  return result.fail("the order was refused or canceled");
}

// Gives 0 when the last trade is wanted but none was placed; trade() and close() take 0 as that
// case and do not call the plugin.
int Session::tradeIdOf(const Command& command) const { return command.lastTrade ? lastTradeId_ : command.tradeId; }

CommandResult Session::trade(const Command& command) {
  CommandResult result(command.word);
  const int tradeId = tradeIdOf(command);
  if (tradeId == 0) return result.fail("no order was placed yet");
  result.set("tradeId", tradeId);
  if (plugin_.entryPoints().trade == nullptr) return result.fail(missingExportMessage("BrokerTrade"));
  double open = kUnset, close = kUnset, cost = kUnset, profit = kUnset;
  const int filled = plugin_.entryPoints().trade(tradeId, &open, &close, &cost, &profit);
  // Negative values are error codes. 0 is a valid answer: the order exists but nothing is filled
  // yet.
  if (filled == kTradeUnreadable || filled < 0) return result.fail("the trade could not be read");
  return result.set("filled", filled).set("open", open).set("profit", profit);
}

// Closes a trade, or cancels an order that is still unfilled. Without a given amount it first asks
// the plugin how much is filled, so a trade with 7 filled is closed with amount 7.
CommandResult Session::close(const Command& command) {
  CommandResult result(command.word);
  const int tradeId = tradeIdOf(command);
  if (tradeId == 0) return result.fail("no order was placed yet");
  result.set("tradeId", tradeId);
  const BrokerEntryPoints& broker = plugin_.entryPoints();
  if (broker.sell == nullptr) return result.fail(missingExportMessage("BrokerSell2"));
  int amount = command.amount;
  if (!command.amountGiven) {
    // Close what is filled; an unfilled (working) order is canceled with amount 0.
    if (broker.trade == nullptr) return result.fail("give AMOUNT: " + missingExportMessage("BrokerTrade"));
    double open = kUnset, closePrice = kUnset, cost = kUnset, profit = kUnset;
    const int filled = broker.trade(tradeId, &open, &closePrice, &cost, &profit);
    // An error code must not go on as an amount: -999997 would otherwise be passed to the sell
    // entry point.
    if (filled < 0) return result.fail("the trade could not be read; give AMOUNT");
    amount = filled;
  }
  result.set("amount", amount).set("limit", command.limit);
  double closePrice = kUnset, cost = kUnset, profit = kUnset;
  int fill = 0;
  const int followed = broker.sell(tradeId, amount, command.limit, &closePrice, &cost, &profit, &fill);
  if (followed == 0) return result.fail("the trade was not closed");
  // The id returned takes the place of the last trade, so a following command for the last trade
  // uses it and not the id just closed.
  lastTradeId_ = followed;
  return result.set("followTradeId", followed).set("price", closePrice).set("fill", fill).set("profit", profit);
}

// Fetches bars into a buffer of the host's, turns them into JSON and, if a path is given, writes
// the same values as CSV. Dates are counted in days, hence the division by the 1440 minutes of a
// day. For 300 bars of 60 minutes the default start lies 3 * 300 * 60 / 1440 + 5 = 42.5 days
// before the end.
CommandResult Session::history(const Command& command) {
  CommandResult result(command.word);
  const double end = command.end.value_or(hostDateNow());
  // Far enough back for the bars wanted, with room for nights, weekends and holidays.
  const double start = command.start.value_or(end - 3.0 * command.count * command.minutes / 1440.0 - 5.0);
  result.set("symbol", command.symbol).set("minutes", command.minutes);
  result.set("start", formatUtc(start)).set("end", formatUtc(end));
  if (plugin_.entryPoints().history == nullptr) return result.fail(missingExportMessage("BrokerHistory2"));
  // Room for exactly the number of bars asked for, which the plugin is told as `count`.
  std::vector<T6> ticks(static_cast<std::size_t>(command.count), T6{});
  int written = plugin_.entryPoints().history(symbolText(command.symbol), start, end, command.minutes, command.count,
                                              ticks.data());
  // Keeps the loop inside the buffer whatever the plugin returns: with 300 bars wanted, 500
  // becomes 300 and -1 becomes 0, which then counts as no bars.
  written = std::clamp(written, 0, command.count);
  result.set("count", written);
  if (written == 0) return result.fail("no bars");

  JsonValue bars = JsonValue::array();
  for (int i = 0; i < written; ++i) {
    const T6& tick = ticks[static_cast<std::size_t>(i)];
    JsonValue bar = JsonValue::object();
    bar.set("utc", formatUtc(tick.time)).set("time", tick.time);
    bar.set("open", shownFloat(tick.open)).set("high", shownFloat(tick.high)).set("low", shownFloat(tick.low));
    bar.set("close", shownFloat(tick.close)).set("volume", shownFloat(tick.volume));
    bars.push(std::move(bar));
  }
  if (!command.csvPath.empty()) {
    std::ofstream csv(platform::pathFromUtf8(command.csvPath), std::ios::trunc);
    csv << "Time,Open,High,Low,Close,Volume\n";
    for (const auto& bar : bars.items()) {
      // find() cannot give null here, since each bar was given these members in the loop above.
      csv << bar.find("utc")->asText();
      for (const char* column : {"open", "high", "low", "close", "volume"}) {
        csv << ',' << formatNumber(bar.find(column)->asNumber());
      }
      csv << '\n';
    }
    // Closed before the check, because buffered data may be written only now and a full disk would
    // show up here at the earliest. This check also covers a file that could not be opened.
    csv.close();
    if (!csv) return result.fail("cannot write " + command.csvPath);
    result.set("csv", command.csvPath);
  }
  return result.set("bars", std::move(bars));
}

// Passes any command code to the plugin with one pointer-sized parameter, which holds either an
// integer or the address of a local buffer. The buffers live until this method returns. The
// plugin's return value is reported as it is, without being judged as success or failure.
CommandResult Session::brokerCommand(const Command& command) {
  CommandResult result(command.word);
  const CommandParameter& parameter = command.parameter;
  result.set("code", command.code);
  if (const std::string name = commandNameOf(command.code); !name.empty()) result.set("name", name);
  if (plugin_.entryPoints().command == nullptr) return result.fail(missingExportMessage("BrokerCommand"));

  // Texts go in a buffer of the host's: the plugin may write into them (the asset list splits its
  // symbol text in place).
  std::vector<char> text(parameter.text.begin(), parameter.text.end());
  text.push_back('\0');
  double number = parameter.number;
  std::uintptr_t value = 0;
  switch (parameter.kind) {
    case ParameterKind::Integer:
      // Goes through the signed type of pointer size, so -1 arrives as a value with all bits set,
      // and the plugin gets -1 back when it reads it as signed.
      value = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(parameter.integer));
      result.set("parameter", parameter.integer);
      break;
    case ParameterKind::Text:
    case ParameterKind::SymbolText:
    case ParameterKind::SymbolList:
      // Without a given text the plugin gets 0, which it can tell apart from the address of an
      // empty text.
      if (parameter.given) value = reinterpret_cast<std::uintptr_t>(text.data());
      result.set("parameter", parameter.given ? JsonValue(parameter.text) : JsonValue());
      break;
    case ParameterKind::NumberPointer:
      // Points to the local copy, so a plugin that writes through the address leaves the parsed
      // command as it was.
      value = reinterpret_cast<std::uintptr_t>(&number);
      result.set("parameter", parameter.number);
      break;
    case ParameterKind::StatusBuffer:
      // Must come before the address is taken, since growing the vector may move its memory.
      text.assign(kStatusBufferSize, '\0');
      value = reinterpret_cast<std::uintptr_t>(text.data());
      break;
  }
  result.set("result", plugin_.entryPoints().command(command.code, value));
  if (parameter.kind == ParameterKind::StatusBuffer) {
    text.back() = '\0';
    result.set("text", std::string(text.data()));
  }
  return result;
}

// Has the plugin write its asset list and finds the file by comparing the state of both candidates
// before and after the call. The paths are relative, so they depend on the current directory,
// which the host options can change.
CommandResult Session::assetList(const Command& command) {
  CommandResult result(command.word);
  if (plugin_.entryPoints().command == nullptr) return result.fail(missingExportMessage("BrokerCommand"));
  // The plugin names the file after the data plan, which the host does not know: look at both.
  const std::filesystem::path candidates[] = {"Log/AssetsKavory.csv", "Log/AssetsKavoryPaper.csv"};
  // Taken before the command runs: an old list left by an earlier run would otherwise pass for a
  // new one.
  AssetFileState before[2] = {stateOf(candidates[0]), stateOf(candidates[1])};
  const auto started = std::filesystem::file_time_type::clock::now();

  std::vector<char> symbols(command.symbols.begin(), command.symbols.end());
  symbols.push_back('\0');
  plugin_.entryPoints().command(WRITE_ASSET_LIST,
                                command.symbols.empty() ? 0 : reinterpret_cast<std::uintptr_t>(symbols.data()));

  for (int i = 0; i < 2; ++i) {
    const AssetFileState after = stateOf(candidates[i]);
    const bool written = after.exists && (!before[i].exists || after.written != before[i].written ||
                                          after.size != before[i].size || after.written >= started);
    if (written) {
      // One line is taken off for the header, so 501 lines give 500 rows. The maximum keeps an
      // empty file at 0 rather than -1.
      return result.set("file", candidates[i].string()).set("rows", std::max(0LL, countLines(candidates[i]) - 1));
    }
  }
  return result.fail("no asset list was written (the plugin writes it into the host's Log folder)");
}

CommandResult Session::status(const Command& command) {
  CommandResult result(command.word);
  if (plugin_.entryPoints().command == nullptr) return result.fail(missingExportMessage("BrokerCommand"));
  // Filled with zeros, so a first byte that is still zero after the call shows that the plugin
  // wrote nothing.
  std::vector<char> line(kStatusBufferSize, '\0');
  plugin_.entryPoints().command(GET_STATUS, reinterpret_cast<std::uintptr_t>(line.data()));
  line.back() = '\0';
  if (line.front() == '\0') return result.fail("the plugin wrote no status (it has no GET_STATUS command)");
  return result.set("status", std::string(line.data()));
}

CommandResult Session::exports(const Command& command) {
  CommandResult result(command.word);
  JsonValue exported = JsonValue::array(), missing = JsonValue::array();
  for (const auto& name : plugin_.exported()) exported.push(name);
  for (const auto& name : plugin_.missing()) missing.push(name);
  return result.set("exported", std::move(exported)).set("missing", std::move(missing));
}

// An interrupted sleep still gives an ok result. The interrupt flag stays set, so a batch sees it
// after this command and stops.
CommandResult Session::sleep(const Command& command) {
  CommandResult result(command.word);
  result.set("ms", static_cast<long long>(command.sleep.count()));
  if (!pause(command.sleep)) result.set("interrupted", true);
  return result;
}

// Acts on the host's own callbacks without calling the plugin, so it works with any set of
// exports.
CommandResult Session::forgetTransfer(const Command& command) {
  forgetNextTransfer();
  return CommandResult(command.word);
}

CommandResult Session::help(const Command& command) {
  CommandResult result(command.word);
  JsonValue commands = JsonValue::array();
  // Cuts the first two characters off each summary line, so the JSON texts come without them.
  // substr throws when a line is shorter than that, so summary lines need at least two characters.
  for (const auto& line : commandSummary()) commands.push(line.substr(2));
  if (output_.json()) {
    result.set("commands", std::move(commands));
  } else {
    // The person form prints the summary lines whole, as the host's help option does.
    result.lines = commandSummary();
  }
  return result;
}

// Gives the plugin a writable buffer for a symbol, kept per symbol in the session. Repeated calls
// for one symbol return the same address, and nothing here removes an entry, so a plugin may hold
// on to the pointer between calls.
char* Session::symbolText(const std::string& symbol) {
  auto& text = symbolTexts_[symbol];
  // Sized once per symbol: AAPL needs 5 bytes and gets 64, while a text of 80 characters gets 81.
  // The symbol is the key, so its length never outgrows the buffer later.
  if (!text) text = std::make_unique<char[]>(std::max(symbol.size() + 1, kSymbolBufferMinimum));  // zeroed
  // Written anew each time: the buffer is the plugin's to read, but a plugin that wrote into it
  // must not change the symbol of the next call.
  std::memcpy(text.get(), symbol.c_str(), symbol.size() + 1);
  return text.get();
}

}  // namespace velto::host
