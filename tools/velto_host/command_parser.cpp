/*
 * Turns one line of text into a checked Command, or into an error text with no command.
 * parseCommandLine splits the line with splitWords, finds the first word in kForms, builds the
 * text that may be echoed, and hands the words to a Reader, which fills the fields that this kind
 * of command uses. The Reader's methods return an empty string for success, so the first non-empty
 * text ends the reading and becomes the line's error. The echoed text is built from the words
 * before a "$NAME" is looked up, so the variable's value does not get into it.
 */
#include "tools/velto_host/command_parser.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "tools/velto_host/host_date.h"
#include "tools/velto_host/json_value.h"

namespace velto::host {

namespace {

struct CommandForm {
  const char* word;
  CommandKind kind;
  const char* usage;
};

// The order matters where two words share a kind: the first one is the canonical word, so "asset"
// must stay before "price" and "quit" before "exit". The usage text serves both as the error for a
// wrong number of arguments and as the help line.
constexpr CommandForm kForms[] = {
    {"login", CommandKind::Login,
     "login KEY $NAME [Demo|Paper|Real|Live]   ($NAME: the variable that holds the secret; default Demo)"},
    {"logout", CommandKind::Logout, "logout"},
    {"time", CommandKind::Time, "time"},
    {"account", CommandKind::Account, "account"},
    {"asset", CommandKind::Asset, "asset SYMBOL [every MS] [for SECONDS]"},
    {"price", CommandKind::Asset, "price SYMBOL [every MS] [for SECONDS]"},
    {"subscribe", CommandKind::Subscribe, "subscribe SYMBOL[,SYMBOL...]"},
    {"buy", CommandKind::Buy, "buy SYMBOL AMOUNT [LIMIT]"},
    {"sell", CommandKind::Sell, "sell SYMBOL AMOUNT [LIMIT]"},
    {"trade", CommandKind::Trade, "trade ID|last"},
    {"close", CommandKind::Close, "close ID|last [AMOUNT [LIMIT]]"},
    {"history", CommandKind::History, "history SYMBOL MINUTES COUNT [START [END]] [csv FILE]"},
    {"command", CommandKind::Command, "command CODE|NAME [PARAMETER]"},
    {"assets", CommandKind::AssetList, "assets [SYMBOL,SYMBOL...]"},
    {"status", CommandKind::Status, "status"},
    {"exports", CommandKind::Exports, "exports"},
    {"sleep", CommandKind::Sleep, "sleep MS"},
#if defined(KAVORY_TEST_HOOKS)
    {"forget-transfer", CommandKind::ForgetTransfer, "forget-transfer"},  // a fault for tests
#endif
    {"help", CommandKind::Help, "help"},
    {"quit", CommandKind::Quit, "quit"},
    {"exit", CommandKind::Quit, "exit"},
};

// The canonical word of a kind (the first form that has it).
const char* canonicalWord(CommandKind kind) {
  for (const auto& form : kForms) {
    if (form.kind == kind) return form.word;
  }
  return "";
}

// The whole text must be the number: from_chars stops at the first character that does not fit, so
// "12x" fails on stop != end. It takes no leading blank or "+", and a value too large for long
// long comes back as an error.
std::optional<long long> readInteger(const std::string& text, long long lowest, long long highest) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < lowest || value > highest) return std::nullopt;
  return value;
}

std::optional<double> readNumber(const std::string& text, double lowest, double highest) {
  // strtod would skip leading blanks, which would let a quoted " 5" through.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Comparing with the end of the text rejects trailing characters, and isfinite rejects "inf",
  // "nan" and an overflow such as "1e999", all of which strtod accepts.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value < lowest || value > highest) {
    return std::nullopt;
  }
  return value;
}

// Writes a word so that splitWords would read the same word back: an empty word becomes a pair of
// quotes, and quotes and backslashes inside get a backslash.
std::string quotedIfNeeded(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"\\") == std::string::npos) return word;
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

