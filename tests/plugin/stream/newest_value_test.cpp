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

// Every copy the reader takes is one that a writer wrote whole, none is missing once a value is
// there, and no writer's values go backwards from one copy to the next, with writers (the stream
// and the host's seeding, and one more) lapping the slots continuously. The writers go on until
// the reader has taken a good number of copies while they run, so that the two always overlap.
TEST(NewestValueTest, CopiesAreWholeWhileWritersLapTheReader) {
  constexpr int kWrites = 200000;
  constexpr long kCopiesWhileWriting = 100000;
  for (const int writerCount : {2, 3}) {
    SCOPED_TRACE(writerCount);
    NewestValue<StoredQuote> store;
    store.store(StoredQuote{});  // writer 0's value 0
    std::atomic<long> copies{0};
    std::atomic<bool> stop{false};
    std::vector<std::int32_t> lastWritten(writerCount, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < writerCount; ++w) {
      writers.emplace_back([&, w] {
        std::int32_t n = 0;
        while (!stop.load() && (n < kWrites || copies.load() < kCopiesWhileWriting)) {
          ++n;
          // Each field is written from the same number; a copy mixed from two writes shows.
          store.write([&](StoredQuote& quote) {
            quote.ap = n;
            quote.bp = -n;
            quote.as = n;
            quote.bs = w;
          });
        }
        lastWritten[w] = n;
      });
    }
    // Joins the writers however the reader's checks end, before what they use goes: at once
    // after a failed check, else once they have written all they were to.
    struct JoinWriters {
      std::atomic<bool>& stop;
      std::vector<std::thread>& writers;
      ~JoinWriters() {
        if (testing::Test::HasFailure()) stop.store(true);
        for (std::thread& writer : writers) writer.join();
      }
    };
    {
      JoinWriters join{stop, writers};
      std::vector<std::int32_t> lastSeen(writerCount, 0);
      for (; copies.load() < kCopiesWhileWriting; copies.fetch_add(1)) {
        const std::optional<StoredQuote> quote = store.newest();
        ASSERT_TRUE(quote);
        ASSERT_TRUE(quote->bs >= 0 && quote->bs < writerCount) << quote->bs;
        ASSERT_EQ(quote->bp, -quote->ap);
        ASSERT_EQ(quote->as, static_cast<std::int32_t>(quote->ap));
        ASSERT_GE(quote->as, lastSeen[quote->bs]) << "writer " << quote->bs << " went backwards";
        lastSeen[quote->bs] = quote->as;
      }
    }
    // Once the writers are done, the newest is some writer's last value.
    const std::optional<StoredQuote> last = store.newest();
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->bs >= 0 && last->bs < writerCount) << last->bs;
    EXPECT_EQ(last->ap, lastWritten[last->bs]);
  }
}

}  // namespace
}  // namespace kavory
