#include "plugin/stream/stream_messages.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin/rest/timestamps.h"

namespace kavory {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The explicit length lets text lack a terminator; the writer escapes quotes and backslashes, so a
// key or secret holding them stays valid JSON.
void writeText(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeSymbolList(Writer& writer, const char* name, const std::string& symbol) {
  writeText(writer, name);
  writer.StartArray();
  writeText(writer, symbol);
  writer.EndArray();
}

// `fill` must write complete key-value pairs and close its arrays before EndObject runs.
template <class Fill>
std::string objectText(Fill&& fill) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  fill(writer);
  writer.EndObject();
  // Copied because the buffer dies on return.
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool listHolds(const json::Value& reply, const char* name, std::string_view symbol) {
  const json::Value* list = json::member(reply, name);
  // An absent or non-array list counts as not naming the symbol.
  if (!list || !list->IsArray()) return false;
  for (const json::Value& entry : list->GetArray())
    if (entry.IsString() && json::textOf(entry) == symbol) return true;
  return false;
}

// Reads a stream message as JSON text without building it. Every method returns false where
// the text is not JSON, or is JSON this reader leaves to the full parser; `at` then means
// nothing.
class PriceReader {
 public:
  PriceReader(std::string_view text, SymbolFilter filter)
      : at_(text.data()), end_(text.data() + text.size()), filter_(filter) {}

  bool read(std::vector<PriceElement>& out) {
    skipSpace();
    if (!take('[')) return false;
    skipSpace();
    if (take(']')) return atEnd();
    for (;;) {
      skipSpace();
      if (peek() == '{') {
        PriceElement element;
        Kind kind = Kind::Skipped;
        if (!readElement(element, kind)) return false;
        if (kind == Kind::Other) return false;
        if (kind == Kind::Price) out.push_back(element);
      } else if (!skipValue()) {
        return false;
      }
      skipSpace();
      if (take(']')) return atEnd();
      if (!take(',')) return false;
    }
  }

 private:
  enum class Kind { Skipped, Price, Other };
  static constexpr int kMaxDepth = 64;
  // Digits of a number's integral and fractional parts taken here; a longer number is left to
  // the full parser, whose double it might not give.
  static constexpr std::ptrdiff_t kMaxDigits = 20;

  char peek() const { return at_ < end_ ? *at_ : '\0'; }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  void skipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool atEnd() {
    skipSpace();
    return at_ == end_;
  }

  // A string without escapes; `content` is what lies between its quotes.
  bool readString(std::string_view& content) {
    if (!take('"')) return false;
    // The stream's texts are short: one pass looks for the end and for what is left to the full
    // parser at once.
    for (const char* c = at_; c < end_; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      if (byte == '"') {
        content = std::string_view(at_, static_cast<std::size_t>(c - at_));
        at_ = c + 1;
        return true;
      }
      if (byte < 0x20 || byte == '\\') return false;
    }
    return false;
  }

  bool readDigits() {
    const char* start = at_;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ != start && at_ - start <= kMaxDigits;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?, at most kMaxDigits digits on either side; no exponent.
  bool readNumber(std::string_view& text) {
    const char* start = at_;
    take('-');
    if (peek() == '0') {
      ++at_;
    } else if (!readDigits()) {
      return false;
    }
    if (take('.') && !readDigits()) return false;
    const char next = peek();
    if (next == 'e' || next == 'E' || (next >= '0' && next <= '9')) return false;
    text = std::string_view(start, static_cast<std::size_t>(at_ - start));
    return true;
  }

  bool readLiteral(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, word, length) != 0) return false;
    at_ += length;
    return true;
  }

  bool skipScalar() {
    std::string_view ignored;
    switch (peek()) {
      case '"':
        return readString(ignored);
      case 't':
        return readLiteral("true", 4);
      case 'f':
        return readLiteral("false", 5);
      case 'n':
        return readLiteral("null", 4);
      default:
        return readNumber(ignored);
    }
  }

  bool readKey(std::string_view& key) {
    skipSpace();
    if (!readString(key)) return false;
    skipSpace();
    if (!take(':')) return false;
    skipSpace();
    return true;
  }

  // Any value, objects and arrays nested up to kMaxDepth deep.
  bool skipValue() {
    bool inObject[kMaxDepth];
    int depth = 0;
    for (;;) {
      // A value starts here.
      std::string_view key;
      const char c = peek();
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        ++at_;
        inObject[depth++] = c == '{';
        skipSpace();
        if (take(c == '{' ? '}' : ']')) {
          --depth;
        } else {
          if (c == '{' && !readKey(key)) return false;
          continue;
        }
      } else if (!skipScalar()) {
        return false;
      }
      // A value ended: close what it ends, or go on with the next one.
      for (;;) {
        if (depth == 0) return true;
        skipSpace();
        if (take(',')) {
          skipSpace();
          if (inObject[depth - 1] && !readKey(key)) return false;
          break;
        }
        if (!take(inObject[depth - 1] ? '}' : ']')) return false;
        --depth;
      }
    }
  }

