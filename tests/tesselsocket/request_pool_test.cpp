/*
 * Drains a fixed-size record pool from one thread, then hammers one from several. Once the pool is
 * empty the next acquire() has to use the heap, and owns() tells the two kinds of record apart.
 * The threaded test counts holders inside each record, so two threads having the same one shows up
 * as a double.
 */
#include "request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tessel::net {
namespace {

struct record {
  std::atomic<int> holders{0};
};

TEST(RequestPool, FallsBackToTheHeapWhenEmptyAndReusesAReleasedRecord) {
  request_pool<record> pool(4);
  std::set<record*> pooled;
  for (int i = 0; i < 4; ++i) {
    record* r = pool.acquire();
    EXPECT_TRUE(pool.owns(r));
    pooled.insert(r);
  }
  EXPECT_EQ(pooled.size(), 4u);
  record* heap = pool.acquire();
  EXPECT_FALSE(pool.owns(heap));
  pool.release(heap);  // deleted, not added to the free ring
  pool.release(nullptr);

  record* back = *pooled.begin();
  pool.release(back);
  EXPECT_EQ(pool.acquire(), back);
  record* again = pool.acquire();
  EXPECT_FALSE(pool.owns(again));
  pool.release(again);
}

TEST(RequestPool, ConstructsEachRecordInPlaceWithItsIndex) {
  struct indexed {
    explicit indexed(std::uint32_t i) : index(i) {}
    indexed() = default;
    std::uint32_t index = 999;
  };
  request_pool<indexed> pool(8, [](void* place, std::uint32_t i) { new (place) indexed(i); });
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(pool.acquire()->index, i);
  indexed* heap = pool.acquire();
  // 999 lies outside the indexes 0 to 7, so it shows a record built without the callback.
  EXPECT_EQ(heap->index, 999u);
  pool.release(heap);
}

// Threads acquiring and releasing at once from a small pool: a record is never held by two
// of them, and every pooled record comes back.
TEST(RequestPool, ConcurrentAcquireAndReleaseNeverHandOutARecordTwice) {
  constexpr int threads = 6;
  constexpr int rounds = 40000;
  request_pool<record> pool(8);
  std::atomic<int> doubles{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<record*> held;
      for (int i = 0; i < rounds; ++i) {
        record* r = pool.acquire();
        if (r->holders.fetch_add(1) != 0) ++doubles;
        held.push_back(r);
        // Records go back as one, two, two: i = 0 alone, 1 with 2, 3 with 4, then 5 alone again.
        if (held.size() == 2 || i % 5 == 0) {
          for (record* h : held) {
            // Has to precede release(): after that another thread may hold the record and would
            // count a false double, and a heap record is deleted.
            h->holders.fetch_sub(1);
            pool.release(h);
          }
          held.clear();
        }
      }
      for (record* h : held) {
        h->holders.fetch_sub(1);
        pool.release(h);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(doubles, 0);
  std::set<record*> all;
  for (int i = 0; i < 8; ++i) all.insert(pool.acquire());
  // A record released twice would shrink this set; a lost one would be replaced from the heap and
  // fail owns() below.
  EXPECT_EQ(all.size(), 8u);
  for (record* r : all) EXPECT_TRUE(pool.owns(r));
}

}  // namespace
}  // namespace tessel::net
