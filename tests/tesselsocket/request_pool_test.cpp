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

// The pool grows with the records held at once, not with how often they were taken: the
// record released last is the next one handed out.
TEST(RequestPool, BuildsOnlyWhatIsHeldAtOnceAndReusesTheLastReleased) {
  request_pool<record> pool(64);
  EXPECT_EQ(pool.built(), 0u);
  record* first = pool.acquire();
  for (int i = 0; i < 1000; ++i) {  // a connection made again and again
    pool.release(first);
    record* again = pool.acquire();
    ASSERT_EQ(again, first);
  }
  EXPECT_EQ(pool.built(), 1u);
  record* second = pool.acquire();
  record* third = pool.acquire();
  EXPECT_EQ(pool.built(), 3u);
  pool.release(second);
  pool.release(third);
  EXPECT_EQ(pool.acquire(), third);
  EXPECT_EQ(pool.acquire(), second);
  EXPECT_EQ(pool.built(), 3u);
  for (record* r : {first, second, third}) pool.release(r);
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
        if (held.size() == 2 || i % 5 == 0) {
          for (record* h : held) {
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
  EXPECT_LE(pool.built(), 8u);
  std::set<record*> all;
  for (int i = 0; i < 8; ++i) all.insert(pool.acquire());
  EXPECT_EQ(all.size(), 8u);
  for (record* r : all) EXPECT_TRUE(pool.owns(r));
  record* heap = pool.acquire();
  EXPECT_FALSE(pool.owns(heap));
  pool.release(heap);
  for (record* r : all) pool.release(r);
}

}  // namespace
}  // namespace tessel::net