constexpr std::size_t kLongestSymbol = 32;

// Also used for whole lists, so the echoed text is cut after 40 characters to keep the message
// short.
std::string symbolError(const std::string& symbol) {
  return "not a symbol: \"" + symbol.substr(0, kLongestSymbol + 8) + "\" (1 to 32 letters, digits, '.', '-' or '_')";
}

// "SPY, QQQ": the symbols between the commas, blanks around them allowed, as the plugin splits it.
bool isValidSymbolList(const std::string& list) {
  // For "SPY, QQQ" the first comma is at 3 and gives "SPY"; start becomes 4 and the rest, " QQQ",
  // is trimmed to "QQQ". An empty list, a leading comma and two commas in a row are refused,
  // because an empty piece passes only after the last comma.
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t first = piece.find_first_not_of(' ');
    const std::size_t last = piece.find_last_not_of(' ');
    piece = first == std::string::npos ? "" : piece.substr(first, last - first + 1);
    // A trailing comma leaves an empty piece, which the plugin passes over.
    if (!isValidSymbol(piece) && !(piece.empty() && comma == std::string::npos && start > 0)) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Puts the words from index `from` on back together with one blank between them, so a run of
// blanks outside quotes shrinks to one. Yields an empty text when there are no such words.
std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

// Reads the words of one command; each reader returns an error text, empty when the words fit.
class Reader {
 public:
  Reader(const std::vector<std::string>& words, const EnvironmentLookup& environment, Command& command,
         const char* usage)
      : words_(words), environment_(environment), command_(command), usage_(usage) {}

  // Chooses the reader by the command's kind, which the caller must have set already. On an error
  // some fields may be filled in, so the command is to be used only when the result is empty.
  std::string read() {
    switch (command_.kind) {
      case CommandKind::Login:
        return login();
      case CommandKind::Asset:
        return asset();
      case CommandKind::Buy:
      case CommandKind::Sell:
        return order();
      case CommandKind::Trade:
        return argumentsBetween(1, 1) ? tradeId(words_[1]) : usage();
      case CommandKind::Close:
        return close();
      case CommandKind::History:
        return history();
      case CommandKind::Command:
        return brokerCommand();
      case CommandKind::Subscribe:
        if (!argumentsBetween(1, 1)) return usage();
        command_.symbols = words_[1];
        return isValidSymbolList(command_.symbols) ? std::string() : symbolError(command_.symbols);
      case CommandKind::AssetList:
        // Joining the words lets "assets SPY, QQQ" work without quotes, whereas subscribe takes
        // exactly one word, so a list with blanks must be quoted there. No words at all leaves the
        // text empty, which asks for every asset.
        command_.symbols = joined(words_, 1);
        if (!command_.symbols.empty() && !isValidSymbolList(command_.symbols)) return symbolError(command_.symbols);
        return {};
      case CommandKind::Sleep:
        return argumentsBetween(1, 1) ? milliseconds(words_[1], 0, 86400000, "MS", command_.sleep) : usage();
      // The kinds without a case of their own take no arguments.
      default:
        return argumentsBetween(0, 0) ? std::string() : usage();
    }
  }

 private:
  std::string usage() const { return std::string("usage: ") + usage_; }

  std::string symbol(const std::string& text) {
    if (!isValidSymbol(text)) return symbolError(text);
    command_.symbol = text;
    return {};
  }

  bool argumentsBetween(std::size_t fewest, std::size_t most) const {
    // The command word itself is not counted. There must be at least that one word, or the
    // unsigned subtraction would wrap around.
    const std::size_t given = words_.size() - 1;
    return given >= fewest && given <= most;
  }

  // The bounds must lie within int, as those of the callers here do, or the cast would change the
  // value. `out` stays as it was when the text does not fit.
  std::string integer(const std::string& text, long long lowest, long long highest, const char* what, int& out) {
    auto value = readInteger(text, lowest, highest);
    if (!value)
      return std::string(what) + " must be a whole number from " + std::to_string(lowest) + " to " +
             std::to_string(highest) + ", not \"" + text + "\"";
    out = static_cast<int>(*value);
    return {};
  }

  std::string milliseconds(const std::string& text, long long lowest, long long highest, const char* what,
                           std::chrono::milliseconds& out) {
    int count = 0;
    std::string error = integer(text, lowest, highest, what, count);
    if (error.empty()) out = std::chrono::milliseconds(count);
    return error;
  }

  std::string number(const std::string& text, double lowest, double highest, const char* what, double& out) {
    auto value = readNumber(text, lowest, highest);
    if (!value)
      return std::string(what) + " must be a number from " + formatNumber(lowest) + " to " + formatNumber(highest) +
             ", not \"" + text + "\"";
    out = *value;
    return {};
  }

  // "$NAME" stands for the environment variable NAME.
  std::string expanded(const std::string& text, std::string& out) {
    // Text without a leading "$", and a "$" standing alone, is taken literally.
    if (text.size() < 2 || text.front() != '$') {
      out = text;
      return {};
    }
    // An empty lookup function counts as the variable not being set.
    auto value = environment_ ? environment_(text.substr(1)) : std::nullopt;
    if (!value) return "environment variable " + text.substr(1) + " is not set";
    out = *value;
    return {};
  }

  std::string login() {
    if (!argumentsBetween(2, 3)) return usage();
    if (auto error = expanded(words_[1], command_.key); !error.empty()) return error;
    if (auto error = expanded(words_[2], command_.secret); !error.empty()) return error;
    // Checked after the expansion, so a variable that is set but empty is caught too.
    if (command_.key.empty()) return "the key is empty";
    command_.accountType = words_.size() > 3 ? words_[3] : "Demo";
    // The words the plugin takes, in any case; a plugin may read any other text as live, so a
    // typo must not get that far.
    std::string type = command_.accountType;
    // Only this copy is lowered for the comparison; accountType keeps the spelling that was typed.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type != "demo" && type != "paper" && type != "real" && type != "live") {
      return "the account type must be Demo or Paper (the paper account) or Real or Live (the live one), not \"" +
             command_.accountType + "\"";
    }
    return {};
  }

  std::string asset() {
    // The options come in pairs after the command word and the symbol, so a complete line has an
    // even number of words: "asset SPY every 500" has 4, while "asset SPY every" has 3 and gets
    // the usage.
    if (words_.size() < 2 || words_.size() % 2 != 0) return usage();
    if (auto error = symbol(words_[1]); !error.empty()) return error;
    for (std::size_t i = 2; i + 1 < words_.size(); i += 2) {
      std::string error;
      if (words_[i] == "every") {
        error = milliseconds(words_[i + 1], 1, 3600000, "the interval", command_.every);
      } else if (words_[i] == "for") {
        double seconds = 0;
        error = number(words_[i + 1], 0.001, 86400, "the duration", seconds);
        // Rounded to whole milliseconds, so 1.5 becomes 1500 and the lowest duration, 0.001,
        // becomes 1 rather than 0. After an error this stores 0, but the check below returns
        // before it matters.
        command_.forLength = std::chrono::milliseconds(std::llround(seconds * 1000.0));
      } else {
        return usage();
      }
      if (!error.empty()) return error;
    }
    // A duration without an interval polls once a second. Zero can stand for "no interval" because
    // "every" takes nothing below 1.
    if (command_.forLength && command_.every == std::chrono::milliseconds::zero())
      command_.every = std::chrono::seconds(1);
    return {};
  }

  // Serves buy and sell alike; the command's kind alone tells them apart. Without a third argument
  // the limit keeps its default of 0.
  std::string order() {
    if (!argumentsBetween(2, 3)) return usage();
    if (auto error = symbol(words_[1]); !error.empty()) return error;
    if (auto error = integer(words_[2], 1, INT_MAX, "AMOUNT", command_.amount); !error.empty()) return error;
    if (words_.size() > 3) return number(words_[3], 0, 1e12, "LIMIT", command_.limit);
    return {};
  }

  // For "last" just the flag is set and tradeId stays 0, which cannot be mistaken for a typed id,
  // as those start at 1.
  std::string tradeId(const std::string& text) {
    if (text == "last") {
      command_.lastTrade = true;
      return {};
    }
    return integer(text, 1, INT_MAX, "ID", command_.tradeId);
  }

  std::string close() {
    if (!argumentsBetween(1, 3)) return usage();
    if (auto error = tradeId(words_[1]); !error.empty()) return error;
    if (words_.size() > 2) {
      // Tells a typed amount of 0, which is allowed here though not for buy or sell, from no
      // amount at all.
      command_.amountGiven = true;
      if (auto error = integer(words_[2], 0, INT_MAX, "AMOUNT", command_.amount); !error.empty()) return error;
    }
    if (words_.size() > 3) return number(words_[3], 0, 1e12, "LIMIT", command_.limit);
    return {};
  }

  std::string history() {
    if (words_.size() < 4) return usage();
    if (auto error = symbol(words_[1]); !error.empty()) return error;
    if (auto error = integer(words_[2], 0, 527040, "MINUTES", command_.minutes); !error.empty()) return error;
    if (auto error = integer(words_[3], 1, 1000000, "COUNT", command_.count); !error.empty()) return error;
    int dates = 0;
    for (std::size_t i = 4; i < words_.size(); ++i) {
      // The file may stand before, between or after the dates. The extra step of i passes over its
      // name, so the name is not read as a date.
      if (words_[i] == "csv") {
        if (i + 1 >= words_.size()) return usage();
        command_.csvPath = words_[++i];
        continue;
      }
      if (dates == 2) return usage();
      // As the second date, "now" uses up the place of END but leaves `end` unset, which means the
      // present. As the first word it goes to parseHostDate like any other.
      if (words_[i] == "now" && dates == 1) {
        ++dates;
        continue;
      }
      auto date = parseHostDate(words_[i]);
      if (!date) return "not a date: \"" + words_[i] + "\" (use 2024-06-20, 2024-06-20T17:30:00Z or a host date)";
      (dates++ == 0 ? command_.start : command_.end) = date;
    }
    return {};
  }

  std::string brokerCommand() {
    if (words_.size() < 2) return usage();
    auto code = commandCodeOf(words_[1]);
    if (!code) return "not a command code or name: \"" + words_[1] + "\"";
    command_.code = *code;
    CommandParameter& parameter = command_.parameter;
    // The code decides how the remaining words are read: as one number, a free text, symbols or
    // nothing.
    parameter.kind = parameterKindOf(*code);
    parameter.given = words_.size() > 2;
    // Lets a text with blanks be given without quotes, as in "command SET_ORDERTEXT my note".
    const std::string text = joined(words_, 2);
    switch (parameter.kind) {
      case ParameterKind::Integer:
        if (parameter.given) {
          if (words_.size() > 3) return "command " + words_[1] + " takes one whole number";
          // The range covers both signed and unsigned 32-bit values, so -1 and 4294967295 are each
          // accepted and kept as typed in a long long.
          auto value = readInteger(text, INT_MIN, UINT_MAX);
          if (!value) return "command " + words_[1] + " takes a whole number, not \"" + text + "\"";
          parameter.integer = *value;
        }
        return {};
      case ParameterKind::Text:
        if (!parameter.given) return "command " + words_[1] + " needs a text";
        parameter.text = text;
        return {};
      case ParameterKind::SymbolText:
        if (!parameter.given) return "command " + words_[1] + " needs a symbol";
        if (!isValidSymbol(text)) return symbolError(text);
        parameter.text = text;
        return {};
      case ParameterKind::SymbolList:
        if (parameter.given && !isValidSymbolList(text)) return symbolError(text);
        parameter.text = text;
        return {};
      case ParameterKind::NumberPointer:
        if (!parameter.given || words_.size() > 3) return "command " + words_[1] + " needs one number";
        return number(text, -1e300, 1e300, "the parameter", parameter.number);
      case ParameterKind::StatusBuffer:
        if (parameter.given) return "command " + words_[1] + " takes no parameter: the host passes its buffer";
        return {};
    }
    return {};
  }

  // References to the caller's objects, so a Reader must not outlive the call that creates it.
  const std::vector<std::string>& words_;
  const EnvironmentLookup& environment_;
  Command& command_;
  const char* usage_;
};

}  // namespace

