/*
 * Builds the JSON texts that authenticate, subscribe and unsubscribe, and checks whether a parsed
 * reply names a symbol. Each builder passes objectText a lambda that writes keys and values in
 * turn, and returns the finished object as a string. No state is kept between calls.
 */
#include "plugin/stream/stream_messages.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

}  // namespace kavory
