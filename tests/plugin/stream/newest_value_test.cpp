// A symbol's store: the newest value, written in place, copied out whole while writers lap the
// reader at full speed.
#include "plugin/stream/newest_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "plugin/stream/kavory_md_ws.h"

namespace kavory {
namespace {

TEST(NewestValueTest, GivesTheNewestValueAndKeepsTheFieldsAWriteLeavesAlone) {
  constexpr int kSlots = NewestValue<StoredQuote>::kSlots;
  NewestValue<StoredQuote> store;
  EXPECT_FALSE(store.newest());
  store.store(StoredQuote{10, 9, 1, 2});
  // Writes that change the ask only; in place means in the slot's own earlier value: a fresh
  // slot's other fields are the default's, and the first slot again holds the stored ones.
  for (int i = 1; i <= kSlots; ++i) {
    store.write([&](StoredQuote& quote) { quote.ap = 10 + i; });
    const std::optional<StoredQuote> newest = store.newest();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->ap, 10 + i);
    EXPECT_EQ(newest->bp, i == kSlots ? 9 : 0) << i;
    EXPECT_EQ(newest->as, i == kSlots ? 1 : 0) << i;
  }
}

// Every copy the reader takes is one that a writer wrote whole, and no writer's values go
// backwards from one copy to the next, with two writers (the stream and the host's seeding)
// lapping the slots continuously.
TEST(NewestValueTest, CopiesAreWholeWhileWritersLapTheReader) {
  constexpr int kWriters = 2;
  constexpr int kWrites = 200000;
  NewestValue<StoredQuote> store;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 1; n <= kWrites; ++n) {
        // Each field is written from the same number; a copy mixed from two writes shows.
        store.write([&](StoredQuote& quote) {
          quote.ap = n;
          quote.bp = -n;
          quote.as = n;
          quote.bs = w;
        });
      }
      running.fetch_sub(1);
    });
  }

  std::vector<int> lastSeen(kWriters, 0);
  long copies = 0;
  while (running.load() > 0) {
    const std::optional<StoredQuote> quote = store.newest();
    if (!quote) continue;
    ++copies;
    ASSERT_TRUE(quote->bs >= 0 && quote->bs < kWriters) << quote->bs;
    ASSERT_EQ(quote->bp, -quote->ap);
    ASSERT_EQ(quote->as, static_cast<std::int32_t>(quote->ap));
    ASSERT_GE(quote->as, lastSeen[quote->bs]) << "writer " << quote->bs << " went backwards";
    lastSeen[quote->bs] = quote->as;
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_GT(copies, 0);
  const std::optional<StoredQuote> last = store.newest();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ap, kWrites);
}

}  // namespace
}  // namespace kavory