bool isValidSymbol(const std::string& symbol) {
  if (symbol.empty() || symbol.size() > kLongestSymbol) return false;
  for (char c : symbol) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// The whole line is searched for control characters before any word is taken. After an unclosed
// quote, `words` still holds the words before it, so use them only when the result is true.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  for (char c : line) {
    // Tabs separate words like blanks; any other control character (a zero byte cuts a C text
    // short) has no place in a command.
    if (std::iscntrl(static_cast<unsigned char>(c)) && c != '\t' && c != '\r' && c != '\n') {
      error = "the line holds a control character";
      return false;
    }
  }
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at == line.size()) break;
    std::string word;
    // A quote opens a quoted text only at the start of a word; inside a word such as ab"c it is an
    // ordinary character. The closing quote ends the word even when no blank follows.
    if (line[at] == '"') {
      ++at;
      bool closed = false;
      while (at < line.size()) {
        char c = line[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash before any other character stays, so "C:\data" in quotes keeps its
        // backslash.
        if (c == '\\' && at < line.size() && (line[at] == '"' || line[at] == '\\')) c = line[at++];
        word += c;
      }
      if (!closed) {
        error = "a quoted text is not closed";
        return false;
      }
    } else {
      while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) word += line[at++];
    }
    words.push_back(std::move(word));
  }
  return true;
}

