// Arbitrary bytes as one stream message through the stream's price reader, which stores the
// prices of messages of quotes and trades without building them: a message it takes must parse
// with the full parser into the same quotes and trades, read by the REST record readers, and
// hold no other kind; no price it reads is below zero or not finite. Read for a host that follows
// some symbols only, a message it takes must likewise parse, and hold what the full parser reads
// of those symbols; what the reader takes for every symbol it takes for some too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "price_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavory::testing;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto follows = [](std::string_view symbol) { return symbol.size() % 2 == 1; };
  const auto fast = readByPriceReader(message);
  const auto filtered = readByPriceReader(message, follows);
  if (!fast && !filtered) return 0;
  bool others = false;
  const auto full = readByFullParser(message, others);
  if (!full || others) std::abort();
  if (fast && (!filtered || *fast != *full)) std::abort();
  if (filtered && *filtered != followedOnly(*full, follows)) std::abort();
  for (const auto* reads : {&fast, &filtered})
    if (*reads)
      for (const PriceRead& read : **reads)
        if (!std::isfinite(read.price) || read.price < 0 || !std::isfinite(read.price2) || read.price2 < 0)
          std::abort();
  return 0;
}