  // An object element of the message: its kind, and for a price its members.
  bool readElement(PriceElement& element, Kind& kind) {
    ++at_;  // '{'
    skipSpace();
    if (take('}')) return true;
    bool kindSeen = false;
    bool symbolSeen = false;
    std::string_view kindText;
    bool kindIsText = false;
    bool followed = false;  // the symbol, once read, is one the filter follows
    for (;;) {
      std::string_view key;
      if (!readKey(key)) return false;
      using Type = PriceElement::Text::Type;
      PriceElement::Text value;
      const char c = peek();
      if (c == '"') {
        if (!readString(value.text)) return false;
        value.type = Type::String;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!readNumber(value.text)) return false;
        value.type = Type::Number;
      } else if (skipValue()) {
        value.type = Type::Other;
      } else {
        return false;
      }
      if (key == "T") {
        if (!kindSeen) {
          kindSeen = true;
          kindIsText = value.type == Type::String;
          kindText = value.text;
        }
      } else if (key == "S") {
        if (!symbolSeen) {
          symbolSeen = true;
          if (value.type == Type::String) element.symbol = value.text;
        }
      } else if (const int member = memberOf(key); member >= 0 && element.members[member].type == Type::Absent) {
        if (value.type == Type::Number && isPrice(member) && !exactlyRead(value.text)) return false;
        element.members[member] = value;
      }
      if (filter_.follows && kindSeen && !followed) {
        // What is left of this element no longer changes its kind, nor its symbol once that is
        // read (the first of each name counts): an element the stream skips, or a price of a
        // symbol not followed, is passed over from here.
        const bool skipped = !kindIsText || kindText.empty();
        if (!skipped && symbolSeen && isPriceKind(kindText)) followed = follows(element.symbol);
        if (skipped || (symbolSeen && isPriceKind(kindText) && !followed)) {
          kind = Kind::Skipped;
          return skipMembers();
        }
      }
      skipSpace();
      if (take('}')) break;
      if (!take(',')) return false;
    }
    if (!kindIsText || kindText.empty())
      kind = Kind::Skipped;
    else if (isPriceKind(kindText))
      kind = filter_.follows && !followed && !follows(element.symbol) ? Kind::Skipped : Kind::Price;
    else
      kind = Kind::Other;
    element.trade = kindText == "t";
    return true;
  }

  bool follows(std::string_view symbol) const { return filter_.follows(filter_.context, symbol); }
  static bool isPriceKind(std::string_view kind) { return kind == "q" || kind == "t"; }

  // The members after one of an object, up to its end. Most values are scalars: those are
  // passed over here, only nested values by skipValue.
  bool skipMembers() {
    for (;;) {
      skipSpace();
      if (take('}')) return true;
      std::string_view key;
      if (!take(',') || !readKey(key)) return false;
      const char c = peek();
      if (!(c == '{' || c == '[' ? skipValue() : skipScalar())) return false;
    }
  }

  static bool isPrice(int member) {
    return member == PriceElement::kAp || member == PriceElement::kBp || member == PriceElement::kP;
  }

  // A price of at most 15 digits is an integer below 2^53 divided by a power of ten that a double
  // holds exactly: the full parser's double is then the nearest one, as from_chars gives. Longer
  // ones are left to it.
  static bool exactlyRead(std::string_view number) {
    std::size_t digits = 0;
    for (const char c : number) digits += c >= '0' && c <= '9';
    return digits <= 15;
  }

  static int memberOf(std::string_view key) {
    if (key.size() == 1) {
      switch (key[0]) {
        case 'p':
          return PriceElement::kP;
        case 's':
          return PriceElement::kS;
        case 't':
          return PriceElement::kT;
        default:
          return -1;
      }
    }
    if (key.size() != 2) return -1;
    if (key == "ap") return PriceElement::kAp;
    if (key == "as") return PriceElement::kAs;
    if (key == "bp") return PriceElement::kBp;
    if (key == "bs") return PriceElement::kBs;
    return -1;
  }

  const char* at_;
  const char* end_;
  SymbolFilter filter_;
};