ParsedLine parseCommandLine(const std::string& line, const EnvironmentLookup& environment) {
  ParsedLine parsed;
  std::vector<std::string> words;
  // On this failure `shown` and `word` stay empty, so nothing of the line is echoed.
  if (!splitWords(line, words, parsed.error)) return parsed;
  if (words.empty() || words.front().front() == '#') {
    parsed.empty = true;
    return parsed;
  }
  std::string word = words.front();
  // Command words match in any case; the arguments keep theirs.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parsed.word = word;

  const CommandForm* form = nullptr;
  for (const auto& candidate : kForms) {
    if (word == candidate.word) form = &candidate;
  }
  if (form == nullptr) {
    // Only the word: the rest might be a mistyped login's secret.
    parsed.shown = quotedIfNeeded(words.front());
    parsed.error = "unknown command \"" + words.front() + "\" (help lists the commands)";
    return parsed;
  }

  Command command;
  command.kind = form->kind;
  command.word = canonicalWord(form->kind);
  // Replaces the typed word by the canonical one, so a "price" line is reported as "asset".
  parsed.word = command.word;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The third word of a login is masked unless it is a "$NAME", which shows just the variable's
    // name. A lone "$" is masked as well, since expanded() takes it literally.
    const bool secret = command.kind == CommandKind::Login && i == 2 && !(words[i].size() > 1 && words[i][0] == '$');
    parsed.shown += (i > 0 ? " " : "") + (secret ? std::string("***") : quotedIfNeeded(words[i]));
  }
  command.shown = parsed.shown;
  parsed.error = Reader(words, environment, command, form->usage).read();
  // The command is handed over only when every word fitted; a half-filled one is dropped.
  if (parsed.error.empty()) parsed.command = std::move(command);
  return parsed;
}

ParsedLine parseCommandLine(const std::string& line) {
  return parseCommandLine(line, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

const std::vector<std::string>& commandSummary() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> all;
    for (const auto& form : kForms) all.push_back(std::string("  ") + form.usage);
    return all;
  }();
  return lines;
}

}  // namespace velto::host