using TextType = PriceElement::Text::Type;

// The member rules of json_members.h and the price rule of prices.h, on a member's text.
void readPrice(const PriceElement::Text& value, double& price) {
  if (value.type == TextType::String) {
    price = json::textToDouble(value.text);
  } else if (value.type == TextType::Number) {
    double number = 0;
    if (std::from_chars(value.text.data(), value.text.data() + value.text.size(), number).ec == std::errc())
      price = number;
  }
  if (!std::isfinite(price) || price < 0) price = 0;
}

void readInteger(const PriceElement::Text& value, std::int32_t& field) {
  if (value.type == TextType::String) {
    field = json::textToInt32(value.text);
    return;
  }
  if (value.type != TextType::Number) return;
  std::string_view digits = value.text;
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return;                    // a fraction: the JSON number is no integer
    if (magnitude > (std::uint64_t{1} << 33)) return;  // wider than 32 bits either way
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > std::uint64_t{1} << 31) return;
    field = static_cast<std::int32_t>(static_cast<std::int64_t>(0) - static_cast<std::int64_t>(magnitude));
  } else {
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return;
    field = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
  }
}

std::int64_t timeOf(const PriceElement& element) {
  const PriceElement::Text& t = element.members[PriceElement::kT];
  return parseTime(t.type == TextType::String ? t.text : std::string_view{});
}

}  // namespace

std::string authMessage(const std::string& key, const std::string& secret) {
  return objectText([&](Writer& w) {
    writeText(w, "action");
    writeText(w, "auth");
    writeText(w, "key");
    writeText(w, key);
    writeText(w, "secret");
    writeText(w, secret);
  });
}

// For "XYZ" with only trades set: {"action":"subscribe","trades":["XYZ"]}.
std::string subscribeMessage(const std::string& symbol, bool trades, bool quotes) {
  return objectText([&](Writer& w) {
    writeText(w, "action");
    writeText(w, "subscribe");
    if (trades) writeSymbolList(w, "trades", symbol);
    if (quotes) writeSymbolList(w, "quotes", symbol);
  });
}

std::string unsubscribeMessage(const std::string& symbol) {
  return objectText([&](Writer& w) {
    writeText(w, "action");
    writeText(w, "unsubscribe");
    writeSymbolList(w, "trades", symbol);
    writeSymbolList(w, "quotes", symbol);
  });
}

// Either list suffices, whichever kind was requested.
bool subscriptionListsSymbol(const json::Value& reply, std::string_view symbol) {
  return listHolds(reply, "quotes", symbol) || listHolds(reply, "trades", symbol);
}

bool readPriceMessage(std::string_view message, std::vector<PriceElement>& out, SymbolFilter filter) {
  out.clear();
  if (PriceReader(message, filter).read(out)) return true;
  out.clear();
  return false;
}

Quote quoteOf(const PriceElement& element) {
  Quote quote;
  readPrice(element.members[PriceElement::kAp], quote.ap);
  readInteger(element.members[PriceElement::kAs], quote.as);
  readPrice(element.members[PriceElement::kBp], quote.bp);
  readInteger(element.members[PriceElement::kBs], quote.bs);
  quote.time = timeOf(element);
  return quote;
}

Trade tradeOf(const PriceElement& element) {
  Trade trade;
  readPrice(element.members[PriceElement::kP], trade.p);
  readInteger(element.members[PriceElement::kS], trade.s);
  trade.time = timeOf(element);
  return trade;
}

}  // namespace kavory
